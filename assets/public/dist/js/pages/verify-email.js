// The e-mailed link /{lang}/verify-email?token=…: completes the registration, which signs in.
// The same link again (the token is used up) while signed in shows the account.
import * as api from "../api.js";
import { announce, h, replace } from "../dom.js";
import { apiText, link, notice, page, retryButton, worthRetrying } from "../forms.js";
import { t } from "../i18n.js";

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
    async (err) => {
      if (err instanceof api.ApiError && err.status >= 400 && err.status < 500 && api.maybeSignedIn()) {
        try {
          await app.me();
          return app.go("account", { replace: true, state: { notice: t("auth.already_verified") } });
        } catch {
          // not signed in after all: the link's own error below
        }
      }
      const text = apiText(err);
      replace(body, notice(text, "error"), worthRetrying(err) ? retryButton(app) : null, h("p", { class: "links" }, link(app, "sign-in", t("auth.sign_in_link"))));
      announce(text);
    },
  );
  return el;
}
