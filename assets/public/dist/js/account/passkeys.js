// "Passkeys": the account's passkeys with rename and remove, and adding one (named).
import * as api from "../api.js";
import { h, replace } from "../dom.js";
import { FormProblem, apiText, field, form, input, notice } from "../forms.js";
import { t } from "../i18n.js";
import { createPasskey, passkeysSupported } from "../webauthn.js";

function day(iso, lang) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : new Intl.DateTimeFormat(lang, { dateStyle: "medium" }).format(d);
}

export const passkeys = {
  id: "passkeys",
  render({ app }) {
    const list = h("div", { "aria-busy": "true" }, h("p", { class: "muted" }, t("app.loading")));
    const status = h("p", { class: "sr-only", role: "status", id: "passkeys-status" });
    const draw = async () => {
      let answer;
      try {
        answer = await api.passkeys();
      } catch (err) {
        replace(list, notice(apiText(err), "error"));
        list.removeAttribute("aria-busy");
        return;
      }
      const keys = answer.credentials ?? [];
      replace(list, keys.length ? h("ul", { class: "passkeys", id: "passkey-list" }, keys.map(item)) : h("p", { id: "passkeys-none" }, t("mfa.passkeys_none")));
      list.removeAttribute("aria-busy");
    };
    const item = (key) => {
      const li = h("li", { "data-id": key.id });
      const plain = () => {
        replace(
          li,
          h("span", { class: "passkey-name" }, key.name),
          " ",
          h("span", { class: "muted" }, t("mfa.added_on", day(key.created_at, app.lang.iso_code))),
          h(
            "span",
            { class: "actions wrap" },
            h("button", { type: "button", class: "linkish", "aria-label": `${t("mfa.rename")}: ${key.name}`, onclick: renaming }, t("mfa.rename")),
            h(
              "button",
              {
                type: "button",
                class: "linkish",
                "aria-label": `${t("mfa.remove")}: ${key.name}`,
                onclick: async () => {
                  try {
                    await api.removePasskey(key.id);
                    replace(status, t("mfa.removed", key.name));
                    await draw();
                  } catch (err) {
                    replace(status, apiText(err));
                  }
                },
              },
              t("mfa.remove"),
            ),
          ),
        );
      };
      const renaming = () => {
        const nameInput = input(`rename-${key.id}`, "text", "off", { value: key.name, maxlength: "100" });
        replace(
          li,
          form(
            `rename-form-${key.id}`,
            [field(t("mfa.passkey_name"), nameInput)],
            t("mfa.save"),
            async (fields) => {
              const renamed = await api.renamePasskey(key.id, fields[`rename-${key.id}`]);
              key.name = renamed.name;
              plain();
              li.querySelector("button")?.focus();
            },
          ),
          h("button", { type: "button", class: "linkish", onclick: plain }, t("mfa.cancel")),
        );
        nameInput.focus();
      };
      plain();
      return li;
    };
    const add = passkeysSupported()
      ? form("passkey-add", [field(t("mfa.passkey_name"), input("passkey_name", "text", "off", { maxlength: "100", required: false }))], t("mfa.add_passkey"), async ({ passkey_name: name }) => {
          const options = await api.passkeyRegisterOptions();
          let credential;
          try {
            credential = await createPasskey(options);
          } catch {
            // cancelled, timed out, or no authenticator: nothing was registered
            throw new FormProblem(t("mfa.passkey_failed"));
          }
          await api.passkeyRegister(credential, name);
          document.getElementById("passkey_name").value = "";
          replace(status, t("mfa.added", name || "Passkey"));
          await draw();
        })
      : notice(t("mfa.passkeys_unsupported"));
    draw();
    return h("section", { "aria-labelledby": "passkeys-title" }, h("h2", { id: "passkeys-title" }, t("mfa.passkeys_title")), list, add, status);
  },
};
