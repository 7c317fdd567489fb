#pragma once
// Input records of the three e-mail documents.
#include <cstdint>
#include <string>

namespace brevalo::view {

// A document's language (for every translation lookup in it) and its own data.
template <class T>
struct EmailLayout {
  uint64_t LangID = 0;
  T Data;
};

struct EmailVerificationData {
  std::string VerificationURL;
};

struct EmailPasswordResetData {
  std::string ResetURL;
};

struct EmailAdminNotificationData {
  std::string UserName;
  std::string UserEmail;
  std::string BaseURL;
};

}  // namespace brevalo::view
