#pragma once
// The builder every e-mail document is written with: markup as given, texts escaped, links
// screened, the shared footer.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "app/config/config.hpp"
#include "app/templ/layout/layout.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace brevalo::templ::emails {

// The year of the local calendar, for the copyright notice.
inline int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// Small builder so that each document reads in the order of its markup.
class Html {
 public:
  explicit Html(uint64_t lang_id) : lang_id_(lang_id) {}

  Html& Raw(std::string_view markup) {
    out_ += markup;
    return *this;
  }
  Html& Text(std::string_view value) {
    templ::layout::AppendEscaped(out_, value);
    return *this;
  }
  // A translated text, escaped.
  Html& T(std::string_view key) { return Text(utils::i18n::T3(lang_id_, key)); }
  // <a href="screened link" class="button">translated label</a>.
  Html& Button(std::string_view url, std::string_view label_key) {
    Raw("<a href=\"").Text(templ::layout::ScreenURL(url)).Raw("\" class=\"button\">");
    return T(label_key).Raw("</a>");
  }
  Html& Footer() {
    std::string notice = "© " + std::to_string(CurrentYear()) + " " + config::Get().App.Name + ". ";
    Raw("<div class=\"email-footer\"><p>").Text(notice).T("email.email_footer");
    return Raw("</p></div>");
  }
  std::string Take() { return std::move(out_); }

 private:
  uint64_t lang_id_;
  std::string out_;
};

}  // namespace brevalo::templ::emails
