// The password rule under a new-password field, ticked off as the user types; the field is
// described by it.
import { h } from "../dom.js";
import { t } from "../i18n.js";

export function passwordChecklist(rule, passwordInput) {
  if (!rule.parts) {
    return h("p", { class: "hint", id: "password-rule" }, t("auth.rule_pattern"), " ", h("code", null, rule.pattern));
  }
  const items = rule.parts.map((part) => h("li", null, t(part.key, ...part.args)));
  const update = () => rule.parts.forEach((part, i) => items[i].classList.toggle("met", part.test(passwordInput.value)));
  passwordInput.addEventListener("input", update);
  return h("div", { class: "hint", id: "password-rule" }, h("span", null, t("auth.rule_intro")), h("ul", { class: "rule" }, items));
}
