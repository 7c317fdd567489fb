#pragma once
// Records of the account side: the customer account and the issued refresh tokens, with their
// column lists, row mapping and the statements that read and write them.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/view/auth.hpp"
#include "lib/errors/errors.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::model {

using Time = std::chrono::system_clock::time_point;

// "user" or "admin".
using CustomerRole = std::string;
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAdmin = "admin";

// "local" (e-mail and password) or "google".
using AuthProvider = std::string;
inline constexpr std::string_view kProviderLocal = "local";
inline constexpr std::string_view kProviderGoogle = "google";

struct Customer {
  uint64_t ID = 0;
  std::string Email;
  std::string Password;  // bcrypt hash; empty for accounts created through Google
  std::string FirstName;
  std::string LastName;
  CustomerRole Role;
  AuthProvider Provider;
  std::string ProviderID;
  std::string AvatarURL;
  bool IsActive = false;
  bool EmailVerified = false;
  std::string EmailVerificationToken;
  std::optional<Time> EmailVerificationExpires;
  std::string PasswordResetToken;
  std::optional<Time> PasswordResetExpires;
  std::optional<Time> LastPasswordResetRequest;
  std::optional<Time> LastLoginAt;
  std::string Lang;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;

  static constexpr const char* TableName() { return "orbo_customers"; }

  bool IsAdmin() const;
  bool CanManageUsers() const;
  // "First Last" as stored (a missing part leaves its blank), or the e-mail when both are empty.
  std::string FullName() const;
  view::UserSession ToSession() const;

  // Reads a row selected with every column of the table; NULL text columns become "".
  static Customer FromRow(const sql::Row& row);
};

// The conditions customers are looked up by.
// GoogleID: provider_id among the accounts whose provider is "google".
enum class CustomerBy { kID, kEmail, kEmailVerificationToken, kPasswordResetToken, kGoogleID };

// How fresh a lookup must be. kLatest also sees every write committed on any database node
// before the lookup began (on a Galera cluster, reads on another node may lag otherwise).
enum class Freshness { kAny, kLatest };

// The not-deleted customer with the lowest id matching `column = value`;
// sql::ErrRecordNotFound when there is none. Texts compare exactly (byte for byte), never under
// the table's collation, except e-mail addresses, which match by EmailMatches.
errors::Result<Customer> FindCustomer(sql::DB& db, CustomerBy by, const sql::Value& value,
                                      Freshness freshness = Freshness::kAny);

// The one rule by which a typed address finds an account: equal byte for byte once the ASCII
// letters A-Z are read as a-z. Nothing else is folded: no trimming, no Unicode case mapping,
// no width, accent or ignorable-character folding.
bool EmailMatches(std::string_view stored, std::string_view typed);
// The address with A-Z lowered: two addresses match exactly when their keys are equal.
std::string EmailKey(std::string_view address);

// One column written by UpdateCustomer. The name is a column of the table, never input.
struct Assignment {
  std::string_view column;
  sql::Value value;
};
// Writes only the given columns of the not-deleted customer `id`, and updated_at (the time of
// the call; `set` never names it), on the extra condition `where` (SQL text with placeholders
// for where_args; empty for none). The number of rows
// changed: 0 when the row is gone or no longer meets the condition. The caller makes sure that
// a matching row always changes (a changed token, a fresh time), since an update that writes
// the values already stored counts 0 as well.
errors::Result<uint64_t> UpdateCustomer(sql::DB& db, uint64_t id,
                                        std::initializer_list<Assignment> set,
                                        std::string_view where = "", sql::Args where_args = {});
// The same inside the caller's transaction.
errors::Result<uint64_t> UpdateCustomer(sql::Session& tx, uint64_t id,
                                        std::initializer_list<Assignment> set,
                                        std::string_view where = "", sql::Args where_args = {});
// UpdateCustomer for a set of columns chosen at run time.
errors::Result<uint64_t> UpdateCustomerColumns(sql::DB& db, uint64_t id,
                                               std::span<const Assignment> set,
                                               std::string_view where = "",
                                               sql::Args where_args = {});
// Inserts c, writing the column defaults for an empty Role, Provider, Lang and a false
// IsActive. Fills ID, CreatedAt, UpdatedAt (and the defaulted fields) on success.
errors::Status CreateCustomer(sql::DB& db, Customer& c);
errors::Status CreateCustomer(sql::Session& tx, Customer& c);
// Writes every column of c back and refreshes UpdatedAt.
errors::Status SaveCustomer(sql::DB& db, Customer& c);

// The bodies the auth endpoints accept, bound from JSON or forms under the same names.
struct LoginRequest {
  std::string Email;
  std::string Password;
};

struct RegisterRequest {
  std::string ErrorMsg;  // accepted, never read
  std::string Email;
  std::string Password;
  std::string ConfirmPassword;
  std::string FirstName;
  std::string LastName;
  std::string Lang;
};

struct ResetPasswordRequest {
  std::string Token;
  std::string Password;
};

struct CompleteRegistrationRequest {
  std::string Token;
};

}  // namespace brevalo::model
