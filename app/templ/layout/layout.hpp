#pragma once
// The HTML frame shared by every e-mail, and the escaping rules its documents follow.
#include <string>
#include <string_view>

namespace brevalo::templ::layout {

// What a link that fails screening points to instead.
inline constexpr std::string_view kUnsafeURL = "about:invalid#unsafe-url";

// The style sheet inside the document head, fixed text.
extern const std::string_view kStyleSheet;

// & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string Escape(std::string_view text);
// Appends the escaped text to out.
void AppendEscaped(std::string& out, std::string_view text);
// The link if its scheme (a ':' before any '/') is http, https, mailto, tel, ftp or ftps,
// ignoring case, or if it has none; otherwise kUnsafeURL. The result is not yet escaped.
std::string_view ScreenURL(std::string_view url);

// "<head>…<title>escaped title</title><style>…</style></head>".
std::string head(std::string_view title);
// The whole document: doctype, head, body holding child (already rendered HTML).
std::string Base(std::string_view title, std::string_view child);

}  // namespace brevalo::templ::layout
