// Password hashing (bcrypt through libxcrypt) and the password rule (PCRE2).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <crypt.h>
#include <pcre2.h>

#include <memory>

#include "app/service/authService/auth.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/fiber/fiber.hpp"

namespace brevalo::service::authService {

namespace {

// bcrypt reads at most 72 bytes and stops at a NUL; longer or NUL-holding passwords are
// refused rather than silently cut short.
constexpr size_t kBcryptMaxBytes = 72;

bool Hashable(std::string_view password) {
  return password.size() <= kBcryptMaxBytes && password.find('\0') == std::string_view::npos;
}

bool IsBcrypt(std::string_view hash) {
  return hash.size() == 60 &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

// crypt_r's output, or nothing when it failed (libxcrypt answers failures with "*0"/"*1"); an
// error when the hashing did not run (see fiber::DidNotRun) or threw.
errors::Result<std::optional<std::string>> Crypt(const std::string& password,
                                                 const std::string& setting) {
  // A cost-10 hash takes tens of milliseconds: a fiber hands it to a blocking thread.
  return fiber::Run(fiber::Kind::kHash, [&]() -> std::optional<std::string> {
    auto data = std::make_unique<crypt_data>();  // value-initialised: all zero, as crypt_r needs
    const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
    if (out == nullptr || out[0] == '*') return std::nullopt;
    return std::string(out);
  });
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};

// Compiled once for the process. UTF makes characters code points; UCP makes \d any Unicode
// decimal digit; the line-feed convention keeps "." off "\n" and lets "$" accept one final "\n".
const pcre2_code* PasswordPattern() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    std::unique_ptr<pcre2_compile_context, CompileContextDeleter> ctx(
        pcre2_compile_context_create(nullptr));
    pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, CodeDeleter> c(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPasswordRegex.data()), kPasswordRegex.size(),
                      PCRE2_UTF | PCRE2_UCP, &err, &offset, ctx.get()));
    // JIT is an optimisation; the interpreter matches the same when it is unavailable.
    if (c) (void)pcre2_jit_compile(c.get(), PCRE2_JIT_COMPLETE);
    return c;
  }();
  return code.get();
}

const errors::Error& ErrPasswordRule() {
  static const errors::Error err = errors::Error::New("password does not match the rule");
  return err;
}

}  // namespace

errors::Status ValidatePassword(std::string_view password) {
  const pcre2_code* code = PasswordPattern();
  if (code == nullptr) return errors::Fail(ErrPasswordRule());
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!md) return errors::Fail(ErrPasswordRule());
  // Invalid UTF-8 and resource limits come back as negative codes: no match.
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(password.data()), password.size(),
                             0, 0, md.get(), nullptr);
  if (rc < 0) return errors::Fail(ErrPasswordRule());
  return errors::Ok();
}

errors::Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kBcryptMaxBytes)
    return errors::Fail(errors::Error::New("bcrypt: password length exceeds 72 bytes"));
  if (!Hashable(password))
    return errors::Fail(errors::Error::New("bcrypt: password holds a NUL byte"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random buffer lets libxcrypt draw the salt from the system's random source.
  if (crypt_gensalt_rn("$2a$", kPasswordHashCost, nullptr, 0, setting, sizeof setting) == nullptr)
    return errors::Fail(errors::Error::New("bcrypt: cannot create a salt"));
  auto hash = Crypt(std::string(password), setting);
  if (!hash) return errors::Fail(hash.error());
  if (!*hash || !IsBcrypt(**hash))
    return errors::Fail(errors::Error::New("bcrypt: hashing failed"));
  return **hash;
}

bool IsPasswordHash(std::string_view hash) { return IsBcrypt(hash); }

errors::Status SpendPasswordComparison(std::string_view password) {
  // bcrypt of a random text at kPasswordHashCost; nobody knows a password that matches it.
  static constexpr std::string_view kTimingHash =
      "$2b$10$etXjrdd6v8Nt/1nvThemr.rFN1xMb1xU4gQh4UVui2tt.KVzXvJ1K";
  static_assert(kTimingHash.substr(4, 2) == "10", "the cost of stored hashes");
  auto same = CompareHashAndPassword(kTimingHash, password);
  if (!same) return errors::Fail(same.error());
  return errors::Ok();
}

errors::Result<bool> CompareHashAndPassword(std::string_view hash, std::string_view password) {
  if (!IsBcrypt(hash) || !Hashable(password)) return false;
  const std::string stored(hash);
  auto computed = Crypt(std::string(password), stored);
  if (!computed) return errors::Fail(computed.error());
  return *computed && crypto::ConstantTimeEqual(**computed, stored);
}

}  // namespace brevalo::service::authService
