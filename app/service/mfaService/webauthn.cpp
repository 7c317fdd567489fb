// WebAuthn ceremonies checked with libfido2 and libcbor; clientDataJSON read with Boost.JSON.
#include "app/service/mfaService/webauthn.hpp"

#include <cbor.h>
#include <fido.h>
#include <fido/es256.h>
#include <fido/rs256.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>

#include "lib/crypto/crypto.hpp"

namespace brevalo::service::mfaService {
namespace {

namespace json = boost::json;

// Checks what a browser returns when a passkey is created or used. Each ceremony has two stages: a
// parse function decodes the JSON and reports the challenge it names, then a verify function
// compares everything with values its caller supplies. Verification looks at the client data and
// authenticator data here first, then loads the same bytes into a libfido2 handle for the
// signature work. Registration yields the public key and counter that a later assertion is checked
// against. Nothing is stored here, so the caller keeps the credential and the new counter.
constexpr std::uint8_t kFlagUp = 0x01;
constexpr std::uint8_t kFlagUv = 0x04;
// A flags byte of 0x45 (0x40 + 0x04 + 0x01) has all three bits set: credential data attached, user
// verified, user present.
constexpr std::uint8_t kFlagAt = 0x40;
// rpIdHash (32) ‖ flags (1) ‖ signCount (4)
constexpr std::size_t kAuthDataMin = 37;
// The largest fields a browser sends are RSA signatures and attestation objects with a
// certificate: a few kilobytes. Anything far larger is refused before decoding.
constexpr std::size_t kMaxField = 16 * 1024;

// One prefix for the refusals, so that a log line shows which part turned the request down.
errors::Error Refused(std::string_view why) {
  return errors::Error::New("webauthn: " + std::string(why));
}

// Must run before the first libfido2 handle is made. The once flag lets both verify functions call
// it from several threads, and the argument 0 leaves the library's debug output off.
void InitFido() {
  static std::once_flag once;
  std::call_once(once, [] { fido_init(0); });
}

// libfido2 frees through the address of a pointer and sets that pointer to null; here that is the
// deleter's own copy, so unique_ptr is not disturbed.
struct CredFree {
  void operator()(fido_cred_t* c) const { fido_cred_free(&c); }
};
struct AssertFree {
  void operator()(fido_assert_t* a) const { fido_assert_free(&a); }
};
// Drops one reference. For a root item that is the last one, and its keys and values go with it.
struct CborFree {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborItem = std::unique_ptr<cbor_item_t, CborFree>;

// No copy is made: the pointer is good only as long as the bytes behind s.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::optional<std::string> StringField(const json::object& obj, std::string_view key) {
  // A missing member and one of another type give the same empty result, so callers need a single
  // test for both.
  const auto* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<std::string> B64Field(const json::object& obj, std::string_view key) {
  auto text = StringField(obj, key);
  // The limit applies to the encoded text, before any decoding: 32,768 characters pass, which is
  // at most 24,576 bytes.
  if (!text || text->size() > kMaxField * 2) return std::nullopt;
  return crypto::Base64UrlDecode(*text);
}

// The credential's outer object and its "response" member; id and rawId must agree.
struct Outer {
  json::object response;
  std::string raw_id;
};

// Shared first step of both parse functions. It checks only the shape of the credential; nothing
// it returns has been verified yet.
errors::Result<Outer> ParseOuter(std::string_view credential_json) {
  boost::system::error_code ec;
  json::value v = json::parse(credential_json, ec);
  if (ec || !v.is_object()) return errors::Fail(Refused("the credential is not a JSON object"));
  const auto& obj = v.as_object();
  // An empty optional is unequal to any string, so a missing type is refused here too.
  if (StringField(obj, "type") != "public-key")
    return errors::Fail(Refused("type is not public-key"));
  auto id = B64Field(obj, "id");
  auto raw_id = B64Field(obj, "rawId");
  // The comparison is on decoded bytes, and an empty id is refused so that it can't reach a
  // credential comparison later.
  if (!id || !raw_id || id->empty() || *id != *raw_id)
    return errors::Fail(Refused("id and rawId are missing or differ"));
  const auto* response = obj.if_contains("response");
  if (response == nullptr || !response->is_object())
    return errors::Fail(Refused("response is missing"));
  // The response object is copied because v, which owns the parsed tree, ends with this function.
  return Outer{response->as_object(), std::move(*raw_id)};
}

// The challenge named by clientDataJSON, decoded; the rest of it is checked by CheckClientData.
errors::Result<std::string> ClientDataChallenge(std::string_view client_data_json) {
  boost::system::error_code ec;
  json::value v = json::parse(client_data_json, ec);
  if (ec || !v.is_object()) return errors::Fail(Refused("clientDataJSON is not a JSON object"));
  auto text = StringField(v.as_object(), "challenge");
  if (!text) return errors::Fail(Refused("clientDataJSON has no challenge"));
  // The result is only what the sender claims. The verify functions take the expected challenge as
  // a separate argument and compare it again.
  auto raw = crypto::Base64UrlDecode(*text);
  if (!raw) return errors::Fail(Refused("the challenge is not base64url"));
  return *raw;
}

// Ties the signed client data to this ceremony. The type keeps an answer made for
// "webauthn.create" from being used as a "webauthn.get" answer, and the other way round.
errors::Status CheckClientData(const RelyingParty& rp, std::string_view challenge,
                               std::string_view client_data_json, std::string_view type) {
  boost::system::error_code ec;
  json::value v = json::parse(client_data_json, ec);
  if (ec || !v.is_object()) return errors::Fail(Refused("clientDataJSON is not a JSON object"));
  const auto& cd = v.as_object();
  if (StringField(cd, "type") != type) return errors::Fail(Refused("wrong ceremony type"));
  auto sent = StringField(cd, "challenge");
  auto raw = sent ? crypto::Base64UrlDecode(*sent) : std::nullopt;
  // An empty expected challenge is refused outright; otherwise an empty one from the sender would
  // equal it.
  if (!raw || challenge.empty() || !crypto::ConstantTimeEqual(*raw, challenge))
    return errors::Fail(Refused("wrong challenge"));
  auto origin = StringField(cd, "origin");
  bool known = false;
  // Origins match as whole strings, so another scheme or port is another origin. With an empty
  // list, or no origin in the data, known stays false and the ceremony is refused.
  for (const auto& o : rp.origins) known = known || (origin && *origin == o);
  if (!known) return errors::Fail(Refused("wrong origin"));
  // The member is optional: absent or false passes, while true or a value that is not a boolean is
  // refused.
  if (const auto* cross = cd.if_contains("crossOrigin"); cross != nullptr) {
    if (!cross->is_bool() || cross->as_bool())
      return errors::Fail(Refused("a cross-origin ceremony"));
  }
  return errors::Ok();
}

// rpIdHash, user presence and (when asked) user verification of authData.
errors::Status CheckAuthData(const RelyingParty& rp, std::string_view auth_data, bool require_uv) {
  // This length check must stay first: the flags at byte 32 and the counter at bytes 33 to 36 are
  // read by index here and in later steps without another test.
  if (auth_data.size() < kAuthDataMin) return errors::Fail(Refused("authData is too short"));
  // Both sides are compared as hex text, so HexEncode and Sha256Hex have to use the same letter
  // case.
  if (crypto::HexEncode(auth_data.substr(0, 32)) != crypto::Sha256Hex(rp.id))
    return errors::Fail(Refused("wrong relying party id"));
  const auto flags = static_cast<std::uint8_t>(auth_data[32]);
  // Presence is required in every ceremony; verification only when the caller asks for it.
  if ((flags & kFlagUp) == 0) return errors::Fail(Refused("user presence missing"));
  if (require_uv && (flags & kFlagUv) == 0)
    return errors::Fail(Refused("user verification missing"));
  return errors::Ok();
}

// Reads the counter as a big-endian number: bytes 00 00 01 02 give 258. The caller must have
// passed the data through CheckAuthData, which ensures the 37 bytes.
std::uint32_t SignCount(std::string_view auth_data) {
  std::uint32_t n = 0;
  for (std::size_t i = 33; i < 37; ++i) n = n << 8 | static_cast<unsigned char>(auth_data[i]);
  return n;
}

// The pieces of an attestation object: {"fmt": text, "attStmt": map, "authData": bytes}.
struct Attestation {
  std::string fmt;
  std::string att_stmt_cbor;  // the statement map, re-encoded for libfido2
  // Decides which key VerifyRegistration checks a packed statement with.
  bool has_x5c = false;
  std::string auth_data;
};

std::string CborText(const cbor_item_t* item) {
  // libcbor text has no terminating zero, so the length is passed along. The item must be a
  // definite string, which callers test first.
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)),
                     cbor_string_length(item));
}

// Splits the attestation object into copies that outlive the CBOR tree. Only the structure is
// judged here; the contents are left to VerifyRegistration.
errors::Result<Attestation> ReadAttestation(std::string_view object) {
  cbor_load_result res{};
  CborItem root(cbor_load(Bytes(object), object.size(), &res));
  // The read count must equal the input size, so bytes trailing the map are refused rather than
  // ignored.
  if (!root || res.error.code != CBOR_ERR_NONE || res.read != object.size() ||
      !cbor_isa_map(root.get()) || !cbor_map_is_definite(root.get()))
    return errors::Fail(Refused("the attestation object is not a CBOR map"));
  Attestation out;
  bool have_stmt = false;
  const auto* pairs = cbor_map_handle(root.get());
  for (std::size_t i = 0; i < cbor_map_size(root.get()); ++i) {
    // Key and value are borrowed from root and must not be released here.
    const cbor_item_t* key = pairs[i].key;
    const cbor_item_t* value = pairs[i].value;
    // Unknown keys and keys that are not text are passed over. A known key with a value of the
    // wrong type is passed over as well, and the test after the loop then finds it missing.
    if (!cbor_isa_string(key) || !cbor_string_is_definite(key)) continue;
    const std::string name = CborText(key);
    if (name == "fmt" && cbor_isa_string(value) && cbor_string_is_definite(value)) {
      out.fmt = CborText(value);
    } else if (name == "authData" && cbor_isa_bytestring(value) &&
               cbor_bytestring_is_definite(value)) {
      out.auth_data.assign(reinterpret_cast<const char*>(cbor_bytestring_handle(value)),
                           cbor_bytestring_length(value));
    } else if (name == "attStmt" && cbor_isa_map(value) && cbor_map_is_definite(value)) {
      unsigned char* buf = nullptr;
      std::size_t buf_size = 0;
      // libfido2 takes the statement as CBOR of its own, so the map is serialized again instead of
      // being cut out of the input.
      const std::size_t len = cbor_serialize_alloc(value, &buf, &buf_size);
      if (len == 0) return errors::Fail(Refused("attStmt does not re-encode"));
      out.att_stmt_cbor.assign(reinterpret_cast<const char*>(buf), len);
      // The buffer was allocated by libcbor and belongs to this function, so it is released once
      // its bytes are copied.
      std::free(buf);
      // Records that the map was there, even if empty, as it is for the format "none".
      have_stmt = true;
      const auto* stmt = cbor_map_handle(value);
      for (std::size_t j = 0; j < cbor_map_size(value); ++j) {
        if (cbor_isa_string(stmt[j].key) && cbor_string_is_definite(stmt[j].key) &&
            CborText(stmt[j].key) == "x5c")
          out.has_x5c = true;
      }
    }
  }
  if (out.fmt.empty() || out.auth_data.empty() || !have_stmt)
    return errors::Fail(Refused("the attestation object lacks fmt, attStmt or authData"));
  return out;
}

// The credential id and COSE algorithm of authData's attested credential data.
struct AttestedCredential {
  std::string id;
  int alg = 0;
};

// Call only after CheckAuthData: the flags byte is read before this function's own length test.
errors::Result<AttestedCredential> ReadAttestedCredential(std::string_view auth_data) {
  // rpIdHash 32 ‖ flags 1 ‖ signCount 4 ‖ AAGUID 16 ‖ idLength 2 ‖ id ‖ COSE key
  const auto flags = static_cast<std::uint8_t>(auth_data[32]);
  // 55 is where the id starts: 32 + 1 + 4 + 16 + 2.
  if ((flags & kFlagAt) == 0 || auth_data.size() < 55)
    return errors::Fail(Refused("authData carries no credential"));
  // The length is big-endian: bytes 01 00 mean an id of 256 bytes.
  const std::size_t id_len =
      static_cast<unsigned char>(auth_data[53]) << 8 | static_cast<unsigned char>(auth_data[54]);
  // The extra 1 demands at least one byte of key after the id, so an id of 16 bytes needs 72 in
  // all. The test also keeps both substr calls below within the data.
  if (id_len == 0 || id_len > 1023 || auth_data.size() < 55 + id_len + 1)
    return errors::Fail(Refused("bad credential id length"));
  AttestedCredential out{std::string(auth_data.substr(55, id_len)), 0};
  const auto key = auth_data.substr(55 + id_len);
  cbor_load_result res{};
  // cbor_load reads the first item and says how far it got: the COSE key, extensions after it.
  CborItem cose(cbor_load(Bytes(key), key.size(), &res));
  if (!cose || res.error.code != CBOR_ERR_NONE || !cbor_isa_map(cose.get()) ||
      !cbor_map_is_definite(cose.get()))
    return errors::Fail(Refused("the credential public key is not a COSE map"));
  const auto* pairs = cbor_map_handle(cose.get());
  for (std::size_t i = 0; i < cbor_map_size(cose.get()); ++i) {
    const cbor_item_t* k = pairs[i].key;
    const cbor_item_t* v = pairs[i].value;
    // Label 3 of a COSE key is its algorithm. CBOR stores a negative number n as -1 - n, so ES256
    // (-7) arrives as 6 and RS256 (-257) as 256.
    if (cbor_isa_uint(k) && cbor_get_int(k) == 3) {
      if (cbor_isa_negint(v)) out.alg = -1 - static_cast<int>(cbor_get_int(v));
    }
  }
  // A key without a negative algorithm leaves alg at 0, which is refused here as well.
  if (out.alg != kCoseEs256 && out.alg != kCoseRs256)
    return errors::Fail(Refused("an algorithm other than ES256 or RS256"));
  return out;
}

}  // namespace

errors::Result<Registration> ParseRegistration(std::string_view credential_json) {
  auto outer = ParseOuter(credential_json);
  if (!outer) return errors::Fail(outer.error());
  auto cdj = B64Field(outer->response, "clientDataJSON");
  auto att = B64Field(outer->response, "attestationObject");
  if (!cdj || !att || cdj->empty() || att->empty())
    return errors::Fail(Refused("clientDataJSON or attestationObject missing"));
  // Read before the return statement moves the client data out of cdj.
  auto challenge = ClientDataChallenge(*cdj);
  if (!challenge) return errors::Fail(challenge.error());
  return Registration{std::move(outer->raw_id), std::move(*cdj), std::move(*att),
                      std::move(*challenge)};
}

errors::Result<Assertion> ParseAssertion(std::string_view credential_json) {
  auto outer = ParseOuter(credential_json);
  if (!outer) return errors::Fail(outer.error());
  auto cdj = B64Field(outer->response, "clientDataJSON");
  auto ad = B64Field(outer->response, "authenticatorData");
  auto sig = B64Field(outer->response, "signature");
  if (!cdj || !ad || !sig || cdj->empty() || ad->empty() || sig->empty())
    return errors::Fail(Refused("clientDataJSON, authenticatorData or signature missing"));
  std::optional<std::string> handle;
  // A userHandle that is absent or null counts as not sent. One that is present but can't be
  // decoded is an error, so that it doesn't pass for absent and skip the comparison in
  // VerifyAssertion.
  if (const auto* h = outer->response.if_contains("userHandle"); h != nullptr && !h->is_null()) {
    handle = B64Field(outer->response, "userHandle");
    if (!handle) return errors::Fail(Refused("userHandle is not base64url"));
  }
  auto challenge = ClientDataChallenge(*cdj);
  if (!challenge) return errors::Fail(challenge.error());
  return Assertion{std::move(outer->raw_id), std::move(*cdj),   std::move(*ad),
                   std::move(*sig),          std::move(handle), std::move(*challenge)};
}

// The order matters: CheckAuthData guards the byte offsets that ReadAttestedCredential and
// SignCount rely on, and the algorithm found in the key is needed to set up libfido2.
errors::Result<NewCredential> VerifyRegistration(const RelyingParty& rp, std::string_view challenge,
                                                 const Registration& reg, bool require_uv) {
  if (auto ok = CheckClientData(rp, challenge, reg.client_data_json, "webauthn.create"); !ok)
    return errors::Fail(ok.error());
  auto att = ReadAttestation(reg.attestation_object);
  if (!att) return errors::Fail(att.error());
  if (auto ok = CheckAuthData(rp, att->auth_data, require_uv); !ok) return errors::Fail(ok.error());
  auto attested = ReadAttestedCredential(att->auth_data);
  if (!attested) return errors::Fail(attested.error());
  // The outer id is plain JSON, so it has to match the one inside the authenticator data, which is
  // the one kept.
  if (attested->id != reg.credential_id)
    return errors::Fail(Refused("the credential id differs from authData's"));
  if (att->fmt != "none" && att->fmt != "packed")
    return errors::Fail(Refused("an attestation format other than none or packed"));

  InitFido();
  // The handle needs its own copy of data already checked above, because libfido2 verifies the
  // signature over what it was given.
  std::unique_ptr<fido_cred_t, CredFree> cred(fido_cred_new());
  if (!cred) return errors::Fail(Refused("out of memory"));
  // The type first: libfido2 checks the COSE key's algorithm against it while reading authData.
  if (fido_cred_set_type(cred.get(), attested->alg) != FIDO_OK ||
      fido_cred_set_rp(cred.get(), rp.id.c_str(), nullptr) != FIDO_OK ||
      fido_cred_set_clientdata(cred.get(), Bytes(reg.client_data_json),
                               reg.client_data_json.size()) != FIDO_OK ||
      fido_cred_set_authdata_raw(cred.get(), Bytes(att->auth_data), att->auth_data.size()) !=
          FIDO_OK ||
      (require_uv && fido_cred_set_uv(cred.get(), FIDO_OPT_TRUE) != FIDO_OK) ||
      fido_cred_set_fmt(cred.get(), att->fmt.c_str()) != FIDO_OK)
    return errors::Fail(Refused("libfido2 refused the credential data"));
  // The format "none" carries no signature, so for it the work ends with libfido2 accepting the
  // data.
  if (att->fmt == "packed") {
    if (fido_cred_set_attstmt(cred.get(), Bytes(att->att_stmt_cbor), att->att_stmt_cbor.size()) !=
        FIDO_OK)
      return errors::Fail(Refused("libfido2 refused the attestation statement"));
    // With x5c the statement is signed by the certificate's key; without, by the new key itself.
    const int rc = att->has_x5c ? fido_cred_verify(cred.get()) : fido_cred_verify_self(cred.get());
    if (rc != FIDO_OK) return errors::Fail(Refused("the attestation signature does not verify"));
  }
  NewCredential out;
  out.id = attested->id;
  out.alg = fido_cred_type(cred.get());
  // The key is kept in libfido2's own layout, the one VerifyAssertion loads again with
  // es256_pk_from_ptr or rs256_pk_from_ptr.
  out.public_key.assign(reinterpret_cast<const char*>(fido_cred_pubkey_ptr(cred.get())),
                        fido_cred_pubkey_len(cred.get()));
  // The starting value for the counter comparison in VerifyAssertion.
  out.sign_count = SignCount(att->auth_data);
  out.user_verified = (static_cast<std::uint8_t>(att->auth_data[32]) & kFlagUv) != 0;
  out.fmt = att->fmt;
  if (out.public_key.empty() || out.alg != attested->alg)
    return errors::Fail(Refused("no public key in the credential"));
  return out;
}

// A fixed error of its own, so that a caller can tell this case from the other refusals. It is
// returned only after the signature has verified.
const errors::Error& ErrSignCountWentBack() {
  static const errors::Error err = errors::Error::New("webauthn: the signature counter went back");
  return err;
}

errors::Result<AssertionResult> VerifyAssertion(const RelyingParty& rp, std::string_view challenge,
                                                const Assertion& assertion,
                                                const StoredCredential& stored, bool require_uv) {
  // An empty stored id is refused before the comparison, so a blank record matches nothing.
  if (stored.id.empty() || !crypto::ConstantTimeEqual(assertion.credential_id, stored.id))
    return errors::Fail(Refused("another credential"));
  // The handle is optional in an assertion; when it was sent, it must be the one stored with the
  // credential.
  if (assertion.user_handle &&
      !crypto::ConstantTimeEqual(*assertion.user_handle, stored.user_handle))
    return errors::Fail(Refused("the user handle differs"));
  if (auto ok = CheckClientData(rp, challenge, assertion.client_data_json, "webauthn.get"); !ok)
    return errors::Fail(ok.error());
  if (auto ok = CheckAuthData(rp, assertion.authenticator_data, require_uv); !ok)
    return errors::Fail(ok.error());

  InitFido();
  std::unique_ptr<fido_assert_t, AssertFree> a(fido_assert_new());
  if (!a) return errors::Fail(Refused("out of memory"));
  // The count first: the indexed setters fail until it is set.
  if (fido_assert_set_count(a.get(), 1) != FIDO_OK ||
      fido_assert_set_rp(a.get(), rp.id.c_str()) != FIDO_OK ||
      fido_assert_set_clientdata(a.get(), Bytes(assertion.client_data_json),
                                 assertion.client_data_json.size()) != FIDO_OK ||
      fido_assert_set_authdata_raw(a.get(), 0, Bytes(assertion.authenticator_data),
                                   assertion.authenticator_data.size()) != FIDO_OK ||
      fido_assert_set_sig(a.get(), 0, Bytes(assertion.signature), assertion.signature.size()) !=
          FIDO_OK ||
      fido_assert_set_up(a.get(), FIDO_OPT_TRUE) != FIDO_OK ||
      (require_uv && fido_assert_set_uv(a.get(), FIDO_OPT_TRUE) != FIDO_OK))
    return errors::Fail(Refused("libfido2 refused the assertion data"));
  // Starts as a failure, so an unknown algorithm or a key that doesn't load ends in the refusal
  // below without a branch of its own.
  int rc = FIDO_ERR_INVALID_ARGUMENT;
  if (stored.alg == kCoseEs256) {
    es256_pk_t* pk = es256_pk_new();
    if (pk != nullptr &&
        es256_pk_from_ptr(pk, stored.public_key.data(), stored.public_key.size()) == FIDO_OK)
      rc = fido_assert_verify(a.get(), 0, COSE_ES256, pk);
    // Freeing a null key does nothing, so the failed allocation needs no separate path.
    es256_pk_free(&pk);
  } else if (stored.alg == kCoseRs256) {
    rs256_pk_t* pk = rs256_pk_new();
    if (pk != nullptr &&
        rs256_pk_from_ptr(pk, stored.public_key.data(), stored.public_key.size()) == FIDO_OK)
      rc = fido_assert_verify(a.get(), 0, COSE_RS256, pk);
    rs256_pk_free(&pk);
  }
  if (rc != FIDO_OK) return errors::Fail(Refused("the signature does not verify"));

  // The counter is judged last, when the signature has shown that these bytes come from the key.
  // With 7 stored, 8 passes while 7 and 0 are refused; 0 after a stored 0 passes.
  const std::uint32_t count = SignCount(assertion.authenticator_data);
  // Authenticators without a counter send 0 every time; otherwise it must move forward.
  if ((count != 0 || stored.sign_count != 0) && count <= stored.sign_count)
    return errors::Fail(ErrSignCountWentBack());
  // The caller has to store this count, or the next assertion is compared with an old value.
  return AssertionResult{
      count, (static_cast<std::uint8_t>(assertion.authenticator_data[32]) & kFlagUv) != 0};
}

}  // namespace brevalo::service::mfaService
