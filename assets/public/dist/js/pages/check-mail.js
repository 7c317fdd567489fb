// After a registration or a forgot-password request: what to expect in the mailbox. A reset
// link is sent only for a confirmed account and at most once an hour, so that page says "if".
import { h } from "../dom.js";
import { link, notice, page } from "../forms.js";
import { t } from "../i18n.js";
import { resendButton } from "../selfservice/resend.js";

export function checkMail(app, state) {
  const forgot = state?.flow === "forgot-password";
  return page(
    t("auth.check_mail_title"),
    notice(state?.message),
    state?.email ? h("p", { id: "check-mail-address" }, t(forgot ? "auth.forgot_sent_to" : "auth.check_mail_sent_to", state.email)) : null,
    h("p", null, t(forgot ? "auth.forgot_check_text" : "auth.check_mail_text")),
    !forgot && state?.email ? resendButton(state.email) : null,
    app.settings.features?.email_enabled === false ? notice(t("auth.mail_off"), "error") : null,
    h("p", { class: "links" }, link(app, "sign-in", t("auth.sign_in_link"))),
  );
}
