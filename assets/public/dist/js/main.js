// The portal's single-page application: addresses are /{lang}/{page}; the server answers every
// such address with this page, and this router draws the page the address names.
import * as api from "./api.js";
import { h, replace } from "./dom.js";
import { chooseLanguage, loadTexts, rememberLanguage, t } from "./i18n.js";
import * as views from "./views.js";

const pages = {
  "": views.account,
  account: views.account,
  "sign-in": views.signIn,
  register: views.register,
  "check-mail": views.checkMail,
  "forgot-password": views.forgotPassword,
  "verify-email": views.verifyEmail,
  "reset-password": views.resetPassword,
};

const view = document.getElementById("view");
const nav = document.getElementById("nav");
const select = document.getElementById("lang");
const brand = document.getElementById("brand");

const app = {
  lang: null,
  languages: [],
  settings: {},
  signedInNow: false,
  path(page) {
    return `/${app.lang.iso_code}/${page}`;
  },
  go(page, { replace: replaceEntry = false, state = null } = {}) {
    const target = app.path(page);
    if (replaceEntry) history.replaceState(state, "", target);
    else history.pushState(state, "", target);
    render();
  },
  signedIn(yes) {
    app.signedInNow = yes;
    drawNav();
  },
  async signOut() {
    let message = null;
    try {
      message = (await api.logout())?.message;
    } catch {
      // signed out here either way: the cookies are cleared by the server's answer
    }
    app.signedIn(false);
    app.go("sign-in", { state: { notice: message } });
  },
};

// "/pl/reset-password" → { iso: "pl", page: "reset-password" }
function parsePath() {
  const [, iso = "", page = "", ...rest] = location.pathname.split("/");
  return { iso, page: rest.length ? null : decodeURIComponent(page) };
}

function drawNav() {
  const link = (page, text, id) => h("a", { href: app.path(page), "data-link": "", id }, text);
  replace(
    nav,
    app.signedInNow
      ? [link("account", t("app.nav_account"), "nav-account"), h("button", { type: "button", class: "linkish", id: "nav-sign-out", onclick: () => app.signOut() }, t("auth.sign_out"))]
      : [link("sign-in", t("auth.sign_in"), "nav-sign-in"), link("register", t("auth.register"), "nav-register")],
  );
}

function drawChrome() {
  document.body.dataset.appName = app.settings.app?.name ?? "";
  replace(brand, app.settings.app?.name ?? "");
  brand.href = app.path("");
  brand.dataset.link = "";
  replace(select, app.languages.map((l) => h("option", { value: l.iso_code, selected: l.id === app.lang.id }, l.name)));
  select.disabled = app.languages.length < 2;
  replace(document.getElementById("lang-label"), t("app.language"));
  const docs = document.getElementById("docs");
  docs.href = api.url("/swagger");
  replace(docs, t("app.api_docs"));
  drawNav();
}

async function useLanguage(language) {
  app.lang = language;
  rememberLanguage(language);
  api.setLanguage(language.id);
  await loadTexts(language);
  drawChrome();
}

function render() {
  const { iso, page } = parsePath();
  const known = app.languages.find((l) => l.iso_code === iso);
  const draw = page !== null && Object.hasOwn(pages, page) ? pages[page] : views.notFound;
  const show = () => {
    const query = new URLSearchParams(location.search);
    replace(view, draw(app, history.state, query));
  };
  if (known && known.id !== app.lang.id) {
    useLanguage(known).then(show);
  } else {
    show();
  }
}

document.addEventListener("click", (event) => {
  const a = event.target.closest?.("a[data-link]");
  if (!a || event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
  event.preventDefault();
  history.pushState(null, "", a.getAttribute("href"));
  render();
});
window.addEventListener("popstate", render);

select.addEventListener("change", async () => {
  const language = app.languages.find((l) => l.iso_code === select.value);
  if (!language) return;
  await useLanguage(language);
  const { page } = parsePath();
  // The page's notices were worded in the old language: they go.
  history.replaceState(null, "", `/${language.iso_code}/${page ?? ""}${location.search}`);
  render();
});

async function start() {
  try {
    const [settings, languages] = await Promise.all([api.getSettings(), api.getLanguages()]);
    app.settings = settings?.items ?? {};
    app.languages = Array.isArray(languages?.items) ? languages.items : [];
  } catch (err) {
    replace(view, h("p", { class: "notice error", role: "alert" }, err.apiMessage ?? "The server cannot be reached."));
    return;
  }
  if (app.languages.length === 0) app.languages = [{ id: 0, iso_code: "en", name: "English" }];
  const { iso } = parsePath();
  await useLanguage(chooseLanguage(app.languages, iso));
  if (!app.languages.some((l) => l.iso_code === iso)) {
    // "/" and addresses without a language: the same page under the chosen language
    const rest = location.pathname === "/" ? "" : location.pathname.slice(1);
    history.replaceState(history.state, "", `/${app.lang.iso_code}/${rest}${location.search}`);
  }
  render();
}

start();
