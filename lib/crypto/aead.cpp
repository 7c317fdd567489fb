// AES-256-GCM through OpenSSL's EVP interface.
#include "lib/crypto/aead.hpp"

#include <openssl/evp.h>

#include <memory>

#include "lib/crypto/crypto.hpp"

namespace crypto {
namespace {

// Lets the unique_ptr below free the context on each return path, so the early error returns need
// no cleanup of their own.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Only a cast for OpenSSL's unsigned parameters: nothing is copied, so the viewed bytes must
// outlive the call that reads them.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

errors::Error Failure(std::string_view what) {
  return errors::Error::New("crypto/aes-gcm: " + std::string(what));
}

}  // namespace

// Builds the whole box in one buffer, with OpenSSL writing ciphertext and tag straight behind the
// nonce. A 5-byte plaintext gives 12 + 5 + 16 = 33 bytes.
errors::Result<std::string> SealAesGcm(std::string_view key, std::string_view plaintext,
                                       std::string_view aad) {
  if (key.size() != kAesGcmKeySize) return errors::Fail(Failure("the key must be 32 bytes"));
  // Drawn anew for each box, because GCM loses both secrecy and authenticity when a nonce repeats
  // under one key.
  auto nonce = RandomBytes(kAesGcmNonceSize);
  if (!nonce) return errors::Fail(nonce.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return errors::Fail(Failure("no cipher context"));
  std::string out = *nonce;
  out.resize(kAesGcmNonceSize + plaintext.size() + kAesGcmTagSize);
  // Taken after the resize, which may move the buffer.
  auto* body = reinterpret_cast<unsigned char*>(out.data() + kAesGcmNonceSize);
  int len = 0;
  int total = 0;
  // A null output pointer marks the input as aad, which has to go in before any plaintext.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(*nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1)
    return errors::Fail(Failure("encryption failed"));
  // Each update overwrites len, so here it holds the plaintext's count and not the aad's.
  total = len;
  // GCM adds no bytes here, but this step completes the tag, which can't be read before it.
  if (EVP_EncryptFinal_ex(ctx.get(), body + total, &len) != 1)
    return errors::Fail(Failure("encryption failed"));
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          body + total) != 1)
    return errors::Fail(Failure("no tag"));
  return out;
}

errors::Result<std::string> OpenAesGcm(std::string_view key, std::string_view box,
                                       std::string_view aad) {
  if (key.size() != kAesGcmKeySize) return errors::Fail(Failure("the key must be 32 bytes"));
  // Keeps the subtractions below from wrapping around. A box of exactly 28 bytes passes and holds
  // an empty plaintext.
  if (box.size() < kAesGcmNonceSize + kAesGcmTagSize)
    return errors::Fail(Failure("the box is too short"));
  const auto nonce = box.substr(0, kAesGcmNonceSize);
  const auto sealed = box.substr(kAesGcmNonceSize, box.size() - kAesGcmNonceSize - kAesGcmTagSize);
  // A copy, since the ctrl call takes a non-const pointer.
  std::string tag(box.substr(box.size() - kAesGcmTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return errors::Fail(Failure("no cipher context"));
  std::string out(sealed.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // Mirrors the order of sealing, then hands over the expected tag, which must be set before the
  // final step compares it.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, Bytes(sealed), static_cast<int>(sealed.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize),
                          tag.data()) != 1)
    return errors::Fail(Failure("decryption failed"));
  // The bytes in out are already decrypted but not yet authenticated, so they must not leave this
  // function before the next check passes.
  int total = len;
  // The tag is checked here: a wrong key, aad or any changed byte fails at this step.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + total, &len) != 1)
    return errors::Fail(Failure("the box does not open under this key"));
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace crypto
