// The e-mailed link /{lang}/reset-password?token=…: sets a new password.
import * as api from "../api.js";
import { FormProblem, field, form, input, page } from "../forms.js";
import { t } from "../i18n.js";
import { newPasswordField } from "./password-rule.js";

export function resetPassword(app, state, query) {
  const token = query.get("token") ?? "";
  const { rule, element: passwordField } = newPasswordField(app, t("auth.new_password"));
  return page(
    t("auth.reset_title"),
    form(
      "reset-password",
      [passwordField, field(t("auth.confirm_password"), input("confirm_password", "password", "new-password"))],
      t("auth.reset_save"),
      async (values) => {
        if (values.password !== values.confirm_password) throw new FormProblem(t("auth.passwords_differ"), "confirm_password");
        if (!rule.test(values.password)) throw new FormProblem(t("auth.rule_not_met"), "password");
        const answer = await api.resetPassword(token, values.password);
        app.go("sign-in", { replace: true, state: { notice: answer?.message } });
      },
    ),
  );
}
