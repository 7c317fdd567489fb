// The pages. Each takes the application context and returns the page's element; work that
// waits for the server fills the element in later.
//   app: { lang, settings, go(page, { replace, state }), path(page), signedIn(bool) }
import * as api from "./api.js";
import { h, replace } from "./dom.js";
import { t } from "./i18n.js";
import { passwordRule } from "./password.js";

// The API's own words for a failed call; a fixed text when the server could not be reached.
function apiText(err) {
  if (err instanceof api.ApiError && err.apiMessage) return err.apiMessage;
  return t("app.server_unreachable");
}

function field(label, input) {
  return h("label", { class: "field" }, h("span", null, label), input);
}

function input(name, type, autocomplete, extra = {}) {
  return h("input", { name, id: name, type, autocomplete, required: true, ...extra });
}

function link(app, page, text, extra = {}) {
  return h("a", { href: app.path(page), "data-link": "", ...extra }, text);
}

// A form whose submit handler gets the form's values; the error region shows what it throws.
function form(id, children, submitText, onSubmit) {
  const error = h("p", { class: "error", role: "alert", hidden: true });
  const button = h("button", { type: "submit" }, submitText);
  const el = h("form", { id, novalidate: false }, error, children, h("div", { class: "actions" }, button));
  el.addEventListener("submit", async (event) => {
    event.preventDefault();
    error.hidden = true;
    button.disabled = true;
    try {
      await onSubmit(Object.fromEntries(new FormData(el)));
    } catch (err) {
      replace(error, err instanceof FormProblem ? err.message : apiText(err));
      error.hidden = false;
    } finally {
      button.disabled = false;
    }
  });
  return el;
}

// A problem found before anything is sent, worded by the front end.
class FormProblem extends Error {}

function page(title, ...children) {
  document.title = `${title} · ${document.body.dataset.appName ?? ""}`;
  return h("section", { class: "card" }, h("h1", null, title), children);
}

function notice(text, kind = "info") {
  return text ? h("p", { class: `notice ${kind}`, role: kind === "error" ? "alert" : "status" }, text) : null;
}

export function signIn(app, state) {
  const features = app.settings.features ?? {};
  return page(
    t("auth.sign_in_title"),
    notice(state?.notice),
    form(
      "sign-in",
      [
        field(t("auth.email"), input("email", "email", "username")),
        field(t("auth.password"), input("password", "password", "current-password")),
      ],
      t("auth.sign_in"),
      async ({ email, password }) => {
        await api.login(email, password);
        app.signedIn(true);
        app.go("account", { replace: true });
      },
    ),
    features.oauth_google
      ? h("p", { class: "alt" }, h("a", { class: "button google", id: "google", href: api.googleSignInUrl() }, t("auth.google")))
      : null,
    h(
      "p",
      { class: "links" },
      link(app, "forgot-password", t("auth.forgot_link")),
      " · ",
      link(app, "register", t("auth.register_link")),
    ),
  );
}

function passwordChecklist(rule, passwordInput) {
  if (!rule.parts) {
    return h("p", { class: "hint" }, t("auth.rule_pattern"), " ", h("code", null, rule.pattern));
  }
  const items = rule.parts.map((part) => h("li", null, t(part.key, ...part.args)));
  const list = h("ul", { class: "rule", id: "password-rule" }, items);
  passwordInput.addEventListener("input", () => {
    rule.parts.forEach((part, i) => items[i].classList.toggle("met", part.test(passwordInput.value)));
  });
  return h("div", { class: "hint" }, h("span", null, t("auth.rule_intro")), list);
}

export function register(app) {
  const rule = passwordRule(app.settings.app?.password_regex);
  const password = input("password", "password", "new-password");
  return page(
    t("auth.register_title"),
    form(
      "register",
      [
        h(
          "div",
          { class: "row" },
          field(t("auth.first_name"), input("first_name", "text", "given-name")),
          field(t("auth.last_name"), input("last_name", "text", "family-name")),
        ),
        field(t("auth.email"), input("email", "email", "email")),
        field(t("auth.password"), password),
        passwordChecklist(rule, password),
        field(t("auth.confirm_password"), input("confirm_password", "password", "new-password")),
      ],
      t("auth.register"),
      async (values) => {
        if (!rule.test(values.password)) throw new FormProblem(t("auth.rule_not_met"));
        const answer = await api.register({ ...values, lang: app.lang.iso_code });
        app.go("check-mail", { state: { email: values.email, message: answer?.message } });
      },
    ),
    h("p", { class: "links" }, link(app, "sign-in", t("auth.sign_in_link"))),
  );
}

export function checkMail(app, state) {
  return page(
    t("auth.check_mail_title"),
    notice(state?.message),
    state?.email ? h("p", { id: "check-mail-address" }, t("auth.check_mail_sent_to", state.email)) : null,
    h("p", null, t("auth.check_mail_text")),
    app.settings.features?.email_enabled === false ? notice(t("auth.mail_off"), "error") : null,
    h("p", { class: "links" }, link(app, "sign-in", t("auth.sign_in_link"))),
  );
}

export function forgotPassword(app) {
  return page(
    t("auth.forgot_title"),
    h("p", null, t("auth.forgot_text")),
    form(
      "forgot-password",
      [field(t("auth.email"), input("email", "email", "email"))],
      t("auth.forgot_send"),
      async ({ email }) => {
        const answer = await api.forgotPassword(email);
        app.go("check-mail", { state: { email, message: answer?.message } });
      },
    ),
    h("p", { class: "links" }, link(app, "sign-in", t("auth.sign_in_link"))),
  );
}

// The e-mailed link /{lang}/verify-email?token=…: completes the registration, which signs in.
export function verifyEmail(app, state, query) {
  const token = query.get("token") ?? "";
  const body = h("div", null, h("p", { class: "muted" }, t("auth.verifying")));
  const el = page(t("auth.verify_title"), body);
  api.completeRegistration(token).then(
    () => {
      app.signedIn(true);
      // replace: the token leaves the address bar and the history
      app.go("account", { replace: true, state: { notice: t("auth.verified") } });
    },
    (err) => replace(body, notice(apiText(err), "error"), h("p", { class: "links" }, link(app, "sign-in", t("auth.sign_in_link")))),
  );
  return el;
}

// The e-mailed link /{lang}/reset-password?token=…: sets a new password.
export function resetPassword(app, state, query) {
  const token = query.get("token") ?? "";
  const rule = passwordRule(app.settings.app?.password_regex);
  const password = input("password", "password", "new-password");
  return page(
    t("auth.reset_title"),
    form(
      "reset-password",
      [
        field(t("auth.new_password"), password),
        passwordChecklist(rule, password),
        field(t("auth.confirm_password"), input("confirm_password", "password", "new-password")),
      ],
      t("auth.reset_save"),
      async (values) => {
        if (values.password !== values.confirm_password) throw new FormProblem(t("auth.passwords_differ"));
        if (!rule.test(values.password)) throw new FormProblem(t("auth.rule_not_met"));
        const answer = await api.resetPassword(token, values.password);
        app.go("sign-in", { replace: true, state: { notice: answer?.message } });
      },
    ),
  );
}

export function account(app, state) {
  if (!api.maybeSignedIn()) {
    queueMicrotask(() => app.go("sign-in", { replace: true }));
    return h("div");
  }
  const body = h("div", null, h("p", { class: "muted" }, t("app.loading")));
  const el = page(t("account.title"), notice(state?.notice), body);
  api.me().then(
    ({ user }) => {
      app.signedIn(true);
      const name = `${user.first_name ?? ""} ${user.last_name ?? ""}`.trim() || user.email;
      replace(
        body,
        h("p", { class: "greeting", id: "greeting" }, t("account.greeting", name)),
        h(
          "dl",
          { class: "facts" },
          h("dt", null, t("account.name")),
          h("dd", { id: "account-name" }, name),
          h("dt", null, t("account.email")),
          h("dd", { id: "account-email" }, user.email),
          h("dt", null, t("account.role")),
          h("dd", null, user.role),
          h("dt", null, t("account.language")),
          h("dd", null, user.lang),
        ),
        h("div", { class: "actions" }, h("button", { type: "button", id: "sign-out", onclick: () => app.signOut() }, t("auth.sign_out"))),
      );
    },
    (err) => {
      app.signedIn(false);
      if (err instanceof api.ApiError && err.status === 401) {
        app.go("sign-in", { replace: true });
      } else {
        replace(body, notice(apiText(err), "error"));
      }
    },
  );
  return el;
}

export function notFound(app) {
  return page(t("app.not_found_title"), h("p", null, t("app.not_found_text")), h("p", { class: "links" }, link(app, "", t("app.home"))));
}
