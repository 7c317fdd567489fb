#pragma once
// The account self-service e-mails' document: a title, a greeting, lines of text, optionally
// a button with its link spelled out, a closing note, in the shared layout. Every value is
// escaped; the link is screened.
#include <cstdint>
#include <string>
#include <vector>

namespace brevalo::templ::emails {

struct AccountNotice {
  uint64_t lang_id = 1;
  std::string title_key;                // translation key of the heading and document title
  std::vector<std::string> lines;       // texts (translated or values), one paragraph each
  std::string link;                     // empty: no button
  std::string button_key;               // translation key of the button's label
  std::vector<std::string> notes_keys;  // translation keys of the closing paragraphs
};

std::string AccountNoticeEmail(const AccountNotice& n);

}  // namespace brevalo::templ::emails
