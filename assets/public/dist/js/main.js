// The portal's single-page application: addresses are /{lang}/{page}; the server answers every
// such address with this page, and this router draws the page the address names.
import * as api from "./api.js";
import { announce, h, replace } from "./dom.js";
import { notice, page as pageFrame } from "./forms.js";
import { chooseLanguage, loadTexts, rememberLanguage, t, useBundled } from "./i18n.js";
import { account } from "./pages/account.js";
import { checkMail } from "./pages/check-mail.js";
import { confirmEmail } from "./pages/confirm-email.js";
import { forgotPassword } from "./pages/forgot-password.js";
import { mfa } from "./pages/mfa.js";
import { notFound } from "./pages/not-found.js";
import { register } from "./pages/register.js";
import { resetPassword } from "./pages/reset-password.js";
import { signIn } from "./pages/sign-in.js";
import { verifyEmail } from "./pages/verify-email.js";
import { bundledLanguages } from "./texts.js";

const pages = {
  "": account,
  account,
  "sign-in": signIn,
  register,
  "check-mail": checkMail,
  "forgot-password": forgotPassword,
  "verify-email": verifyEmail,
  "reset-password": resetPassword,
  mfa,
  "confirm-email": confirmEmail,
};

const view = document.getElementById("view");
const nav = document.getElementById("nav");
const select = document.getElementById("lang");
const brand = document.getElementById("brand");

// /me's answer from the start-up, for the first page that asks.
let pendingUser = null;

const app = {
  lang: null,
  languages: [],
  settings: {},
  signedInNow: false,
  path(target) {
    return `/${app.lang.iso_code}/${target}`;
  },
  go(target, { replace: replaceEntry = false, state = null } = {}) {
    const address = app.path(target);
    if (replaceEntry) history.replaceState(state, "", address);
    else history.pushState(state, "", address);
    render();
  },
  // Draws the current address again (a retry), with the focus on its heading.
  redraw() {
    render();
  },
  signedIn(yes) {
    if (app.signedInNow === yes && nav.childElementCount) return;
    app.signedInNow = yes;
    drawNav();
  },
  // The signed-in user (/me's "user"); the navigation follows the answer.
  me({ fresh = false } = {}) {
    if (pendingUser && !fresh) {
      const user = pendingUser;
      pendingUser = null;
      return user;
    }
    return api.me().then(
      (answer) => {
        app.signedIn(true);
        return answer.user;
      },
      (err) => {
        if (err instanceof api.ApiError && err.status === 401) app.signedIn(false);
        throw err;
      },
    );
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
  const { page } = parsePath();
  const link = (target, text, id) => h("a", { href: app.path(target), "data-link": "", id, "aria-current": page === target ? "page" : null }, text);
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
  replace(select, app.languages.map((l) => h("option", { value: l.iso_code, selected: l.id === app.lang.id, lang: l.iso_code }, l.name)));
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

// What was typed into the view's forms, passwords too: kept across a redraw of the same page.
function typedInputs() {
  const values = [];
  for (const el of view.querySelectorAll("form input[name]")) values.push([el.form.id, el.name, el.value]);
  return values;
}

function putBack(values) {
  for (const [formId, name, value] of values) {
    const el = view.querySelector(`form[id="${CSS.escape(formId)}"] input[name="${CSS.escape(name)}"]`);
    if (el && value) {
      el.value = value;
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }
  }
}

let drawn = false;

function render({ typed = null } = {}) {
  const { iso, page } = parsePath();
  const known = app.languages.find((l) => l.iso_code === iso);
  const draw = page !== null && Object.hasOwn(pages, page) ? pages[page] : notFound;
  const show = () => {
    const state = history.state;
    const query = new URLSearchParams(location.search);
    replace(view, draw(app, state, query));
    pendingUser = null; // only the first page of a visit may take the start-up's answer
    if (typed) putBack(typed);
    // A notice is shown once: a reload or a return to this entry no longer shows it.
    if (history.state?.notice) history.replaceState({ ...history.state, notice: null }, "");
    drawNav();
    // After a navigation the focus goes to the new page's heading, as a page load would put
    // a screen reader at the top; the first page of a visit leaves it where the browser has it.
    if (drawn) view.querySelector("h1")?.focus();
    drawn = true;
    announce(view.querySelector(".notice")?.textContent ?? "");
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
window.addEventListener("popstate", () => render());

select.addEventListener("change", async () => {
  const language = app.languages.find((l) => l.iso_code === select.value);
  if (!language) return;
  const typed = typedInputs();
  await useLanguage(language);
  const { page } = parsePath();
  // The page's notices were worded in the old language: they go; what was typed stays.
  history.replaceState({ drafts: history.state?.drafts ?? null }, "", `/${language.iso_code}/${page ?? ""}${location.search}`);
  render({ typed });
});

// The server or its database does not answer: the bundled texts say so, with a retry.
function drawUnavailable(err, iso) {
  const language = chooseLanguage(bundledLanguages, iso);
  useBundled(language.iso_code);
  replace(document.getElementById("lang-label"), t("app.language"));
  replace(select, h("option", { value: language.iso_code }, language.name));
  replace(document.getElementById("docs"), t("app.api_docs"));
  const retry = h("button", { type: "button", id: "retry", onclick: () => start({ again: true }) }, t("app.retry"));
  replace(
    view,
    pageFrame(
      t("app.unavailable_title"),
      notice(err instanceof api.ApiError && err.status !== 0 ? t("app.unavailable_text") : t("app.server_unreachable"), "error"),
      h("div", { class: "actions" }, retry),
    ),
  );
}

async function start({ again = false } = {}) {
  const { iso } = parsePath();
  useBundled(chooseLanguage(bundledLanguages, iso).iso_code);
  replace(view, h("p", { class: "muted" }, t("app.loading")));
  try {
    const [settings, languages] = await Promise.all([api.getSettings(), api.getLanguages()]);
    app.settings = settings?.items ?? {};
    app.languages = Array.isArray(languages?.items) ? languages.items : [];
  } catch (err) {
    drawUnavailable(err, iso);
    if (again) view.querySelector("h1")?.focus();
    announce(view.querySelector(".notice")?.textContent ?? "");
    return;
  }
  if (app.languages.length === 0) app.languages = [{ id: 0, iso_code: "en", name: "English" }];
  if (api.maybeSignedIn()) {
    pendingUser = app.me();
    pendingUser.catch(() => {}); // the page that takes it handles the failure
  }
  await useLanguage(chooseLanguage(app.languages, iso));
  if (!app.languages.some((l) => l.iso_code === iso)) {
    // "/" and addresses without a language: the same page under the chosen language
    const rest = location.pathname === "/" ? "" : location.pathname.slice(1);
    history.replaceState(history.state, "", `/${app.lang.iso_code}/${rest}${location.search}`);
  }
  drawn = again;
  render();
}

start();
