// "Email address": the new one and the current password; the change waits for the link that
// goes to the new address.
import * as accountApi from "../account-api.js";
import { h, replace } from "../dom.js";
import { field, form, input, notice } from "../forms.js";
import { t } from "../i18n.js";
import { heading } from "./common.js";

export const email = {
  id: "self-email",
  render() {
    const status = h("div", { role: "status", id: "email-status" });
    const el = form(
      "change-email",
      [
        field(t("selfservice.new_email"), input("new_email", "email", "email")),
        field(
          t("selfservice.current_password"),
          input("email_current_password", "password", "current-password", { required: false }),
          h("p", { class: "hint", id: "email_current_password-hint" }, t("selfservice.current_password_hint")),
        ),
      ],
      t("selfservice.change_email"),
      async (values) => {
        await accountApi.changeEmail({ new_email: values.new_email, current_password: values.email_current_password });
        el.reset();
        replace(status, notice(t("selfservice.email_sent", values.new_email)));
      },
    );
    return [heading("email", t("selfservice.email_title")), el, status];
  },
};
