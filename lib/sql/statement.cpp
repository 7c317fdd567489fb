// Runs one prepared statement on one connection: prepare (or take the connection's cached
// statement), bind the values, execute, and read every row (integers and times in binary form).
#include "lib/sql/statement.hpp"

#include <mysqld_error.h>

#include <array>
#include <string>

#include "lib/sql/conn.hpp"

namespace sql::internal {

namespace {

constexpr size_t kMaxCachedStatements = 256;
constexpr std::size_t kMaxRowsOfCachedStatement = 1000;

Kind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? Kind::kUint : Kind::kInt;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Kind::kDouble;
    case MYSQL_TYPE_BIT:
      return Kind::kBit;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2:
      return Kind::kDateTime;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return Kind::kDate;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return Kind::kText;
    default:
      return Kind::kOther;
  }
}

// Integers travel as themselves unless ZEROFILL (whose text form is padded) and times as
// MYSQL_TIME; the readers make the very text the driver would have.
Prepared::FetchAs FetchAsOf(const MYSQL_FIELD& f) {
  using F = Prepared::FetchAs;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      if (f.flags & ZEROFILL_FLAG) return F{};
      return F{(f.flags & UNSIGNED_FLAG) ? F::kUint : F::kInt, 0};
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      // The driver prints a fraction only for 1 to 6 digits.
      return F{F::kDateTime, static_cast<uint8_t>(f.decimals <= 6 ? f.decimals : 0)};
    case MYSQL_TYPE_DATE:
      return F{F::kDate, 0};
    default:
      return F{};
  }
}

// Whether the statement's fields (as the driver now has them) are the ones `p` was read for.
bool FieldsMatch(const Prepared& p, MYSQL_STMT* stmt) {
  const unsigned n = mysql_stmt_field_count(stmt);
  if (!p.columns || p.columns->size() != n || p.fetch.size() != n || !stmt->fields) return false;
  for (unsigned i = 0; i < n; ++i) {
    if (!(FetchAsOf(stmt->fields[i]) == p.fetch[i])) return false;
  }
  return true;
}

std::shared_ptr<const std::vector<Column>> ColumnsOf(MYSQL_STMT* stmt) {
  std::unique_ptr<MYSQL_RES, ResultCloser> meta(mysql_stmt_result_metadata(stmt));
  if (!meta) return nullptr;
  auto cols = std::make_shared<std::vector<Column>>();
  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  cols->reserve(n);
  for (unsigned i = 0; i < n; ++i) cols->push_back(Column{fields[i].name, KindOf(fields[i])});
  MarkRepeatedNames(*cols);
  return cols;
}

// Storage for one bound parameter; must outlive mysql_stmt_execute.
struct ParamBuf {
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  signed char b = 0;
  MYSQL_TIME t{};
  unsigned long len = 0;
};

void BindParam(const Value& v, ParamBuf& buf, MYSQL_BIND& bind) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          bind.buffer_type = MYSQL_TYPE_NULL;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          buf.i = x;
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &buf.i;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          buf.u = x;
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &buf.u;
          bind.is_unsigned = 1;
        } else if constexpr (std::is_same_v<T, double>) {
          buf.d = x;
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = &buf.d;
        } else if constexpr (std::is_same_v<T, bool>) {
          buf.b = x ? 1 : 0;
          bind.buffer_type = MYSQL_TYPE_TINY;
          bind.buffer = &buf.b;
        } else if constexpr (std::is_same_v<T, std::string>) {
          buf.len = x.size();
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = const_cast<char*>(x.data());
          bind.buffer_length = x.size();
          bind.length = &buf.len;
        } else {
          const LocalDateTime lt = ToLocal(x);
          buf.t.year = static_cast<unsigned>(lt.year);
          buf.t.month = static_cast<unsigned>(lt.month);
          buf.t.day = static_cast<unsigned>(lt.day);
          buf.t.hour = static_cast<unsigned>(lt.hour);
          buf.t.minute = static_cast<unsigned>(lt.minute);
          buf.t.second = static_cast<unsigned>(lt.second);
          buf.t.second_part = static_cast<unsigned long>(lt.microsecond);
          buf.t.time_type = MYSQL_TIMESTAMP_DATETIME;
          bind.buffer_type = MYSQL_TYPE_DATETIME;
          bind.buffer = &buf.t;
        }
      },
      v.Get());
}

}  // namespace

// *retry is set when the statement certainly did not run and may be tried again.
errors::Result<Outcome> Runner::Run(const Args& args, Retry* retry) {
  *retry = Retry::kNo;
  reached_ = false;
  auto prepared = Prepare(retry);
  if (!prepared) return errors::Fail(prepared.error());
  Prepared& p = **prepared;
  MYSQL_STMT* stmt = p.stmt.get();
  if (args.size() != p.param_count) {
    return errors::Fail(errors::Error::New("sql: expected " + std::to_string(p.param_count) +
                                           " arguments, got " + std::to_string(args.size())));
  }
  // Statements take a handful of values: those bind from here, more from the heap.
  constexpr std::size_t kInline = 8;
  std::array<ParamBuf, kInline> inline_bufs;
  std::array<MYSQL_BIND, kInline> inline_binds{};
  std::vector<ParamBuf> heap_bufs;
  std::vector<MYSQL_BIND> heap_binds;
  ParamBuf* bufs = inline_bufs.data();
  MYSQL_BIND* binds = inline_binds.data();
  if (args.size() > kInline) {
    heap_bufs.resize(args.size());
    heap_binds.resize(args.size());
    bufs = heap_bufs.data();
    binds = heap_binds.data();
  }
  for (size_t i = 0; i < args.size(); ++i) BindParam(args[i], bufs[i], binds[i]);
  if (!args.empty() && mysql_stmt_bind_param(stmt, binds)) return StmtFail(stmt);
  // From here on the statement may run on the server even when its answer is lost.
  reached_ = true;
  if (StmtExecute(c_, stmt)) {
    if (mysql_stmt_errno(stmt) == ER_NEED_REPREPARE) {
      // The table changed under the cached statement; nothing ran, so prepare afresh.
      auto err = StmtFail(stmt);
      c_.stmts.erase(std::string(sql_));
      *retry = Retry::kSafe;
      return err;
    }
    return StmtFail(stmt);
  }
  Outcome out;
  if (mysql_stmt_field_count(stmt) > 0) {
    if (!FieldsMatch(p, stmt)) {
      p.columns = ColumnsOf(stmt);
      p.fetch.clear();
      if (stmt->fields) {
        for (unsigned i = 0; i < mysql_stmt_field_count(stmt); ++i)
          p.fetch.push_back(FetchAsOf(stmt->fields[i]));
      }
      p.result.binds.clear();  // bound afresh for the new fields
    }
    auto rows = Fetch(p);
    if (!rows) return errors::Fail(rows.error());
    out.rows = std::move(*rows);
  }
  out.exec.affected_rows = mysql_stmt_affected_rows(stmt);
  out.exec.last_insert_id = mysql_stmt_insert_id(stmt);
  // Drain any further result sets (stored procedures) to keep the connection in step.
  while (mysql_stmt_more_results(stmt) && StmtNextResult(c_, stmt) == 0)
    mysql_stmt_free_result(stmt);
  // The driver keeps the memory of a stored result with its statement; a statement that
  // read a large result (a whole table) is closed rather than cached with it.
  if (out.rows.size() > kMaxRowsOfCachedStatement) c_.stmts.erase(std::string(sql_));
  return out;
}

errors::Result<Prepared*> Runner::Prepare(Retry* retry) {
  if (auto it = c_.stmts.find(sql_); it != c_.stmts.end()) return &it->second;
  // Callers that build SQL text on the fly would otherwise grow the cache without end and
  // run into the server's limit on prepared statements.
  if (c_.stmts.size() >= kMaxCachedStatements) c_.stmts.clear();
  Prepared p;
  p.stmt.reset(mysql_stmt_init(c_.mysql.get()));
  if (!p.stmt) {
    c_.broken = true;
    return errors::Fail(DriverError(mysql_errno(c_.mysql.get()), mysql_sqlstate(c_.mysql.get()),
                                    mysql_error(c_.mysql.get())));
  }
  if (StmtPrepare(c_, p.stmt.get(), sql_)) {
    auto err = StmtFail(p.stmt.get());
    // Preparing runs nothing, so a connection lost here may be retried elsewhere.
    if (c_.broken) *retry = Retry::kSafe;
    return errors::Fail(err.error());
  }
  p.param_count = mysql_stmt_param_count(p.stmt.get());
  return &c_.stmts.emplace(std::string(sql_), std::move(p)).first->second;
}

std::unexpected<errors::Error> Runner::StmtFail(MYSQL_STMT* stmt) {
  const unsigned no = mysql_stmt_errno(stmt);
  if (IsConnectionError(no)) c_.broken = true;
  auto err = DriverError(no, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  mysql_stmt_free_result(stmt);
  return errors::Fail(err);
}

errors::Result<std::vector<Row>> Runner::Fetch(Prepared& p) {
  using F = Prepared::FetchAs;
  MYSQL_STMT* stmt = p.stmt.get();
  const std::shared_ptr<const std::vector<Column>>& cols = p.columns;
  if (StmtStoreResult(c_, stmt)) return StmtFail(stmt);
  // Integers and times arrive in their binary form; every other column as text, short values
  // into a scratch buffer, longer ones fetched again at their full length.
  constexpr unsigned long kScratch = 64;
  const size_t n = cols ? cols->size() : 0;
  if (p.fetch.size() != n) p.fetch.assign(n, F{});
  auto& buf = p.result;
  if (buf.binds.size() != n) {
    buf.scratch.assign(n * kScratch, '\0');
    buf.binds.assign(n, MYSQL_BIND{});
    buf.lens.assign(n, 0);
    buf.nulls.assign(n, 0);
    buf.errs.assign(n, 0);
    buf.ints.assign(n, 0);
    buf.times.assign(n, MYSQL_TIME{});
    for (size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = buf.binds[i];
      b.length = &buf.lens[i];
      b.is_null = &buf.nulls[i];
      b.error = &buf.errs[i];
      switch (p.fetch[i].form) {
        case F::kInt:
        case F::kUint:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &buf.ints[i];
          b.buffer_length = sizeof(int64_t);
          b.is_unsigned = p.fetch[i].form == F::kUint ? 1 : 0;
          break;
        case F::kDateTime:
        case F::kDate:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &buf.times[i];
          b.buffer_length = sizeof(MYSQL_TIME);
          break;
        case F::kText:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = buf.scratch.data() + i * kScratch;
          b.buffer_length = kScratch;
          break;
      }
    }
  }
  auto& scratch = buf.scratch;
  auto& lens = buf.lens;
  auto& nulls = buf.nulls;
  if (n > 0 && mysql_stmt_bind_result(stmt, buf.binds.data())) return StmtFail(stmt);
  std::vector<Row> rows;
  rows.reserve(mysql_stmt_num_rows(stmt));
  for (;;) {
    const int r = mysql_stmt_fetch(stmt);
    if (r == MYSQL_NO_DATA) break;
    if (r == 1) return StmtFail(stmt);
    std::vector<Cell> cells(n);
    for (size_t i = 0; i < n; ++i) {
      if (nulls[i]) continue;
      const F& how = p.fetch[i];
      switch (how.form) {
        case F::kInt:
          cells[i].emplace<int64_t>(buf.ints[i]);
          continue;
        case F::kUint:
          cells[i].emplace<uint64_t>(static_cast<uint64_t>(buf.ints[i]));
          continue;
        case F::kDateTime:
        case F::kDate: {
          const MYSQL_TIME& t = buf.times[i];
          FetchedTime& ft = cells[i].emplace<FetchedTime>();
          ft.year = static_cast<uint16_t>(t.year);
          ft.month = static_cast<uint8_t>(t.month);
          ft.day = static_cast<uint8_t>(t.day);
          ft.hour = static_cast<uint8_t>(t.hour);
          ft.minute = static_cast<uint8_t>(t.minute);
          ft.second = static_cast<uint8_t>(t.second);
          ft.microsecond = static_cast<uint32_t>(t.second_part);
          ft.decimals = how.decimals;
          ft.date_only = how.form == F::kDate;
          continue;
        }
        case F::kText:
          break;
      }
      if (lens[i] <= kScratch) {
        cells[i].emplace<std::string>(scratch.data() + i * kScratch, lens[i]);
        continue;
      }
      std::string full(lens[i], '\0');
      unsigned long got = 0;
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = full.data();
      b.buffer_length = full.size();
      b.length = &got;
      if (mysql_stmt_fetch_column(stmt, &b, static_cast<unsigned>(i), 0)) return StmtFail(stmt);
      full.resize(std::min<unsigned long>(got, full.size()));
      cells[i] = std::move(full);
    }
    rows.push_back(Row::Fetched(cols, std::move(cells)));
  }
  mysql_stmt_free_result(stmt);
  return rows;
}

}  // namespace sql::internal
