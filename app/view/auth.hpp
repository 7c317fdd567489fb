#pragma once
// The JSON views of the account side: the signed-in user and the sign-in answer.
#include <cstdint>
#include <string>

namespace brevalo::view {

// The public view of a signed-in user. Username is never filled; it is always written as "".
struct UserSession {
  uint64_t UserID = 0;
  std::string Email;
  std::string Username;
  std::string Role;
  std::string FirstName;
  std::string LastName;
  std::string Lang;
};

// The body of every successful sign-in, registration completion and refresh. The refresh
// token never travels here, only in its cookie.
struct AuthResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  UserSession User;
};

void WriteJSON(std::string& out, const UserSession& session);
void WriteJSON(std::string& out, const AuthResponse& response);

}  // namespace brevalo::view
