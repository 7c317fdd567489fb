// The refresh-token record's column table.
#include "app/model/refresh_token.hpp"

#include "app/model/columns.hpp"

namespace brevalo::model {

namespace {

// The columns db/migrations gives the table, in its order.
constexpr Column<RefreshToken> kRefreshTokenColumns[] = {
    ColumnOf<&RefreshToken::ID>("id"),
    ColumnOf<&RefreshToken::CustomerID>("customer_id"),
    ColumnOf<&RefreshToken::TokenHash>("token_hash"),
    ColumnOf<&RefreshToken::ExpiresAt>("expires_at"),
    ColumnOf<&RefreshToken::CreatedAt>("created_at"),
    ColumnOf<&RefreshToken::SessionID>("session_id"),
};

}  // namespace

RefreshToken RefreshToken::FromRow(const sql::Row& row) {
  return model::FromRow(row, kRefreshTokenColumns);
}

const std::string& RefreshTokenColumns() {
  static const std::string list = JoinNames(kRefreshTokenColumns);
  return list;
}

}  // namespace brevalo::model
