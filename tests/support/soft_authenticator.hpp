/*
 * Builds the browser side of a passkey ceremony from one key pair and one random credential id, so
 * that a test can feed a verifier with good or deliberately bad input. A registration goes
 * ClientData, AuthData with attested set, AttestationObject, RegistrationJson; an assertion goes
 * ClientData, AuthData, Sign, AssertionJson. The pieces pass between these calls as raw byte
 * strings owned by the test, which may change them at each stage; base64url is applied only while
 * JSON is written. The object's own state is fixed in the constructor, so the signature counter
 * and the flags come from the caller each time.
 */
#pragma once
// A software passkey authenticator for tests: one ES256 credential (a P-256 key from OpenSSL),
// client data, authenticator data, attestation objects (libcbor) and assertions laid out as a
// browser sends them (credential.toJSON()), with every field that a test may want wrong.
#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/crypto/crypto.hpp"

namespace softauth {

// Turns two hex digits into one byte, so "0aff" gives the bytes 0x0a 0xff. An odd last digit is
// dropped, and std::stoi throws when a pair does not start with a hex digit.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
// The raw 32-byte digest, which authenticator data and signatures need, not its 64 hex digits.
inline std::string Sha256(std::string_view s) { return Unhex(crypto::Sha256Hex(s)); }
inline std::string B64(std::string_view s) { return crypto::Base64UrlEncode(s); }

// Encodes the item and consumes it: the caller's reference is released here, and with it the whole
// tree below, so the item must not be used afterwards. The length comes from the return value, as
// the encoding may hold NUL bytes.
inline std::string Serialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  std::size_t size = 0;
  const std::size_t len = cbor_serialize_alloc(item, &buf, &size);
  std::string out(reinterpret_cast<char*>(buf), len);
  std::free(buf);
  cbor_decref(&item);
  return out;
}

// cbor_map_add takes its own reference to key and value. cbor_move gives up the one held since
// they were built, without freeing, so the map ends up as sole owner and one cbor_decref on the
// root frees everything. The pair must therefore go straight into a map.
inline cbor_pair Pair(cbor_item_t* k, cbor_item_t* v) { return {cbor_move(k), cbor_move(v)}; }

// libcbor copies the bytes, so s may be a view of a local string that ends before the item does.
inline cbor_item_t* Bytes(std::string_view s) {
  return cbor_build_bytestring(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// One platform authenticator with one ES256 credential (RS256 when asked).
class Authenticator {
 public:
  // rsa: an RS256 credential (2048-bit key) instead of ES256.
  explicit Authenticator(std::string rp_id, std::string origin, bool rsa = false)
      : rp_id_(std::move(rp_id)), origin_(std::move(origin)), rsa_(rsa) {
    key_.reset(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    id_ = crypto::RandomBytes(16).value();
  }
  const std::string& Id() const { return id_; }

  // challenge is the raw value and is encoded here; type and origin go in unescaped and must be
  // valid inside a JSON string. Keep the returned string: the signature covers its hash, so the
  // same bytes have to go into the JSON.
  std::string ClientData(std::string_view type, std::string_view challenge,
                         std::string_view origin = {}) const {
    // An empty origin stands for the authenticator's own; a test passes another one to act as a
    // foreign site.
    if (origin.empty()) origin = origin_;
    // A key the browser may add: the verifier must parse, never compare to a template.
    return std::string("{\"type\":\"") + std::string(type) + "\",\"challenge\":\"" +
           B64(challenge) + "\",\"origin\":\"" + std::string(origin) +
           "\",\"crossOrigin\":false,\"other_keys_can_be_added_here\":1}";
  }

  // Lays out the RP id hash (32 bytes), flags (1) and counter (4), 37 bytes in all, then the
  // attested credential data when asked for. The other flags are taken as given, so a test can
  // leave out user presence (0x01) or user verification (0x04).
  std::string AuthData(std::uint8_t flags, std::uint32_t count, bool attested,
                       std::string_view rp_id = {}) const {
    if (rp_id.empty()) rp_id = rp_id_;
    std::string ad = Sha256(rp_id);
    // 0x40 says that attested credential data follows. It is added with the data, but a caller may
    // also set it in flags without attested, to announce data that is not there.
    ad.push_back(static_cast<char>(flags | (attested ? 0x40 : 0)));
    // Big-endian: a count of 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) ad.push_back(static_cast<char>(count >> shift));
    if (!attested) return ad;
    ad += std::string(16, '\x01');  // AAGUID
    // The id's length in two bytes, high byte first: 00 10 for the 16-byte id. A parser needs it
    // to find where the key starts.
    ad.push_back(static_cast<char>(id_.size() >> 8));
    ad.push_back(static_cast<char>(id_.size() & 0xff));
    ad += id_;
    return ad + CoseKey();
  }

  // Signs data with SHA-256 and the credential's key. For an assertion, data is the authenticator
  // data followed by the hash of the client data, the same layout that AttestationObject signs.
  std::string Sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    std::size_t len = 0;
    // With no output buffer this call only reports the largest possible signature size.
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // A DER ECDSA signature varies in length with its two integers, so the second call may write
    // fewer bytes than reserved; without the cut, stray zero bytes would follow it.
    sig.resize(len);
    return sig;  // ASN.1 DER, as WebAuthn sends ES256 signatures
  }

  // attestation "none", or "packed" self-attestation (signed by the credential's own key).
  std::string AttestationObject(std::string_view auth_data, std::string_view cdj,
                                bool packed) const {
    // A definite map takes no more pairs than its declared size, so these numbers must change
    // along with the cbor_map_add calls below.
    cbor_item_t* stmt = cbor_new_definite_map(packed ? 2 : 0);
    if (packed) {
      cbor_map_add(stmt, Pair(cbor_build_string("alg"), Alg()));
      // The signature covers auth_data exactly as passed in, so a test that alters it beforehand
      // still gets a matching signature, and one that alters it afterwards does not.
      const std::string sig = Sign(std::string(auth_data) + Sha256(cdj));
      cbor_map_add(stmt, Pair(cbor_build_string("sig"), Bytes(sig)));
    }
    cbor_item_t* root = cbor_new_definite_map(3);
    cbor_map_add(root,
                 Pair(cbor_build_string("fmt"), cbor_build_string(packed ? "packed" : "none")));
    cbor_map_add(root, Pair(cbor_build_string("attStmt"), stmt));
    cbor_map_add(root, Pair(cbor_build_string("authData"), Bytes(auth_data)));
    return Serialize(root);
  }

  // Takes raw bytes and encodes them. cdj must be the string given to AttestationObject if a
  // packed signature is to match.
  std::string RegistrationJson(std::string_view cdj, std::string_view att) const {
    return "{\"id\":\"" + B64(id_) + "\",\"rawId\":\"" + B64(id_) +
           "\",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":\"" + B64(cdj) +
           "\",\"attestationObject\":\"" + B64(att) + "\",\"transports\":[\"internal\"]}," +
           "\"clientExtensionResults\":{},\"authenticatorAttachment\":\"platform\"}";
  }

  std::string AssertionJson(std::string_view cdj, std::string_view ad, std::string_view sig,
                            std::string_view user_handle) const {
    return "{\"id\":\"" + B64(id_) + "\",\"rawId\":\"" + B64(id_) +
           "\",\"type\":\"public-key\",\"response\":{\"clientDataJSON\":\"" + B64(cdj) +
           "\",\"authenticatorData\":\"" + B64(ad) + "\",\"signature\":\"" + B64(sig) +
           "\",\"userHandle\":\"" + B64(user_handle) + "\"},\"clientExtensionResults\":{}}";
  }

 private:
  // -7 is CBOR negative integer 6, -257 is 256.
  cbor_item_t* Alg() const { return rsa_ ? cbor_build_negint16(256) : cbor_build_negint8(6); }

  // The public key as a COSE map, the last part of the attested data. Labels below zero are
  // written as CBOR negative integers, where n stands for -1 - n: negint8(0) is label -1,
  // negint8(1) is -2 and negint8(2) is -3.
  std::string CoseKey() const {
    if (rsa_) {
      BIGNUM* n = nullptr;
      BIGNUM* e = nullptr;
      // Given a null pointer, OpenSSL allocates the BIGNUM, and the caller has to free it.
      EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e);
      // Minimal big-endian lengths without leading zeros: 256 bytes for a 2048-bit modulus.
      std::string nb(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
      std::string eb(static_cast<std::size_t>(BN_num_bytes(e)), '\0');
      BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
      BN_bn2bin(e, reinterpret_cast<unsigned char*>(eb.data()));
      BN_free(n);
      BN_free(e);
      cbor_item_t* map = cbor_new_definite_map(4);
      cbor_map_add(map, Pair(cbor_build_uint8(1), cbor_build_uint8(3)));  // kty RSA
      cbor_map_add(map, Pair(cbor_build_uint8(3), Alg()));
      cbor_map_add(map, Pair(cbor_build_negint8(0), Bytes(nb)));  // n
      cbor_map_add(map, Pair(cbor_build_negint8(1), Bytes(eb)));  // e
      return Serialize(map);
    }
    unsigned char x[32], y[32];
    BIGNUM* bx = nullptr;
    BIGNUM* by = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &bx);
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &by);
    // Padded to the fixed 32 bytes that COSE requires for P-256. A coordinate whose top byte is
    // zero would come out shorter from BN_bn2bin, which happens for about one key in 256.
    BN_bn2binpad(bx, x, 32);
    BN_bn2binpad(by, y, 32);
    BN_free(bx);
    BN_free(by);
    cbor_item_t* map = cbor_new_definite_map(5);
    cbor_map_add(map, Pair(cbor_build_uint8(1), cbor_build_uint8(2)));  // kty EC2
    cbor_map_add(map, Pair(cbor_build_uint8(3), Alg()));
    cbor_map_add(map, Pair(cbor_build_negint8(0), cbor_build_uint8(1)));  // crv P-256
    cbor_map_add(map, Pair(cbor_build_negint8(1), cbor_build_bytestring(x, 32)));
    cbor_map_add(map, Pair(cbor_build_negint8(2), cbor_build_bytestring(y, 32)));
    return Serialize(map);
  }

  std::string rp_id_, origin_;
  bool rsa_ = false;
  // The deleter is part of the type and is set here, so the constructor only has to reset the
  // pointer.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string id_;
};

}  // namespace softauth
