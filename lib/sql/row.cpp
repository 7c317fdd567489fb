#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "lib/sql/sql.hpp"

namespace sql {
namespace {

// Gives Columns() something to refer to when a row was built without a column list; every lookup
// then misses.
const std::vector<Column>& NoColumns() {
  static const std::vector<Column> none;
  return none;
}

// Lengths are compared first because strncasecmp gets views that need not be terminated, and a
// mere prefix must not match.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// BIT(n) arrives as n/8 rounded up bytes, most significant first.
uint64_t BitValue(const std::string& bytes) {
  uint64_t v = 0;
  // The unsigned type keeps a byte of 0x80 or more from being sign-extended over the bits gathered
  // so far. Bytes 0x01 0x02 give 1 * 256 + 2 = 258.
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

// Two decimal digits of v (0-99) at p.
char* TwoDigits(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// The driver's text form of a time: "YYYY-MM-DD", or "YYYY-MM-DD HH:MM:SS" and as many digits
// of the fraction as the column keeps.
std::string TimeText(const FetchedTime& t) {
  char buf[32];
  char* p = TwoDigits(buf, t.year / 100u);
  p = TwoDigits(p, t.year % 100u);
  *p++ = '-';
  p = TwoDigits(p, t.month);
  *p++ = '-';
  p = TwoDigits(p, t.day);
  if (!t.date_only) {
    *p++ = ' ';
    p = TwoDigits(p, t.hour);
    *p++ = ':';
    p = TwoDigits(p, t.minute);
    *p++ = ':';
    p = TwoDigits(p, t.second);
    if (t.decimals > 0) {
      *p++ = '.';
      unsigned frac = t.microsecond % 1000000u;
      char digits[6];
      for (int i = 5; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
      for (unsigned i = 0; i < t.decimals && i < 6; ++i) *p++ = digits[i];
    }
  }
  return std::string(buf, p);
}

template <class T>
std::string IntText(T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::optional<std::string> TextOf(const Cell& cell) {
  if (const auto* s = std::get_if<std::string>(&cell)) return *s;
  if (const auto* i = std::get_if<int64_t>(&cell)) return IntText(*i);
  if (const auto* u = std::get_if<uint64_t>(&cell)) return IntText(*u);
  if (const auto* t = std::get_if<FetchedTime>(&cell)) return TimeText(*t);
  return std::nullopt;  // NULL
}

}  // namespace

Row::Row(std::shared_ptr<const std::vector<Column>> columns,
         std::vector<std::optional<std::string>> cells)
    : columns_(std::move(columns)) {
  cells_.reserve(cells.size());
  for (auto& c : cells) {
    if (c) {
      cells_.emplace_back(std::move(*c));
    } else {
      cells_.emplace_back();
    }
  }
}

Row Row::Fetched(std::shared_ptr<const std::vector<Column>> columns, std::vector<Cell> cells) {
  Row row;
  row.columns_ = std::move(columns);
  row.cells_ = std::move(cells);
  return row;
}

const std::vector<Column>& Row::Columns() const { return columns_ ? *columns_ : NoColumns(); }

// Compares each column with those before it and stops at the first match: id, name, ID are marked
// false, false, true. Old marks are cleared, so it can run again on the same list.
void MarkRepeatedNames(std::vector<Column>& columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i].repeated = false;
    for (size_t j = 0; j < i && !columns[i].repeated; ++j)
      columns[i].repeated = SameName(columns[j].name, columns[i].name);
  }
}

// Readers mostly take the columns in the order they were selected, so the column after the
// last one found is tried first. The first column of a name wins, as in the full search: a
// repeated name is never taken from the guess.
const Cell* Row::Find(std::string_view name, Kind* kind) const {
  const auto& cols = Columns();
  const size_t n = std::min(cols.size(), cells_.size());
  auto hit = [&](size_t i) {
    if (kind) *kind = cols[i].kind;
    next_ = i + 1;
    return &cells_[i];
  };
  if (next_ < n && !cols[next_].repeated && SameName(cols[next_].name, name)) return hit(next_);
  for (size_t i = 0; i < n; ++i) {
    if (SameName(cols[i].name, name)) return hit(i);
  }
  return nullptr;
}

bool Row::Has(std::string_view name) const { return Find(name, nullptr) != nullptr; }

bool Row::IsNull(std::string_view name) const {
  const Cell* cell = Find(name, nullptr);
  return !cell || std::holds_alternative<std::monostate>(*cell);
}

std::string Row::Text(std::string_view name) const { return OptText(name).value_or(""); }

std::optional<std::string> Row::OptText(std::string_view name) const {
  const Cell* cell = Find(name, nullptr);
  if (!cell) return std::nullopt;
  return TextOf(*cell);
}

// Each reader answers for an integer or a time as it would for its text: an integer reads
// as itself (saturated where strtoll would saturate), a time as its leading year.
int64_t Row::Int(std::string_view name) const {
  Kind kind = Kind::kText;
  const Cell* cell = Find(name, &kind);
  if (!cell) return 0;
  if (const auto* i = std::get_if<int64_t>(cell)) return *i;
  if (const auto* u = std::get_if<uint64_t>(cell)) {
    return static_cast<int64_t>(
        std::min<uint64_t>(*u, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  }
  // A time's text starts with its four-digit year and a '-': what parsing it would read.
  if (const auto* t = std::get_if<FetchedTime>(cell)) return t->year;
  const auto* text = std::get_if<std::string>(cell);
  if (!text) return 0;  // NULL
  const std::string& s = *text;
  if (kind == Kind::kBit) return static_cast<int64_t>(BitValue(s));
  if (kind == Kind::kDouble) return static_cast<int64_t>(std::strtod(s.c_str(), nullptr));
  return std::strtoll(s.c_str(), nullptr, 10);
}

uint64_t Row::Uint(std::string_view name) const {
  Kind kind = Kind::kText;
  const Cell* cell = Find(name, &kind);
  if (!cell) return 0;
  if (const auto* i = std::get_if<int64_t>(cell)) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
  if (const auto* u = std::get_if<uint64_t>(cell)) return *u;
  if (const auto* t = std::get_if<FetchedTime>(cell)) return t->year;
  const auto* text = std::get_if<std::string>(cell);
  if (!text) return 0;  // NULL
  const std::string& s = *text;
  if (kind == Kind::kBit) return BitValue(s);
  // strtoull would turn "-1" into the largest value; a negative number reads as 0 here.
  if (!s.empty() && s[0] == '-') return 0;
  if (kind == Kind::kDouble) return static_cast<uint64_t>(std::strtod(s.c_str(), nullptr));
  return std::strtoull(s.c_str(), nullptr, 10);
}

double Row::Double(std::string_view name) const {
  Kind kind = Kind::kText;
  const Cell* cell = Find(name, &kind);
  if (!cell) return 0;
  // Both these conversions and strtod of the digits round to the nearest double.
  if (const auto* i = std::get_if<int64_t>(cell)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(cell)) return static_cast<double>(*u);
  if (const auto* t = std::get_if<FetchedTime>(cell)) return t->year;
  const auto* text = std::get_if<std::string>(cell);
  if (!text) return 0;  // NULL
  const std::string& s = *text;
  if (kind == Kind::kBit) return static_cast<double>(BitValue(s));
  return std::strtod(s.c_str(), nullptr);
}

bool Row::Bool(std::string_view name) const {
  Kind kind = Kind::kText;
  const Cell* cell = Find(name, &kind);
  if (!cell) return false;
  if (const auto* i = std::get_if<int64_t>(cell)) return *i != 0;
  if (const auto* u = std::get_if<uint64_t>(cell)) return *u != 0;
  if (const auto* t = std::get_if<FetchedTime>(cell)) return t->year != 0;
  const auto* text = std::get_if<std::string>(cell);
  if (!text) return false;  // NULL
  const std::string& s = *text;
  if (kind == Kind::kBit) return BitValue(s) != 0;
  if (SameName(s, "true")) return true;
  return std::strtod(s.c_str(), nullptr) != 0;
}

std::optional<Time> Row::OptTime(std::string_view name) const {
  const Cell* cell = Find(name, nullptr);
  if (!cell) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(cell)) return ParseDateTime(*s);
  const auto* t = std::get_if<FetchedTime>(cell);
  // NULL, and an integer, whose digits are never a date.
  if (!t) return std::nullopt;
  // The time its text form shows: the fraction cut to the column's digits.
  int micro = 0;
  if (!t->date_only && t->decimals > 0) {
    int unit = 1;
    for (int i = t->decimals; i < 6; ++i) unit *= 10;
    micro = static_cast<int>(t->microsecond % 1000000u);
    micro -= micro % unit;
  }
  LocalDateTime lt{t->year, t->month, t->day, 0, 0, 0, micro};
  if (!t->date_only) {
    lt.hour = t->hour;
    lt.minute = t->minute;
    lt.second = t->second;
  }
  return CheckedFromLocal(lt);
}

// The fallback also stands in for text that ParseDateTime cannot read, not just for NULL or an
// absent column.
Time Row::TimeOr(std::string_view name, Time fallback) const {
  return OptTime(name).value_or(fallback);
}

}  // namespace sql
