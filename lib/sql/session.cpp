// sql::Session: statements on one connection taken from the pool, transactions among them.
#include "lib/sql/session.hpp"

#include <utility>

#include "lib/sql/report.hpp"
#include "lib/sql/statement.hpp"

namespace sql {

using internal::Clock;
using internal::Outcome;
using internal::Report;
using internal::Retry;
using internal::Runner;

namespace {

errors::Result<Outcome> RunOn(Session::State& s, std::string_view sql, const Args& args) {
  if (!s.conn) return errors::Fail(errors::Error::New("session has no connection"));
  const auto t0 = Clock::now();
  for (int attempt = 0;; ++attempt) {
    Retry retry = Retry::kNo;
    Runner runner(*s.conn, sql);
    auto r = runner.Run(args, &retry);
    if (r) return r;
    // A cached statement gone stale never ran: preparing it again is safe on this connection,
    // unless the connection itself is gone (its session state is lost with it).
    if (retry == Retry::kSafe && !s.conn->broken && attempt == 0) continue;
    Report(r.error(), Clock::now() - t0, sql);
    return r;
  }
}

// Transaction control goes through the text protocol: MySQL does not prepare every one of them.
errors::Status Control(Session::State& s, std::string_view sql) {
  if (!s.conn) return errors::Fail(errors::Error::New("session has no connection"));
  const auto t0 = Clock::now();
  MYSQL* m = s.conn->mysql.get();
  if (internal::RealQuery(*s.conn, sql) != 0) {
    const unsigned no = mysql_errno(m);
    if (internal::IsConnectionError(no)) s.conn->broken = true;
    auto err = internal::DriverError(no, mysql_sqlstate(m), mysql_error(m));
    Report(err, Clock::now() - t0, sql);
    return errors::Fail(err);
  }
  return errors::Ok();
}

}  // namespace

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}

Session::Session(Session&& other) noexcept
    : state_(std::move(other.state_)), in_tx_(std::exchange(other.in_tx_, false)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    Session old(std::move(*this));
    state_ = std::move(other.state_);
    in_tx_ = std::exchange(other.in_tx_, false);
  }
  return *this;
}

Session::~Session() {
  if (!state_ || !state_->conn) return;
  if (in_tx_ && !Rollback()) state_->conn->broken = true;
  // Return rather than Release: a fiber must not keep a connection that may still carry a
  // session's named locks or variables into its next statement elsewhere.
  state_->pool->Return(std::move(state_->conn));
}

errors::Result<std::vector<Row>> Session::Query(std::string_view sql, const Args& args) {
  auto r = RunOn(*state_, sql, args);
  if (!r) return errors::Fail(r.error());
  return std::move(r->rows);
}

errors::Result<Row> Session::First(std::string_view sql, const Args& args) {
  auto r = RunOn(*state_, sql, args);
  if (!r) return errors::Fail(r.error());
  if (r->rows.empty()) return errors::Fail(ErrRecordNotFound);
  return std::move(r->rows.front());
}

errors::Result<ExecResult> Session::Exec(std::string_view sql, const Args& args) {
  auto r = RunOn(*state_, sql, args);
  if (!r) return errors::Fail(r.error());
  return r->exec;
}

errors::Status Session::Begin() {
  if (in_tx_) return errors::Fail(errors::Error::New("transaction already open"));
  if (auto r = Control(*state_, "START TRANSACTION"); !r) return r;
  in_tx_ = true;
  return errors::Ok();
}

errors::Status Session::Commit() {
  if (!in_tx_) return errors::Fail(errors::Error::New("no transaction open"));
  in_tx_ = false;
  if (auto r = Control(*state_, "COMMIT"); !r) {
    // After a failed COMMIT the server has rolled back, or the connection is gone.
    if (!state_->conn->broken && !Control(*state_, "ROLLBACK")) state_->conn->broken = true;
    return r;
  }
  return errors::Ok();
}

errors::Status Session::Rollback() {
  if (!in_tx_) return errors::Ok();
  in_tx_ = false;
  if (auto r = Control(*state_, "ROLLBACK"); !r) {
    state_->conn->broken = true;
    return r;
  }
  return errors::Ok();
}

}  // namespace sql
