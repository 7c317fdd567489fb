// "Recent activity": the account's latest security events, newest first.
import * as accountApi from "../account-api.js";
import { h, replace } from "../dom.js";
import { apiText, notice } from "../forms.js";
import { has, t } from "../i18n.js";
import { heading, when } from "./common.js";

const kShown = 20;

export const activity = {
  id: "self-activity",
  render({ app }) {
    const list = h("div", { "aria-busy": "true" }, h("p", { class: "muted" }, t("app.loading")));
    const lang = app.lang?.iso_code ?? "en";
    accountApi.events(kShown).then(
      (answer) => {
        const events = answer.events ?? [];
        replace(
          list,
          events.length
            ? h(
                "ul",
                { class: "events", id: "event-list" },
                events.map((e) =>
                  h(
                    "li",
                    { "data-type": e.type },
                    h("span", { class: "event-type" }, has(`selfservice.event_${e.type}`) ? t(`selfservice.event_${e.type}`) : e.type),
                    " ",
                    h("span", { class: "muted" }, `${when(e.at, lang)} · ${e.ip || "-"} · ${e.user_agent || t("selfservice.unknown_device")}`),
                  ),
                ),
              )
            : h("p", { id: "events-none" }, t("selfservice.no_events")),
        );
        list.removeAttribute("aria-busy");
      },
      (err) => {
        replace(list, notice(apiText(err), "error"));
        list.removeAttribute("aria-busy");
      },
    );
    return [heading("activity", t("selfservice.activity_title")), list];
  },
};
