/*
 * Appends the signed-in user, alone or inside the sign-in answer, to a string as JSON. Both public
 * overloads share one helper, so the user object has the same members in either place.
 */
#include "app/view/auth.hpp"

#include "lib/json/writer.hpp"

namespace brevalo::view {

namespace {

// Takes a writer, not a string, so the object can be nested under a key already written.
void Write(json::Writer& w, const UserSession& s) {
  w.BeginObject();
  w.Key("user_id").Uint(s.UserID);
  w.Key("email").String(s.Email);
  w.Key("username").String(s.Username);
  w.Key("role").String(s.Role);
  w.Key("first_name").String(s.FirstName);
  w.Key("last_name").String(s.LastName);
  w.Key("lang").String(s.Lang);
  w.EndObject();
}

}  // namespace

void WriteJSON(std::string& out, const UserSession& session) {
  json::Writer w(out);
  Write(w, session);
}

void WriteJSON(std::string& out, const AuthResponse& r) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("access_token").String(r.AccessToken);
  w.Key("token_type").String(r.TokenType);
  w.Key("expires_in").Int(r.ExpiresIn);
  w.Key("user");
  Write(w, r.User);
  w.EndObject();
}

}  // namespace brevalo::view
