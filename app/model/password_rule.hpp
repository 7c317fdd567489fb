#pragma once
#include <string_view>

namespace brevalo::model {

// The password rule: at least one lower-case letter, one upper-case letter, one digit, and at
// least 10 characters. Checked by registration and reset, and published to the front end.
inline constexpr std::string_view PasswordRegex = R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)";

}  // namespace brevalo::model
