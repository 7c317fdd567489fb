#pragma once
// Passkey (WebAuthn Level 2) verification: a registration's attestation and a sign-in's
// assertion, checked against the relying party and a server-kept challenge. libfido2 checks
// the signatures and reads the COSE key; libcbor reads the attestation object. The caller
// keeps challenges (single use) and stored credentials.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"

namespace brevalo::service::mfaService {

// COSE algorithm numbers offered at registration.
inline constexpr int kCoseEs256 = -7;
inline constexpr int kCoseRs256 = -257;

struct RelyingParty {
  std::string id;                    // a host name, e.g. "portal.example.com"
  std::vector<std::string> origins;  // exact origins a ceremony may come from
};

// What a verified registration yields, all of it to be stored.
struct NewCredential {
  std::string id;          // raw credential id bytes
  int alg = 0;             // kCoseEs256 or kCoseRs256
  std::string public_key;  // libfido2's form: ES256 x‖y (64 bytes), RS256 n‖e (259 bytes)
  std::uint32_t sign_count = 0;
  bool user_verified = false;
  std::string fmt;  // "none" or "packed"
};

// A credential as stored, for checking an assertion.
struct StoredCredential {
  std::string id;
  std::string user_handle;  // raw bytes given at registration
  int alg = 0;
  std::string public_key;
  std::uint32_t sign_count = 0;
};

// The parts of an AuthenticationResponseJSON, decoded.
struct Assertion {
  std::string credential_id;
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  std::optional<std::string> user_handle;
  std::string challenge;  // raw bytes, taken from clientDataJSON
};

// The parts of a RegistrationResponseJSON, decoded.
struct Registration {
  std::string credential_id;
  std::string client_data_json;
  std::string attestation_object;
  std::string challenge;  // raw bytes, taken from clientDataJSON
};

// Decodes a RegistrationResponseJSON (as credential.toJSON() gives it). Malformed JSON, a
// type other than "public-key", non-base64url fields or an id that differs from rawId: error.
errors::Result<Registration> ParseRegistration(std::string_view credential_json);
// Decodes an AuthenticationResponseJSON likewise.
errors::Result<Assertion> ParseAssertion(std::string_view credential_json);

// Checks a registration made for challenge: clientData (type "webauthn.create", challenge,
// origin, not cross-origin), authData (rpIdHash, user presence, user verification when
// require_uv, attested credential data), the attestation ("none", or "packed" verified with
// its x5c or as self-attestation) and an algorithm of ES256 or RS256.
errors::Result<NewCredential> VerifyRegistration(const RelyingParty& rp, std::string_view challenge,
                                                 const Registration& reg, bool require_uv);

struct AssertionResult {
  std::uint32_t sign_count = 0;
  bool user_verified = false;
};

// The error VerifyAssertion gives for a signature counter that did not move forward (when the
// counters are not both zero): a cloned authenticator or a replay, worth an event.
const errors::Error& ErrSignCountWentBack();

// Checks an assertion for challenge against the stored credential: the credential id,
// clientData (type "webauthn.get", challenge, origin), authData (rpIdHash, user presence, user
// verification when require_uv), the user handle when sent, the signature over
// authenticatorData ‖ SHA-256(clientDataJSON), and the signature counter.
errors::Result<AssertionResult> VerifyAssertion(const RelyingParty& rp, std::string_view challenge,
                                                const Assertion& assertion,
                                                const StoredCredential& stored, bool require_uv);

}  // namespace brevalo::service::mfaService
