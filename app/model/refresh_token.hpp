#pragma once
// The refresh-token record: one row of orbo_refresh_tokens (created by db/migrations), a
// token stored only as its hash.
#include <chrono>
#include <cstdint>
#include <string>

#include "lib/sql/sql.hpp"

namespace brevalo::model {

struct RefreshToken {
  using Time = std::chrono::system_clock::time_point;

  uint64_t ID = 0;
  uint64_t CustomerID = 0;
  std::string TokenHash;  // lowercase hex SHA-256 of the raw token's text
  Time ExpiresAt{};
  Time CreatedAt{};
  std::string SessionID;  // the session whose chain the token belongs to; "" for none

  static constexpr const char* TableName() { return "orbo_refresh_tokens"; }
  // Reads a row selected with RefreshTokenColumns().
  static RefreshToken FromRow(const sql::Row& row);
};

// "`id`, `customer_id`, ..., `session_id`": the column list of every refresh-token SELECT.
const std::string& RefreshTokenColumns();

}  // namespace brevalo::model
