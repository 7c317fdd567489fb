// Who is signed in: name, e-mail, role and language, in words.
import { h } from "../dom.js";
import { has, t } from "../i18n.js";

export const overview = {
  id: "overview",
  render({ app, user }) {
    const name = `${user.first_name ?? ""} ${user.last_name ?? ""}`.trim() || user.email;
    const role = has(`account.role_${user.role}`) ? t(`account.role_${user.role}`) : user.role;
    const language = app.languages.find((l) => l.iso_code === user.lang)?.name ?? user.lang;
    return [
      h("p", { class: "greeting", id: "greeting" }, t("account.greeting", name)),
      h(
        "dl",
        { class: "facts" },
        h("dt", null, t("account.name")),
        h("dd", { id: "account-name" }, name),
        h("dt", null, t("account.email")),
        h("dd", { id: "account-email" }, user.email),
        h("dt", null, t("account.role")),
        h("dd", { id: "account-role" }, role),
        h("dt", null, t("account.language")),
        h("dd", { id: "account-language" }, language),
      ),
    ];
  },
};
