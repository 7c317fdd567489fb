// "Where you are signed in": each session (this one marked) with its own sign-out, and "sign
// out everywhere else".
import * as accountApi from "../account-api.js";
import { h, replace } from "../dom.js";
import { apiText, notice } from "../forms.js";
import { t } from "../i18n.js";
import { heading, when } from "./common.js";

export const sessions = {
  id: "self-sessions",
  render({ app }) {
    const list = h("div", { "aria-busy": "true" }, h("p", { class: "muted" }, t("app.loading")));
    const status = h("div", { role: "status", id: "sessions-status" });
    const lang = app.lang?.iso_code ?? "en";
    const draw = async () => {
      let answer;
      try {
        answer = await accountApi.sessions();
      } catch (err) {
        replace(list, notice(apiText(err), "error"));
        list.removeAttribute("aria-busy");
        return;
      }
      const items = answer.sessions ?? [];
      const others = items.filter((s) => !s.current).length;
      replace(
        list,
        h("ul", { class: "sessions", id: "session-list" }, items.map(item)),
        others > 0
          ? h("div", { class: "actions" }, h("button", { type: "button", id: "sign-out-others", onclick: endOthers }, t("selfservice.sign_out_others")))
          : null,
      );
      list.removeAttribute("aria-busy");
    };
    const item = (s) => {
      const device = s.user_agent || t("selfservice.unknown_device");
      return h(
        "li",
        { "data-id": s.id, class: s.current ? "current" : null },
        h("span", { class: "session-device" }, device),
        s.current ? h("strong", { class: "session-current" }, ` (${t("selfservice.this_device")})`) : null,
        h("br"),
        h("span", { class: "muted" }, t("selfservice.session_facts", when(s.created_at, lang), when(s.last_used_at, lang), s.ip || "-")),
        s.current
          ? null
          : h(
              "span",
              { class: "actions wrap" },
              h(
                "button",
                {
                  type: "button",
                  class: "linkish",
                  "aria-label": `${t("selfservice.sign_out_session")}: ${device}`,
                  onclick: async () => {
                    try {
                      await accountApi.endSession(s.id);
                      replace(status, notice(t("selfservice.session_ended")));
                    } catch (err) {
                      replace(status, notice(apiText(err), "error"));
                    }
                    await draw();
                  },
                },
                t("selfservice.sign_out_session"),
              ),
            ),
      );
    };
    const endOthers = async () => {
      try {
        const answer = await accountApi.endOtherSessions();
        replace(status, notice(t("selfservice.others_ended", String(answer.revoked ?? 0))));
      } catch (err) {
        replace(status, notice(apiText(err), "error"));
      }
      await draw();
    };
    draw();
    return [heading("sessions", t("selfservice.sessions_title")), list, status];
  },
};
