// A small element builder. Every value goes into the page as text or as an attribute value,
// never as markup, so texts from the server cannot add elements or scripts.

// h("p", { class: "error" }, "text", child) → <p class="error">text…</p>. Properties named
// on<event> become listeners; null, undefined and false leave a property or child out.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") {
      el.addEventListener(name.slice(2), value);
    } else if (name === "class") {
      el.className = value;
    } else {
      el.setAttribute(name, value === true ? "" : String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of [children].flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

export function replace(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

// Tells screen readers about a change that has no heading of its own to move the focus to
// (the page's one live region).
export function announce(text) {
  const status = document.getElementById("status");
  if (status) replace(status, text ?? "");
}

// Adds or removes one id in an attribute that lists ids (aria-describedby).
export function toggleIdRef(el, attribute, id, on) {
  const ids = new Set((el.getAttribute(attribute) ?? "").split(/\s+/).filter(Boolean));
  if (on) ids.add(id);
  else ids.delete(id);
  if (ids.size) el.setAttribute(attribute, [...ids].join(" "));
  else el.removeAttribute(attribute);
}
