// "Profile": first and last name and the language of the account's mails, saved together.
import * as accountApi from "../account-api.js";
import { h } from "../dom.js";
import { field, form, input, notice } from "../forms.js";
import { t } from "../i18n.js";
import { heading } from "./common.js";

export const profile = {
  id: "self-profile",
  render({ app, user, reload }) {
    const first = input("profile_first_name", "text", "given-name", { value: user.first_name ?? "", maxlength: 100 });
    const last = input("profile_last_name", "text", "family-name", { value: user.last_name ?? "", maxlength: 100 });
    const lang = h(
      "select",
      { name: "profile_lang", id: "profile_lang" },
      app.languages.map((l) => h("option", { value: l.iso_code, selected: l.iso_code === user.lang }, l.name)),
    );
    const done = h("div", { role: "status", id: "profile-status" });
    return [
      heading("profile", t("selfservice.profile_title")),
      form(
        "profile",
        [
          field(t("selfservice.first_name"), first),
          field(t("selfservice.last_name"), last),
          h("div", { class: "field" }, h("label", { for: "profile_lang" }, t("selfservice.language")), lang),
        ],
        t("selfservice.save"),
        async (values) => {
          await accountApi.updateProfile({ first_name: values.profile_first_name, last_name: values.profile_last_name, lang: values.profile_lang });
          await reload();
          // reload draws the page anew; the status of the new page says it.
          document.getElementById("profile-status")?.replaceChildren(notice(t("selfservice.saved")) ?? "");
        },
      ),
      done,
    ];
  },
};
