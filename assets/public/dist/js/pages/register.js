// Registration; the server mails a link that completes it.
import * as api from "../api.js";
import { h } from "../dom.js";
import { FormProblem, field, form, input, link, page } from "../forms.js";
import { t } from "../i18n.js";
import { newPasswordField } from "./password-rule.js";

export function register(app) {
  const { rule, element: passwordField } = newPasswordField(app, t("auth.password"));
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
        passwordField,
        field(t("auth.confirm_password"), input("confirm_password", "password", "new-password")),
      ],
      t("auth.register"),
      async (values) => {
        if (!rule.test(values.password)) throw new FormProblem(t("auth.rule_not_met"), "password");
        const answer = await api.register({ ...values, lang: app.lang.iso_code });
        app.go("check-mail", { state: { email: values.email, message: answer?.message } });
      },
    ),
    h("p", { class: "links" }, link(app, "sign-in", t("auth.sign_in_link"))),
  );
}
