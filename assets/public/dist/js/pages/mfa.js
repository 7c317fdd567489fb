// The second step of a sign-in (a code from the authenticator app, a recovery code or a
// passkey), and the sign-in with a passkey alone that the sign-in page offers.
import * as api from "../api.js";
import { h, replace } from "../dom.js";
import { apiText, field, form, input, notice, page } from "../forms.js";
import { t } from "../i18n.js";
import { passkeysSupported, usePasskey } from "../webauthn.js";

function signedIn(app) {
  app.signedIn(true);
  app.go("account", { replace: true });
}

// "Sign in with a passkey": a button with its own error line, or nothing where the browser
// has no passkeys.
export function passkeySignIn(app) {
  if (!passkeysSupported()) return null;
  const error = h("p", { class: "problem", role: "alert", id: "passkey-error", hidden: true });
  const button = h(
    "button",
    {
      type: "button",
      id: "passkey-sign-in",
      onclick: async () => {
        error.hidden = true;
        button.disabled = true;
        try {
          const credential = await usePasskey(await api.passkeyLoginOptions());
          await api.passkeyLogin(credential);
          signedIn(app);
        } catch (err) {
          replace(error, err instanceof api.ApiError ? apiText(err) : t("mfa.passkey_failed"));
          error.hidden = false;
        } finally {
          button.disabled = false;
        }
      },
    },
    t("mfa.passkey_sign_in"),
  );
  return h("div", { class: "alt" }, button, error);
}

export function mfa(app, state, query) {
  const token = state?.mfa?.token ?? query.get("token") ?? "";
  // Google's return names no methods: every way is offered, the server knows which hold.
  const methods = state?.mfa?.methods ?? ["totp", "webauthn", "recovery_code"];
  if (!/^[0-9a-f]{64}$/.test(token)) {
    return page(t("mfa.step_title"), notice(t("mfa.step_missing"), "error"), h("p", null, h("a", { href: app.path("sign-in"), "data-link": "" }, t("auth.sign_in_link"))));
  }
  const body = h("div");
  const verify = async (fields) => {
    await api.mfaVerify({ mfa_token: token, ...fields });
    signedIn(app);
  };
  const codeForm = () =>
    form(
      "mfa-code",
      [
        h("p", null, t("mfa.step_text")),
        field(t("mfa.code"), input("code", "text", "one-time-code", { inputmode: "numeric", pattern: "[0-9]{6}", maxlength: "6" })),
      ],
      t("mfa.verify"),
      ({ code }) => verify({ method: "totp", code: code.trim() }),
    );
  const recoveryForm = () =>
    form(
      "mfa-recovery",
      [h("p", null, t("mfa.recovery_text")), field(t("mfa.recovery_code"), input("recovery_code", "text", "off"))],
      t("mfa.verify"),
      ({ recovery_code: code }) => verify({ method: "recovery_code", code: code.trim() }),
    );
  const passkeyButton = () => {
    const error = h("p", { class: "problem", role: "alert", id: "mfa-passkey-error", hidden: true });
    const button = h(
      "button",
      {
        type: "button",
        id: "mfa-passkey",
        onclick: async () => {
          error.hidden = true;
          button.disabled = true;
          try {
            const credential = await usePasskey(await api.passkeyLoginOptions());
            await verify({ method: "webauthn", credential });
          } catch (err) {
            replace(error, err instanceof api.ApiError ? apiText(err) : t("mfa.passkey_failed"));
            error.hidden = false;
          } finally {
            button.disabled = false;
          }
        },
      },
      t("mfa.use_passkey"),
    );
    return h("div", { class: "alt" }, button, error);
  };
  const show = (which) => {
    const switches = [];
    if (which !== "totp" && methods.includes("totp"))
      switches.push(h("button", { type: "button", class: "linkish", id: "mfa-use-code", onclick: () => show("totp") }, t("mfa.use_code")));
    if (which !== "recovery_code" && methods.includes("recovery_code"))
      switches.push(h("button", { type: "button", class: "linkish", id: "mfa-use-recovery", onclick: () => show("recovery_code") }, t("mfa.use_recovery")));
    replace(
      body,
      which === "totp" ? codeForm() : which === "recovery_code" ? recoveryForm() : null,
      methods.includes("webauthn") && passkeysSupported() ? passkeyButton() : null,
      switches.length ? h("p", { class: "links" }, switches) : null,
    );
    body.querySelector("input")?.focus();
  };
  show(methods.includes("totp") ? "totp" : methods.includes("webauthn") ? "webauthn" : "recovery_code");
  return page(t("mfa.step_title"), body);
}

