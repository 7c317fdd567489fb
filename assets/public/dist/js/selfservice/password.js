// "Password": the current one (empty for an account without one), the new one twice. The
// answer signs this browser in again; every other session is ended.
import * as accountApi from "../account-api.js";
import { h, replace } from "../dom.js";
import { FormProblem, field, form, input, notice } from "../forms.js";
import { t } from "../i18n.js";
import { heading } from "./common.js";

export const password = {
  id: "self-password",
  render() {
    const current = input("pw_current", "password", "current-password", { required: false });
    const hint = h("p", { class: "hint", id: "pw_current-hint" }, t("selfservice.current_password_hint"));
    const status = h("div", { role: "status", id: "password-status" });
    const el = form(
      "change-password",
      [
        field(t("selfservice.current_password"), current, hint),
        field(t("selfservice.new_password"), input("pw_new", "password", "new-password")),
        field(t("selfservice.confirm_password"), input("pw_confirm", "password", "new-password")),
      ],
      t("selfservice.change_password"),
      async (values) => {
        if (values.pw_new !== values.pw_confirm) throw new FormProblem(t("selfservice.passwords_differ"), "pw_confirm");
        await accountApi.changePassword({
          current_password: values.pw_current,
          new_password: values.pw_new,
          confirm_password: values.pw_confirm,
        });
        el.reset();
        replace(status, notice(t("selfservice.password_changed")));
      },
    );
    return [heading("password", t("selfservice.password_title")), el, status];
  },
};
