#pragma once
// Column tables of the records: one list per table names each column and the member its value
// lands in, and the SELECT list, the row mapping and, for tables the server writes, the bound
// values are all built from it, so that a column is added in one place.
//   constexpr Column<Scope> kScopeColumns[] = {ColumnOf<&Scope::ID>("id"), ...};
//   Scope s = FromRow(row, kScopeColumns);
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/sql/sql.hpp"

namespace brevalo::model {

// One column: its name, how a row's value lands in the record, and the value a write binds.
template <class Record>
struct Column {
  using RecordType = Record;
  std::string_view name;
  void (*read)(const sql::Row& row, std::string_view name, Record& record);
  sql::Value (*value)(const Record& record);
};

namespace detail {

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};

template <auto Member>
using RecordOf = typename MemberOf<decltype(Member)>::Record;

// NULL-tolerant reads: a NULL text is "", a NULL time the zero time, unless the member is
// optional.
template <auto Member>
void ReadInto(const sql::Row& r, std::string_view name, RecordOf<Member>& rec) {
  using T = std::remove_cvref_t<decltype(rec.*Member)>;
  if constexpr (std::is_same_v<T, std::string>) {
    rec.*Member = r.Text(name);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    rec.*Member = r.OptText(name);
  } else if constexpr (std::is_same_v<T, bool>) {
    rec.*Member = r.Bool(name);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    rec.*Member = r.Uint(name);
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    rec.*Member = r.TimeOr(name);
  } else {
    static_assert(std::is_same_v<T, std::optional<std::chrono::system_clock::time_point>>);
    rec.*Member = r.OptTime(name);
  }
}

template <auto Member>
sql::Value ValueOf(const RecordOf<Member>& rec) {
  return rec.*Member;
}

}  // namespace detail

// The column `name` held in Member (a pointer to a data member of the record).
template <auto Member>
constexpr Column<detail::RecordOf<Member>> ColumnOf(std::string_view name) {
  return {name, &detail::ReadInto<Member>, &detail::ValueOf<Member>};
}

// The names of a table of columns, each in backquotes (some are reserved words: `key`,
// `usage`) and after `qualifier` ("t." in a join), comma-separated: a SELECT list.
template <class Columns>
std::string JoinNames(const Columns& columns, std::string_view qualifier = "") {
  std::string out;
  for (const auto& col : columns) {
    if (!out.empty()) out += ", ";
    out += qualifier;
    out += '`';
    out += col.name;
    out += '`';
  }
  return out;
}

// The record a row selected with the table's names holds.
template <class Columns>
auto FromRow(const sql::Row& row, const Columns& columns) {
  typename std::remove_cvref_t<decltype(*std::begin(columns))>::RecordType rec;
  for (const auto& col : columns) col.read(row, col.name, rec);
  return rec;
}

}  // namespace brevalo::model
