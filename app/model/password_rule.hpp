#pragma once
// The password rule, one constant shared by the account flows and the settings document.
#include <string_view>

namespace brevalo::model {

// The password rule: at least one lower-case letter, one upper-case letter, one digit, and at
// least 10 characters. Checked by registration and reset, and published to the front end.
inline constexpr std::string_view kPasswordRegex = R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)";

}  // namespace brevalo::model
