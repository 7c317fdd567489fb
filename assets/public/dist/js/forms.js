// The pieces the pages are made of: the page frame, notices, fields tied to their hints and
// errors, and forms that check their fields in the page's language, show what went wrong, and
// keep what was typed in the history entry (passwords excepted) so that it survives the back
// button.
import * as api from "./api.js";
import { h, replace, toggleIdRef } from "./dom.js";
import { t } from "./i18n.js";

// The words for a failed call: the API's own, unless it sent a bare key (its texts are not
// loaded) or nothing; then the front end's.
export function apiText(err) {
  if (!(err instanceof api.ApiError) || err.status === 0) return t("app.server_unreachable");
  if (err.apiMessage && !api.isKey(err.apiMessage)) return err.apiMessage;
  if (err.status === 503) return t("app.error_busy");
  if (err.status >= 500) return t("app.error_server");
  return t("app.error_request");
}

// A problem found before anything is sent, worded by the front end: content is a text or
// elements; field names the input it is about (its name), if any.
export class FormProblem extends Error {
  constructor(content, field = null) {
    super(typeof content === "string" ? content : "form problem");
    this.content = content;
    this.field = field;
  }
}

// The page's frame: its title (also the document's) as the heading that gets the focus when
// the page is drawn after a navigation.
export function page(title, ...children) {
  const name = document.body.dataset.appName || document.getElementById("brand")?.textContent || "";
  document.title = name ? `${title} · ${name}` : title;
  return h("section", { class: "card" }, h("h1", { tabindex: "-1" }, title), children);
}

// A notice drawn with its page; the router reads it out through the status region once the
// page is drawn (the focus is on the heading by then), so it is no live region of its own.
export function notice(text, kind = "info") {
  return text ? h("p", { class: `notice ${kind}` }, text) : null;
}

// Whether trying the same again may work: the server was not reached, or failed or was busy.
export function worthRetrying(err) {
  return !(err instanceof api.ApiError) || err.status === 0 || err.status >= 500;
}

// "Try again": draws the current address anew.
export function retryButton(app) {
  return h("div", { class: "actions" }, h("button", { type: "button", id: "retry", onclick: () => app.redraw() }, t("app.retry")));
}

export function link(app, target, text, extra = {}) {
  return h("a", { href: app.path(target), "data-link": "", ...extra }, text);
}

export function input(name, type, autocomplete, extra = {}) {
  return h("input", { name, id: name, type, autocomplete, required: true, ...extra });
}

// A labelled input with its own error line beneath; hint (an element with an id) describes it.
export function field(label, inputEl, hint = null) {
  if (hint?.id) toggleIdRef(inputEl, "aria-describedby", hint.id, true);
  return h(
    "div",
    { class: "field" },
    h("label", { for: inputEl.id }, label),
    inputEl,
    hint,
    h("p", { class: "field-error", id: `${inputEl.id}-error`, hidden: true }),
  );
}

function setFieldError(inputEl, text) {
  const line = document.getElementById(`${inputEl.id}-error`);
  if (line) {
    replace(line, text ?? "");
    line.hidden = !text;
    toggleIdRef(inputEl, "aria-describedby", line.id, Boolean(text));
  }
  if (text) inputEl.setAttribute("aria-invalid", "true");
  else inputEl.removeAttribute("aria-invalid");
}

// The browser's own check, worded in the page's language.
function fieldProblem(inputEl) {
  if (inputEl.validity.valueMissing) return t("app.field_required");
  if (inputEl.validity.typeMismatch && inputEl.type === "email") return t("app.field_email");
  return null;
}

function saveDraft(formId, el) {
  const drafts = { ...(history.state?.drafts ?? {}) };
  drafts[formId] = Object.fromEntries(
    [...el.elements].filter((i) => i.name && i.type !== "password" && i.type !== "submit").map((i) => [i.name, i.value]),
  );
  history.replaceState({ ...(history.state ?? {}), drafts }, "");
}

function restoreDraft(formId, el) {
  const draft = history.state?.drafts?.[formId];
  if (!draft) return;
  for (const i of el.elements) if (i.name && Object.hasOwn(draft, i.name) && i.type !== "password") i.value = draft[i.name];
}

// A form whose submit handler gets the form's values once every field passes its check; the
// error region shows what it throws.
export function form(id, children, submitText, onSubmit) {
  const error = h("div", { class: "error", role: "alert", id: `${id}-error`, hidden: true });
  const button = h("button", { type: "submit" }, submitText);
  // novalidate: the fields are checked here, so the messages are in the page's language.
  const el = h("form", { id, novalidate: true }, error, children, h("div", { class: "actions" }, button));
  restoreDraft(id, el);
  el.addEventListener("input", (event) => {
    if (event.target.getAttribute?.("aria-invalid")) setFieldError(event.target, fieldProblem(event.target));
    saveDraft(id, el);
  });
  el.addEventListener("submit", async (event) => {
    event.preventDefault();
    error.hidden = true;
    const inputs = [...el.elements].filter((i) => i.tagName === "INPUT");
    let first = null;
    for (const i of inputs) {
      const problem = fieldProblem(i);
      setFieldError(i, problem);
      if (problem) first ??= i;
    }
    if (first) return first.focus();
    button.disabled = true;
    try {
      await onSubmit(Object.fromEntries(new FormData(el)));
    } catch (err) {
      const target = err instanceof FormProblem && err.field ? el.elements.namedItem(err.field) : null;
      if (target) {
        setFieldError(target, err.content);
        target.focus();
      } else {
        replace(error, err instanceof FormProblem ? err.content : apiText(err));
        error.hidden = false;
      }
    } finally {
      button.disabled = false;
    }
  });
  return el;
}
