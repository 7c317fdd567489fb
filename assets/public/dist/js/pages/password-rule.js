// A new-password field under the server's password rule (app.password_regex of the settings),
// with the rule beneath it, ticked off as the user types; the field is described by the rule.
import { h } from "../dom.js";
import { field, input } from "../forms.js";
import { t } from "../i18n.js";
import { passwordRule } from "../password.js";

function passwordChecklist(rule, passwordInput) {
  if (!rule.parts) {
    return h("p", { class: "hint", id: "password-rule" }, t("auth.rule_pattern"), " ", h("code", null, rule.pattern));
  }
  const items = rule.parts.map((part) => h("li", null, t(part.key, ...part.args)));
  const update = () => rule.parts.forEach((part, i) => items[i].classList.toggle("met", part.test(passwordInput.value)));
  passwordInput.addEventListener("input", update);
  return h("div", { class: "hint", id: "password-rule" }, h("span", null, t("auth.rule_intro")), h("ul", { class: "rule" }, items));
}

// { rule, element }: rule.test(password) says whether a password meets it; the input is named
// "password".
export function newPasswordField(app, label) {
  const rule = passwordRule(app.settings.app?.password_regex);
  const password = input("password", "password", "new-password");
  return { rule, element: field(label, password, passwordChecklist(rule, password)) };
}
