#pragma once
// The notice mailed to an account's own address when its sign-in settings change (second
// factor, recovery codes, passkeys): what changed, when, from where, and what to do if it was
// not the account holder. It carries no secret and no link.
#include <cstdint>
#include <string>
#include <string_view>

namespace brevalo::templ::emails {

struct SecurityNotice {
  uint64_t LangID = 1;
  std::string Change;  // the event type, e.g. "passkey_added"
  std::string When;    // already formatted
  std::string IP;
  std::string UserAgent;
};

// The translation key of a change's sentence: "email.email_security_<change>".
std::string SecurityNoticeChangeKey(std::string_view change);
// The whole document; every value escaped.
std::string SecurityNoticeDocument(const SecurityNotice& n);

}  // namespace brevalo::templ::emails
