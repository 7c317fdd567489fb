#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "lib/sql/sql.hpp"

namespace sql {
namespace {

const std::vector<Column>& NoColumns() {
  static const std::vector<Column> none;
  return none;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// BIT(n) arrives as n/8 rounded up bytes, most significant first.
uint64_t BitValue(const std::string& bytes) {
  uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

}  // namespace

Row::Row(std::shared_ptr<const std::vector<Column>> columns,
         std::vector<std::optional<std::string>> cells)
    : columns_(std::move(columns)), cells_(std::move(cells)) {}

const std::vector<Column>& Row::Columns() const { return columns_ ? *columns_ : NoColumns(); }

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
const std::optional<std::string>* Row::Find(std::string_view name, Kind* kind) const {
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
  const auto* cell = Find(name, nullptr);
  return !cell || !cell->has_value();
}

std::string Row::Text(std::string_view name) const { return OptText(name).value_or(""); }

std::optional<std::string> Row::OptText(std::string_view name) const {
  const auto* cell = Find(name, nullptr);
  if (!cell) return std::nullopt;
  return *cell;
}

int64_t Row::Int(std::string_view name) const {
  Kind kind = Kind::kText;
  const auto* cell = Find(name, &kind);
  if (!cell || !*cell) return 0;
  if (kind == Kind::kBit) return static_cast<int64_t>(BitValue(**cell));
  if (kind == Kind::kDouble) return static_cast<int64_t>(std::strtod((*cell)->c_str(), nullptr));
  return std::strtoll((*cell)->c_str(), nullptr, 10);
}

uint64_t Row::Uint(std::string_view name) const {
  Kind kind = Kind::kText;
  const auto* cell = Find(name, &kind);
  if (!cell || !*cell) return 0;
  if (kind == Kind::kBit) return BitValue(**cell);
  const std::string& s = **cell;
  // strtoull would turn "-1" into the largest value; a negative number reads as 0 here.
  if (!s.empty() && s[0] == '-') return 0;
  if (kind == Kind::kDouble) return static_cast<uint64_t>(std::strtod(s.c_str(), nullptr));
  return std::strtoull(s.c_str(), nullptr, 10);
}

double Row::Double(std::string_view name) const {
  Kind kind = Kind::kText;
  const auto* cell = Find(name, &kind);
  if (!cell || !*cell) return 0;
  if (kind == Kind::kBit) return static_cast<double>(BitValue(**cell));
  return std::strtod((*cell)->c_str(), nullptr);
}

bool Row::Bool(std::string_view name) const {
  Kind kind = Kind::kText;
  const auto* cell = Find(name, &kind);
  if (!cell || !*cell) return false;
  if (kind == Kind::kBit) return BitValue(**cell) != 0;
  const std::string& s = **cell;
  if (SameName(s, "true")) return true;
  return std::strtod(s.c_str(), nullptr) != 0;
}

std::optional<Time> Row::OptTime(std::string_view name) const {
  const auto* cell = Find(name, nullptr);
  if (!cell || !*cell) return std::nullopt;
  return ParseDateTime(**cell);
}

Time Row::TimeOr(std::string_view name, Time fallback) const {
  return OptTime(name).value_or(fallback);
}

}  // namespace sql
