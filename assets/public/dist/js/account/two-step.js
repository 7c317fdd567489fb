// "Two-step sign-in": set up an authenticator app (QR code and key, confirmed with a code),
// the recovery codes shown once (copy, download), new recovery codes, turning it off.
import * as api from "../api.js";
import { h, replace } from "../dom.js";
import { apiText, field, form, input, notice } from "../forms.js";
import { t } from "../i18n.js";

// The ten codes, shown once, with copy and download.
export function recoveryCodes(codes, done) {
  const text = codes.join("\n") + "\n";
  const copied = h("span", { class: "muted", role: "status" });
  const download = h("a", { class: "button", id: "codes-download", download: "recovery-codes.txt", href: `data:text/plain;charset=utf-8,${encodeURIComponent(text)}` }, t("mfa.download"));
  return h(
    "div",
    { class: "codes-box" },
    h("h3", null, t("mfa.codes_title")),
    h("p", null, t("mfa.codes_text")),
    h("ul", { class: "codes", id: "recovery-codes" }, codes.map((c) => h("li", null, h("code", null, c)))),
    h(
      "div",
      { class: "actions wrap" },
      h(
        "button",
        {
          type: "button",
          id: "codes-copy",
          onclick: async () => {
            try {
              await navigator.clipboard.writeText(text);
              replace(copied, t("mfa.copied"));
            } catch {
              replace(copied, "");
            }
          },
        },
        t("mfa.copy"),
      ),
      download,
      h("button", { type: "button", id: "codes-done", onclick: done }, t("mfa.done")),
    ),
    copied,
  );
}

const passwordInput = () => input("current_password", "password", "current-password", { required: false });

export const twoStep = {
  id: "two-step",
  render() {
    const body = h("div", { "aria-busy": "true" }, h("p", { class: "muted" }, t("app.loading")));
    const el = h("section", { "aria-labelledby": "two-step-title" }, h("h2", { id: "two-step-title" }, t("mfa.section_title")), body);
    const show = (...children) => {
      replace(body, children);
      body.removeAttribute("aria-busy");
      body.querySelector("input, button")?.focus();
    };
    const overview = async () => {
      let status;
      try {
        status = await api.mfaStatus();
      } catch (err) {
        replace(body, notice(apiText(err), "error"));
        body.removeAttribute("aria-busy");
        return;
      }
      replace(body, status.totp ? on(status) : off());
      body.removeAttribute("aria-busy");
    };
    const off = () => [
      h("p", { id: "totp-state" }, t("mfa.totp_off")),
      h("div", { class: "actions" }, h("button", { type: "button", id: "totp-start", onclick: () => show(passwordStep()) }, t("mfa.set_up"))),
    ];
    const on = (status) => [
      h("p", { id: "totp-state" }, t("mfa.totp_on", String(status.recovery_codes_left))),
      h(
        "div",
        { class: "actions wrap" },
        h("button", { type: "button", id: "codes-new", onclick: () => show(newCodes()) }, t("mfa.new_codes")),
        h("button", { type: "button", id: "totp-off", onclick: () => show(turnOff()) }, t("mfa.turn_off")),
      ),
    ];
    const cancel = () => h("button", { type: "button", class: "linkish", onclick: overview }, t("mfa.cancel"));
    const passwordStep = () => [
      form(
        "totp-password",
        [field(t("mfa.current_password"), passwordInput())],
        t("mfa.continue"),
        async ({ current_password: password }) => {
          const setup = await api.totpSetup(password);
          show(confirmStep(setup));
        },
      ),
      cancel(),
    ];
    const confirmStep = (setup) => [
      h("p", null, t("mfa.scan")),
      h("img", { class: "qr", id: "totp-qr", alt: t("mfa.qr_alt"), src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(setup.qr_svg)}` }),
      h("p", null, t("mfa.key"), " ", h("code", { id: "totp-secret" }, setup.secret)),
      form(
        "totp-confirm",
        [field(t("mfa.code"), input("code", "text", "one-time-code", { inputmode: "numeric", maxlength: "6" }))],
        t("mfa.confirm"),
        async ({ code }) => {
          const answer = await api.totpConfirm(code.trim());
          show(recoveryCodes(answer.recovery_codes, overview));
        },
      ),
      cancel(),
    ];
    const newCodes = () => [
      form(
        "codes-form",
        [h("p", null, t("mfa.new_codes_text")), field(t("mfa.code"), input("code", "text", "one-time-code", { inputmode: "numeric", maxlength: "6" }))],
        t("mfa.new_codes"),
        async ({ code }) => {
          const answer = await api.newRecoveryCodes(code.trim());
          show(recoveryCodes(answer.recovery_codes, overview));
        },
      ),
      cancel(),
    ];
    const turnOff = () => [
      form(
        "totp-off-form",
        [field(t("mfa.current_password"), passwordInput()), field(t("mfa.code"), input("code", "text", "one-time-code", { inputmode: "numeric", maxlength: "6" }))],
        t("mfa.turn_off"),
        async ({ current_password: password, code }) => {
          await api.totpDisable(password, code.trim());
          await overview();
          body.querySelector("button")?.focus();
        },
      ),
      cancel(),
    ];
    overview();
    return el;
  },
};
