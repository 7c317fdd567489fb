// The customer record: its column table, lookups, inserts and saves.
#include "app/model/customer.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "app/model/columns.hpp"
#include "lib/text/ascii.hpp"

namespace brevalo::model {

namespace {

// id first: the database assigns it, so writes take the columns after it.
constexpr Column<Customer> kCustomerColumns[] = {
    ColumnOf<&Customer::ID>("id"),
    ColumnOf<&Customer::Email>("email"),
    ColumnOf<&Customer::Password>("password"),
    ColumnOf<&Customer::FirstName>("first_name"),
    ColumnOf<&Customer::LastName>("last_name"),
    ColumnOf<&Customer::Role>("role"),
    ColumnOf<&Customer::Provider>("provider"),
    ColumnOf<&Customer::ProviderID>("provider_id"),
    ColumnOf<&Customer::AvatarURL>("avatar_url"),
    ColumnOf<&Customer::IsActive>("is_active"),
    ColumnOf<&Customer::EmailVerified>("email_verified"),
    ColumnOf<&Customer::EmailVerificationToken>("email_verification_token"),
    ColumnOf<&Customer::EmailVerificationExpires>("email_verification_expires"),
    ColumnOf<&Customer::PasswordResetToken>("password_reset_token"),
    ColumnOf<&Customer::PasswordResetExpires>("password_reset_expires"),
    ColumnOf<&Customer::LastPasswordResetRequest>("last_password_reset_request"),
    ColumnOf<&Customer::LastLoginAt>("last_login_at"),
    ColumnOf<&Customer::Lang>("lang"),
    ColumnOf<&Customer::CreatedAt>("created_at"),
    ColumnOf<&Customer::UpdatedAt>("updated_at"),
    ColumnOf<&Customer::DeletedAt>("deleted_at"),
};

constexpr std::span<const Column<Customer>> kWritable = std::span(kCustomerColumns).subspan(1);

// "id, email, ..., deleted_at": the column list of every customer SELECT.
const std::string& SelectList() {
  static const std::string list = JoinNames(kCustomerColumns);
  return list;
}

}  // namespace

bool Customer::IsAdmin() const { return Role == kRoleAdmin; }

bool Customer::CanManageUsers() const { return Role == kRoleAdmin; }

std::string Customer::FullName() const {
  if (!FirstName.empty() || !LastName.empty()) return FirstName + " " + LastName;
  return Email;
}

view::UserSession Customer::ToSession() const {
  view::UserSession s;
  s.UserID = ID;
  s.Email = Email;
  s.Role = Role;
  s.FirstName = FirstName;
  s.LastName = LastName;
  s.Lang = Lang;
  return s;
}

Customer Customer::FromRow(const sql::Row& r) { return model::FromRow(r, kCustomerColumns); }

namespace {

std::string_view ConditionOf(CustomerBy by) {
  switch (by) {
    case CustomerBy::kID:
      return "id = ?";
    case CustomerBy::kEmail:
      // Candidates under the collation (which folds case, so every ASCII case variant is among
      // them); EmailMatches picks the exact one.
      return "email = ?";
    // A binary operand makes the comparison byte for byte: the collation would fold case and
    // trailing blanks, and let an empty-looking text find the rows that hold an empty token.
    case CustomerBy::kEmailVerificationToken:
      return "email_verification_token = BINARY ?";
    case CustomerBy::kPasswordResetToken:
      return "password_reset_token = BINARY ?";
    case CustomerBy::kGoogleID:
      // A local account whose provider_id happens to hold the same text must not match.
      return "provider = BINARY 'google' AND provider_id = BINARY ?";
  }
  return "id = ?";
}

// Under a unique index on email at most one row collates equal to an address; a table without
// one may hold a few look-alikes before the exact one.
constexpr int kEmailCandidates = 16;

// One query text per lookup, built once: the guard runs the lookup by id on every request.
const std::string& FindSQL(CustomerBy by) {
  static const auto queries = [] {
    std::array<std::string, 5> q;
    for (auto each : {CustomerBy::kID, CustomerBy::kEmail, CustomerBy::kEmailVerificationToken,
                      CustomerBy::kPasswordResetToken, CustomerBy::kGoogleID}) {
      q[static_cast<std::size_t>(each)] =
          "SELECT " + SelectList() + " FROM " + Customer::TableName() + " WHERE " +
          std::string(ConditionOf(each)) + " AND deleted_at IS NULL ORDER BY id LIMIT " +
          (each == CustomerBy::kEmail ? std::to_string(kEmailCandidates) : std::string("1"));
    }
    return q;
  }();
  return queries[static_cast<std::size_t>(by)];
}

sql::Args Values(const Customer& c) {
  sql::Args args;
  args.reserve(kWritable.size() + 1);
  for (const auto& col : kWritable) args.push_back(col.value(c));
  return args;
}

const std::string& InsertSQL() {
  static const std::string sql = [] {
    std::string marks;
    for (std::size_t i = 0; i < kWritable.size(); ++i) marks += i ? ", ?" : "?";
    return std::string("INSERT INTO ") + Customer::TableName() + " (" + JoinNames(kWritable) +
           ") VALUES (" + marks + ")";
  }();
  return sql;
}

const std::string& UpdateSQL() {
  static const std::string sql = [] {
    std::string s = std::string("UPDATE ") + Customer::TableName() + " SET ";
    for (std::size_t i = 0; i < kWritable.size(); ++i) {
      if (i) s += ", ";
      s += kWritable[i].name;
      s += " = ?";
    }
    return s + " WHERE id = ? AND deleted_at IS NULL";
  }();
  return sql;
}

// Times are stored to the microsecond at most; keeping the record's copy at the same
// precision lets a saved record compare equal to the row read back.
Time NowMicros() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

bool EmailMatches(std::string_view stored, std::string_view typed) {
  return text::EqualsIgnoreCase(stored, typed);
}

std::string EmailKey(std::string_view address) { return text::AsciiStrToLower(address); }

errors::Result<Customer> FindCustomer(sql::DB& db, CustomerBy by, const sql::Value& value,
                                      Freshness freshness) {
  const bool latest = freshness == Freshness::kLatest;
  if (by == CustomerBy::kEmail) {
    const auto* typed = std::get_if<std::string>(&value.Get());
    if (typed == nullptr) return errors::Fail(sql::ErrRecordNotFound);
    auto rows = latest ? db.QuerySynced(FindSQL(by), {value}) : db.Query(FindSQL(by), {value});
    if (!rows) return errors::Fail(rows.error());
    for (const auto& row : *rows) {
      if (EmailMatches(row.Text("email"), *typed)) return Customer::FromRow(row);
    }
    return errors::Fail(sql::ErrRecordNotFound);
  }
  auto row = latest ? db.FirstSynced(FindSQL(by), {value}) : db.First(FindSQL(by), {value});
  if (!row) return errors::Fail(row.error());
  return Customer::FromRow(*row);
}

namespace {

template <class Executor>
errors::Result<uint64_t> Update(Executor& db, uint64_t id, std::span<const Assignment> set,
                                std::string_view where, sql::Args where_args) {
  std::string q = std::string("UPDATE ") + Customer::TableName() + " SET ";
  sql::Args args;
  args.reserve(set.size() + 2 + where_args.size());
  for (const auto& a : set) {
    q += a.column;
    q += " = ?, ";
    args.push_back(a.value);
  }
  // Every save says when the row last changed, as the whole-record save does.
  q += "updated_at = ? WHERE id = ? AND deleted_at IS NULL";
  args.emplace_back(NowMicros());
  args.emplace_back(id);
  if (!where.empty()) {
    q += " AND (";
    q += where;
    q += ')';
    for (auto& v : where_args) args.push_back(std::move(v));
  }
  auto res = db.Exec(q, args);
  if (!res) return errors::Fail(res.error());
  return res->affected_rows;
}

template <class Executor>
errors::Status Create(Executor& db, Customer& c) {
  // The column defaults stand in for zero values, as the table declares them.
  if (c.Role.empty()) c.Role = kRoleUser;
  if (c.Provider.empty()) c.Provider = kProviderLocal;
  if (c.Lang.empty()) c.Lang = "en";
  c.IsActive = true;  // false is the zero value, so the column default applies
  c.CreatedAt = c.UpdatedAt = NowMicros();
  auto res = db.Exec(InsertSQL(), Values(c));
  if (!res) return errors::Fail(res.error());
  c.ID = res->last_insert_id;
  return errors::Ok();
}

}  // namespace

errors::Result<uint64_t> UpdateCustomer(sql::DB& db, uint64_t id,
                                        std::initializer_list<Assignment> set,
                                        std::string_view where, sql::Args where_args) {
  return Update(db, id, std::span<const Assignment>(set.begin(), set.size()), where,
                std::move(where_args));
}

errors::Result<uint64_t> UpdateCustomer(sql::Session& tx, uint64_t id,
                                        std::initializer_list<Assignment> set,
                                        std::string_view where, sql::Args where_args) {
  return Update(tx, id, std::span<const Assignment>(set.begin(), set.size()), where,
                std::move(where_args));
}

errors::Result<uint64_t> UpdateCustomerColumns(sql::DB& db, uint64_t id,
                                               std::span<const Assignment> set,
                                               std::string_view where, sql::Args where_args) {
  return Update(db, id, set, where, std::move(where_args));
}

errors::Status CreateCustomer(sql::Session& tx, Customer& c) { return Create(tx, c); }

errors::Status CreateCustomer(sql::DB& db, Customer& c) { return Create(db, c); }

errors::Status SaveCustomer(sql::DB& db, Customer& c) {
  c.UpdatedAt = NowMicros();
  sql::Args args = Values(c);
  args.emplace_back(c.ID);
  auto res = db.Exec(UpdateSQL(), args);
  if (!res) return errors::Fail(res.error());
  return errors::Ok();
}

}  // namespace brevalo::model
