// The e-mailed link /{lang}/confirm-email?token=…: completes a change of address. Every session
// ends with it, so the page then asks to sign in with the new address.
import * as accountApi from "../account-api.js";
import { announce, h, replace } from "../dom.js";
import { apiText, link, notice, page, retryButton, worthRetrying } from "../forms.js";
import { t } from "../i18n.js";

export function confirmEmail(app, state, query) {
  const token = query.get("token") ?? "";
  const body = h("div", null, h("p", { class: "muted" }, t("selfservice.confirm_working")));
  const el = page(t("selfservice.confirm_title"), body);
  accountApi.confirmEmail(token).then(
    (answer) => {
      app.signedIn(false);
      // replace: the token leaves the address bar and the history
      app.go("sign-in", { replace: true, state: { notice: answer?.message ?? t("selfservice.confirm_done") } });
    },
    (err) => {
      const text = apiText(err);
      replace(body, notice(text, "error"), worthRetrying(err) ? retryButton(app) : null, h("p", { class: "links" }, link(app, "sign-in", t("auth.sign_in_link"))));
      announce(text);
    },
  );
  return el;
}
