// The password rule as the server publishes it in /api/v1/settings (app.password_regex).
// The server's pattern is a row of look-aheads for required kinds of character and a minimum
// length; those are listed to the user one by one and checked as the user types. A pattern of
// another shape is shown as it is and checked as a whole.

const kinds = [
  { source: "(?=.*[a-z])", key: "auth.rule_lower", test: (p) => /[a-z]/.test(p) },
  { source: "(?=.*[A-Z])", key: "auth.rule_upper", test: (p) => /[A-Z]/.test(p) },
  // The server counts any Unicode decimal digit.
  { source: "(?=.*\\d)", key: "auth.rule_digit", test: (p) => /\p{Nd}/u.test(p) },
];

// { parts: [{ key, args, test }], test } or { pattern, test } for a pattern of another shape.
export function passwordRule(pattern) {
  let rest = String(pattern ?? "");
  const whole = (p) => {
    try {
      return new RegExp(pattern, "u").test(p);
    } catch {
      return true; // the server decides
    }
  };
  if (!rest.startsWith("^") || !rest.endsWith("$")) return { pattern, test: whole };
  rest = rest.slice(1, -1);
  const parts = [];
  for (const kind of kinds) {
    if (rest.includes(kind.source)) {
      rest = rest.replace(kind.source, "");
      parts.push({ key: kind.key, args: [], test: kind.test });
    }
  }
  const length = /^\.\{(\d+),\}$/.exec(rest);
  if (!length) return { pattern, test: whole };
  const min = Number(length[1]);
  // Code points, as the server counts them.
  parts.unshift({ key: "auth.rule_length", args: [min], test: (p) => [...p].length >= min });
  return { parts, test: (p) => parts.every((part) => part.test(p)) };
}
