// Sign-in with e-mail and password (and Google's, when the server offers it).
import * as api from "../api.js";
import { h } from "../dom.js";
import { FormProblem, apiText, field, form, input, link, notice, page } from "../forms.js";
import { t } from "../i18n.js";
import { resendButton } from "../selfservice/resend.js";
import { passkeySignIn } from "./mfa.js";

// "20:15", or "20:15:30" when that is less than two minutes away: when a throttled sign-in may
// be tried again, in the page's language and the user's clock.
function whenAgain(seconds, lang) {
  const at = new Date(Date.now() + seconds * 1000);
  const parts = { hour: "2-digit", minute: "2-digit", ...(seconds < 120 ? { second: "2-digit" } : {}) };
  return new Intl.DateTimeFormat(lang, parts).format(at);
}

export function signIn(app, state) {
  const features = app.settings.features ?? {};
  return page(
    t("auth.sign_in_title"),
    notice(state?.notice),
    form(
      "sign-in",
      [field(t("auth.email"), input("email", "email", "username")), field(t("auth.password"), input("password", "password", "current-password"))],
      t("auth.sign_in"),
      async ({ email, password }) => {
        let answer;
        try {
          answer = await api.login(email, password);
        } catch (err) {
          if (err instanceof api.ApiError && err.code === "error.err_email_not_verified")
            throw new FormProblem([h("p", null, apiText(err)), resendButton(email)]);
          if (err instanceof api.ApiError && err.status === 429) {
            // Without Retry-After the server's own words say it, without a time.
            const when = err.retryAfter === null ? apiText(err) : t("auth.throttled", whenAgain(err.retryAfter, app.lang.iso_code));
            throw new FormProblem([
              h("p", null, when),
              h("p", null, link(app, "forgot-password", t("auth.forgot_link"), { id: "throttled-forgot" })),
            ]);
          }
          throw err;
        }
        if (answer?.mfa_required) {
          app.go("mfa", { state: { mfa: { token: answer.mfa_token, methods: answer.methods } } });
          return;
        }
        app.signedIn(true);
        app.go("account", { replace: true });
      },
    ),
    passkeySignIn(app),
    features.oauth_google ? h("p", { class: "alt" }, h("a", { class: "button google", id: "google", href: api.googleSignInUrl() }, t("auth.google"))) : null,
    h("p", { class: "links" }, link(app, "forgot-password", t("auth.forgot_link")), " · ", link(app, "register", t("auth.register_link"))),
  );
}
