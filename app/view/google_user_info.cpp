/*
 * Decodes a user-info body into GoogleUserInfo, lenient about absent values but strict about
 * types. The body is parsed whole, then each known key is copied into its field, and the first
 * mismatch ends the decoding with an error instead of a partly filled record.
 */
#include "app/view/google_user_info.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace brevalo::view {

namespace {

std::string_view KindName(const boost::json::value& v) {
  if (v.is_bool()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// For {"id": 123} the text is "json: cannot unmarshal number into field id of type string".
errors::Error TypeError(const boost::json::value& v, std::string_view key, std::string_view type) {
  return errors::Error::New("json: cannot unmarshal " + std::string(KindName(v)) + " into field " +
                            std::string(key) + " of type " + std::string(type));
}

// Leaves out untouched when the key is missing or null, so the field keeps its default.
errors::Status ReadString(const boost::json::object& obj, std::string_view key, std::string& out) {
  const boost::json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return errors::Ok();
  if (!v->is_string()) {
    return errors::Fail(TypeError(*v, key, "string"));
  }
  out.assign(v->get_string().data(), v->get_string().size());
  return errors::Ok();
}

}  // namespace

errors::Result<GoogleUserInfo> DecodeGoogleUserInfo(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  // Malformed input is reported through ec; this overload of parse does not throw for it.
  if (ec) return errors::Fail(errors::Error::New("invalid JSON in user info: " + ec.message()));
  if (!doc.is_object()) {
    return errors::Fail(errors::Error::New("json: cannot unmarshal " + std::string(KindName(doc)) +
                                           " into GoogleUserInfo"));
  }
  const auto& obj = doc.get_object();
  GoogleUserInfo info;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"id", &info.ID},
                            {"email", &info.Email},
                            {"name", &info.Name},
                            {"given_name", &info.GivenName},
                            {"family_name", &info.FamilyName},
                            {"picture", &info.Picture}}) {
    if (auto ok = ReadString(obj, key, *field); !ok) return errors::Fail(ok.error());
  }
  // Handled apart from the loop because it is a bool. The string "true" is refused, not converted.
  if (const boost::json::value* v = obj.if_contains("verified_email"); v && !v->is_null()) {
    if (!v->is_bool()) {
      return errors::Fail(TypeError(*v, "verified_email", "bool"));
    }
    info.VerifiedEmail = v->get_bool();
  }
  return info;
}

}  // namespace brevalo::view
