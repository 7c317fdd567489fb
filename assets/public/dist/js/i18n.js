// The front end's texts, from the server's translations (scope "Frontend"), and the chosen
// language, kept in the lang_id cookie so that the API answers in it too.
import { getTranslations } from "./api.js";

export const scope = "Frontend";
let texts = {};

// The text of "component.key" in the loaded language, with each %s replaced by the next
// argument; the key itself when the text is missing (as the server does for its own texts).
export function t(key, ...args) {
  const dot = key.indexOf(".");
  const text = dot > 0 ? texts[key.slice(0, dot)]?.[key.slice(dot + 1)] : undefined;
  if (typeof text !== "string") return key;
  let i = 0;
  return text.replace(/%s/g, () => String(args[i++] ?? ""));
}

export async function loadTexts(language) {
  try {
    const answer = await getTranslations(language.id, scope);
    texts = answer?.items?.[String(language.id)]?.[scope] ?? {};
  } catch {
    texts = {};
  }
}

export function cookieLanguageId() {
  const m = /(?:^|;\s*)lang_id=(\d+)/.exec(document.cookie);
  return m ? Number(m[1]) : null;
}

export function rememberLanguage(language) {
  const secure = location.protocol === "https:" ? "; Secure" : "";
  document.cookie = `lang_id=${language.id}; Path=/; Max-Age=31536000; SameSite=Lax${secure}`;
  document.documentElement.lang = language.iso_code;
  document.documentElement.dir = language.rtl ? "rtl" : "ltr";
}

// The language for a visit: the one the address names, else the cookie's, else the browser's
// first choice, else the server's default, else the first.
export function chooseLanguage(languages, isoFromPath) {
  const byIso = (iso) => languages.find((l) => l.iso_code === iso);
  const fromCookie = cookieLanguageId();
  const browser = (navigator.language || "").slice(0, 2).toLowerCase();
  return (
    byIso(isoFromPath) ??
    languages.find((l) => l.id === fromCookie) ??
    byIso(browser) ??
    languages.find((l) => l.is_default) ??
    languages[0]
  );
}
