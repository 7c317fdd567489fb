#pragma once
// Customers written straight into orbo_customers, for tests that need an account to exist
// before the server sees it.
#include <cstdint>
#include <string>

#include "app/service/authService/auth.hpp"
#include "lib/errors/errors.hpp"
#include "lib/sql/sql.hpp"
#include "tests/support/portal.hpp"

namespace customers {

struct NewCustomer {
  std::string email;
  std::string password;  // plain text; empty leaves the column empty (a Google-only account)
  std::string first_name = "Test";
  std::string last_name = "User";
  std::string provider = "local";
  bool active = true;
  bool verified = true;
  std::string lang = "en";
};

// The new row's id. The password is hashed as the server hashes it, so a login with it works.
inline errors::Result<uint64_t> InsertCustomer(sql::DB& db, const NewCustomer& c) {
  std::string hash;
  if (!c.password.empty()) {
    auto h = authService::HashPassword(c.password);
    if (!h) return errors::Fail(h.error());
    hash = std::move(*h);
  }
  auto res = db.Exec(
      "INSERT INTO orbo_customers (email, password, first_name, last_name, role, provider, "
      "is_active, email_verified, lang, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 'user', ?, ?, ?, ?, NOW(), NOW())",
      {c.email, hash, c.first_name, c.last_name, c.provider, c.active, c.verified, c.lang});
  if (!res) return errors::Fail(res.error());
  return res->last_insert_id;
}

}  // namespace customers
