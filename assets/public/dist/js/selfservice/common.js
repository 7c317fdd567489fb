// What the account self-service sections share: a section heading and a time in the page's
// language.
import { h } from "../dom.js";

export function heading(id, text) {
  return h("h2", { id: `${id}-title` }, text);
}

// "2 Jan 2027, 20:15" in the page's language and the user's clock; the text itself when it is
// no time.
export function when(iso, lang) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? String(iso) : new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" }).format(d);
}
