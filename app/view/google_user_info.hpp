#pragma once
// The profile that Google's user-info endpoint answers with.
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace brevalo::view {

struct GoogleUserInfo {
  std::string ID;  // Google's user id
  std::string Email;
  bool VerifiedEmail = false;
  std::string Name;  // full display name
  std::string GivenName;
  std::string FamilyName;
  std::string Picture;  // picture address
};

// Decodes a user-info body. Missing keys (and null values) leave their fields empty or false;
// unknown keys are ignored. A body that is not a JSON object, malformed JSON or a known key
// holding a value of the wrong type is a decoding error.
errors::Result<GoogleUserInfo> DecodeGoogleUserInfo(std::string_view body);

}  // namespace brevalo::view
