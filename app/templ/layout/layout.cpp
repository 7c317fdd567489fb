/*
 * Builds the HTML frame around an e-mail's body and supplies the two guards its documents need,
 * escaping for text and screening for links. Base takes a plain title and a rendered body: head
 * escapes the title and adds the style sheet, and the body is inserted untouched. Whoever renders
 * the body must therefore escape its values first. A link needs both guards, ScreenURL and then
 * escaping, since screening looks only at the scheme.
 */
#include "app/templ/layout/layout.hpp"

#include <array>

#include "lib/text/ascii.hpp"

namespace brevalo::templ::layout {

// Written into the style element without escaping, so the text must never contain a closing style
// tag.
const std::string_view kStyleSheet = R"css(
body {
  font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, sans-serif;
  line-height: 1.6;
  color: #333333;
  margin: 0;
  padding: 0;
  background-color: #f4f4f4;
}
.container {
  max-width: 600px;
  margin: 0 auto;
  padding: 20px;
}
.email-wrapper {
  background-color: #ffffff;
  border-radius: 8px;
  border: 2px solid #dddddd;
  overflow: hidden;
}
.email-header {
  background-color: #4A90E2;
  color: #ffffff;
  padding: 30px;
  text-align: center;
}
.email-header h1 {
  margin: 0;
  font-size: 24px;
  font-weight: 600;
}
.email-body {
  padding: 30px;
}
.email-body p {
  margin: 0 0 16px 0;
}
.button {
  display: inline-block;
  background-color: #2F6DB5;
  color: #ffffff;
  padding: 14px 28px;
  text-decoration: none;
  border-radius: 6px;
  font-weight: 500;
  margin: 20px 0;
}
.email-footer {
  background-color: #f8f8f8;
  padding: 20px 30px;
  text-align: center;
  font-size: 12px;
  color: #666666;
}
.link-container {
  word-break: break-all;
  font-size: 12px;
  color: #666666;
  background-color: #f8f8f8;
  padding: 10px;
  border-radius: 4px;
  margin: 10px 0;
}
)css";

// Makes one pass over the input, so the ampersands it writes are not escaped again. Escaping twice
// does show: "<" becomes "&lt;" and then "&amp;lt;". UTF-8 bytes pass through unchanged.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

std::string_view ScreenURL(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return url;
  auto slash = url.find('/');
  // In "/a:b" the slash at 0 comes before the colon at 2, so the colon belongs to the path.
  if (slash != std::string_view::npos && slash < colon) return url;  // relative, no scheme
  const std::string scheme = text::AsciiStrToLower(url.substr(0, colon));
  static constexpr std::array<std::string_view, 6> kAllowed{"http", "https", "mailto",
                                                            "tel",  "ftp",   "ftps"};
  for (auto allowed : kAllowed)
    if (scheme == allowed) return url;
  return kUnsafeURL;
}

std::string head(std::string_view title) {
  std::string out =
      "<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1.0\"><title>";
  AppendEscaped(out, title);
  out += "</title><style>";
  out += kStyleSheet;
  out += "</style></head>";
  return out;
}

std::string Base(std::string_view title, std::string_view child) {
  std::string out = "<!doctype html><html>";
  out += head(title);
  out += "<body style=\"margin:0;padding:0;background:#f4f4f4;\">";
  out += child;
  out += "</body></html>";
  return out;
}

}  // namespace brevalo::templ::layout
