// "Your data": download it as account.json; delete the account after typing the confirmation
// word (and the current password, for an account that has one).
import * as accountApi from "../account-api.js";
import { h, replace } from "../dom.js";
import { FormProblem, apiText, field, form, input, notice } from "../forms.js";
import { t } from "../i18n.js";
import { heading } from "./common.js";

export const data = {
  id: "self-data",
  render({ app }) {
    const status = h("div", { role: "status", id: "data-status" });
    const download = async () => {
      try {
        const doc = await accountApi.exportData();
        const blob = new Blob([JSON.stringify(doc, null, 2)], { type: "application/json" });
        const a = h("a", { href: URL.createObjectURL(blob), download: "account.json", hidden: true });
        document.body.append(a);
        a.click();
        setTimeout(() => {
          URL.revokeObjectURL(a.href);
          a.remove();
        }, 1000);
      } catch (err) {
        replace(status, notice(apiText(err), "error"));
      }
    };
    const word = t("selfservice.delete_word");
    const remove = form(
      "delete-account",
      [
        h("p", null, t("selfservice.delete_text")),
        field(t("selfservice.delete_confirm_label", word), input("delete_confirm", "text", "off", { spellcheck: "false" })),
        field(
          t("selfservice.current_password"),
          input("delete_password", "password", "current-password", { required: false }),
          h("p", { class: "hint", id: "delete_password-hint" }, t("selfservice.current_password_hint")),
        ),
      ],
      t("selfservice.delete_button"),
      async (values) => {
        if (values.delete_confirm.trim() !== word) throw new FormProblem(t("selfservice.delete_mismatch", word), "delete_confirm");
        const answer = await accountApi.deleteAccount(values.delete_password);
        app.signedIn(false);
        app.go("sign-in", { replace: true, state: { notice: answer?.message ?? t("selfservice.deleted") } });
      },
    );
    return [
      heading("data", t("selfservice.data_title")),
      h("div", { class: "actions" }, h("button", { type: "button", id: "download-data", onclick: download }, t("selfservice.download"))),
      status,
      h("h3", { id: "delete-title" }, t("selfservice.delete_title")),
      remove,
    ];
  },
};
