// "Send the link again": a button that asks for a new verification link for an address; the
// answer is the same whatever the address, and so are the words shown.
import * as accountApi from "../account-api.js";
import { h, replace } from "../dom.js";
import { apiText } from "../forms.js";
import { t } from "../i18n.js";

export function resendButton(email) {
  const status = h("p", { role: "status", id: "resend-status" });
  const button = h(
    "button",
    {
      type: "button",
      id: "resend-verification",
      class: "linkish",
      onclick: async () => {
        button.disabled = true;
        try {
          const answer = await accountApi.resendVerification(email);
          replace(status, answer?.message ?? t("selfservice.resent"));
        } catch (err) {
          replace(status, apiText(err));
        } finally {
          button.disabled = false;
        }
      },
    },
    t("selfservice.resend"),
  );
  return h("div", { class: "resend" }, button, status);
}
