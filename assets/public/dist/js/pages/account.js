// The account page: the signed-in user's sections, drawn one after the other from
// account/sections.js once /me has answered, then the sign-out button.
import * as api from "../api.js";
import { announce, h, replace } from "../dom.js";
import { apiText, notice, page, retryButton, worthRetrying } from "../forms.js";
import { t } from "../i18n.js";
import { sections } from "../account/sections.js";

export function account(app, state) {
  if (!api.maybeSignedIn()) {
    queueMicrotask(() => app.go("sign-in", { replace: true }));
    return h("div");
  }
  const body = h("div", { "aria-busy": "true" }, h("p", { class: "muted" }, t("app.loading")));
  const el = page(t("account.title"), notice(state?.notice), body);
  const draw = (user) => {
    const context = { app, user, reload: () => app.me({ fresh: true }).then(draw) };
    replace(
      body,
      sections.map((section) => h("div", { class: "account-section", id: `account-${section.id}` }, section.render(context))),
      h("div", { class: "actions" }, h("button", { type: "button", id: "sign-out", onclick: () => app.signOut() }, t("auth.sign_out"))),
    );
    body.removeAttribute("aria-busy");
  };
  app.me().then(draw, (err) => {
    if (err instanceof api.ApiError && err.status === 401) {
      app.go("sign-in", { replace: true });
    } else {
      replace(body, notice(apiText(err), "error"), worthRetrying(err) ? retryButton(app) : null);
      body.removeAttribute("aria-busy");
      announce(apiText(err));
    }
  });
  return el;
}
