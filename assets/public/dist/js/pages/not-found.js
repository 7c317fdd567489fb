import { h } from "../dom.js";
import { link, page } from "../forms.js";
import { t } from "../i18n.js";

export function notFound(app) {
  return page(t("app.not_found_title"), h("p", null, t("app.not_found_text")), h("p", { class: "links" }, link(app, "", t("app.home"))));
}
