// Asks for a password-reset link.
import * as api from "../api.js";
import { h } from "../dom.js";
import { field, form, input, link, page } from "../forms.js";
import { t } from "../i18n.js";

export function forgotPassword(app) {
  return page(
    t("auth.forgot_title"),
    h("p", null, t("auth.forgot_text")),
    form("forgot-password", [field(t("auth.email"), input("email", "email", "email"))], t("auth.forgot_send"), async ({ email }) => {
      const answer = await api.forgotPassword(email);
      app.go("check-mail", { state: { email, message: answer?.message, flow: "forgot-password" } });
    }),
    h("p", { class: "links" }, link(app, "sign-in", t("auth.sign_in_link"))),
  );
}
