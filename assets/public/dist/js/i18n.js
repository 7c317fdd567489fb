// The front end's texts, from the server's translations (scope "Frontend") with the bundled
// copy of texts.js beneath them, and the chosen language, kept in the lang_id cookie so that the
// API answers in it too.
import { getTranslations } from "./api.js";
import { bundledTexts } from "./texts.js";

export const scope = "Frontend";
let texts = {};
let bundled = bundledTexts.en;

function lookup(table, key) {
  const dot = key.indexOf(".");
  return dot > 0 ? table?.[key.slice(0, dot)]?.[key.slice(dot + 1)] : undefined;
}

// The text of "component.key" in the chosen language, with each %s replaced by the next
// argument: the server's, else the bundled one of the language, else the bundled English one,
// else the key itself.
export function t(key, ...args) {
  const text = [texts, bundled, bundledTexts.en].map((table) => lookup(table, key)).find((v) => typeof v === "string");
  if (text === undefined) return key;
  let i = 0;
  return text.replace(/%s/g, () => String(args[i++] ?? ""));
}

export function has(key) {
  return t(key) !== key;
}

// Loads the server's texts of the language; the bundled ones stand in when that fails.
export async function loadTexts(language) {
  bundled = bundledTexts[language.iso_code] ?? bundledTexts.en;
  try {
    const answer = await getTranslations(language.id, scope);
    texts = answer?.items?.[String(language.id)]?.[scope] ?? {};
  } catch {
    texts = {};
  }
}

// The bundled texts only, for a page drawn before any language list is known.
export function useBundled(iso) {
  bundled = bundledTexts[iso] ?? bundledTexts.en;
  texts = {};
  document.documentElement.lang = bundledTexts[iso] ? iso : "en";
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
