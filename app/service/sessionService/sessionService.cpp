// SessionService: the orbo_sessions rows and the chains of refresh tokens that carry their ids.
#include "app/service/sessionService/sessionService.hpp"

#include <algorithm>

#include "app/db/db.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::service::sessionService {

using errors::Fail;
using Clock = std::chrono::system_clock;

namespace {

constexpr int kListLimit = 200;

// Current stays false here because the row cannot tell it; List sets it afterwards.
Session FromRow(const sql::Row& r) {
  Session s;
  s.ID = r.Text("id");
  s.CustomerID = r.Uint("customer_id");
  s.CreatedAt = r.TimeOr("created_at");
  s.LastUsedAt = r.TimeOr("last_used_at");
  s.IP = r.Text("ip");
  s.UserAgent = r.Text("user_agent");
  return s;
}

}  // namespace

// Exists, Touch and End test an id with this before it reaches a query, so a malformed id simply
// matches nothing. Upper-case digits are refused, so "AB" followed by 30 digits is not an id.
bool IsSessionID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// The pointer is borrowed: db_ keeps the ownership, so callers must not delete or keep it. Turning
// a null handle into an error here lets each method test the result once and then dereference it.
errors::Result<sql::DB*> SessionService::Database() const {
  if (!db_) return Fail(errors::Wrap("database error", db::ErrNoDatabase()));
  return db_.get();
}

errors::Result<std::string> SessionService::Start(uint64_t customer_id,
                                                  const Client& client) const {
  auto d = Database();
  if (!d) return Fail(d.error());
  auto id = crypto::RandomHex(16);
  if (!id) return Fail(errors::Wrap("failed to start session", id.error()));
  // One reading of the clock serves both columns, so a new session has last_used_at equal to
  // created_at.
  const auto now = Clock::now();
  auto r = (*d)->Exec(
      "INSERT INTO orbo_sessions (id, customer_id, created_at, last_used_at, ip, user_agent) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {*id, customer_id, now, now, BoundText(client.ip, kAddressLimit),
       BoundText(client.user_agent, kUserAgentLimit)});
  if (!r) return Fail(errors::Wrap("failed to start session", r.error()));
  // The id leaves only after its row is stored, so no refresh token can be issued for a session
  // whose insert failed.
  return *id;
}

errors::Result<bool> SessionService::Exists(std::string_view id) const {
  if (!IsSessionID(id)) return false;
  auto d = Database();
  if (!d) return Fail(d.error());
  // A plain First would not promise to see a delete just committed on another node, and a session
  // ended there could still pass the check made after storing a token.
  auto r = (*d)->FirstSynced("SELECT 1 AS x FROM orbo_sessions WHERE id = ?", {id});
  if (r) return true;
  // A missing row is an answer, not a failure. Other errors are passed on, so the caller can tell
  // an ended session from a database that could not be asked.
  if (errors::Is(r.error(), sql::ErrRecordNotFound)) return false;
  return Fail(errors::Wrap("database error", r.error()));
}

// This is an UPDATE and not an upsert, so touching a session that has ended changes nothing and
// does not bring its row back.
void SessionService::Touch(std::string_view id) const {
  auto d = Database();
  if (!d || !IsSessionID(id)) return;
  (void)(*d)->Exec("UPDATE orbo_sessions SET last_used_at = ? WHERE id = ?", {Clock::now(), id});
}

errors::Result<std::vector<Session>> SessionService::List(uint64_t customer_id,
                                                          std::string_view current_token) const {
  auto d = Database();
  if (!d) return Fail(d.error());
  // A session whose tokens have all expired keeps its row but is not listed, because EXISTS wants
  // one that expires after now. seq settles the order of sessions created at the same instant.
  static const std::string q =
      "SELECT s.id, s.customer_id, s.created_at, s.last_used_at, s.ip, s.user_agent "
      "FROM orbo_sessions s WHERE s.customer_id = ? AND EXISTS (SELECT 1 FROM "
      "orbo_refresh_tokens t WHERE t.session_id = s.id AND t.expires_at > ?) "
      "ORDER BY s.created_at DESC, s.seq DESC LIMIT " +
      std::to_string(kListLimit);
  auto rows = (*d)->Query(q, {customer_id, Clock::now()});
  if (!rows) return Fail(errors::Wrap("database error", rows.error()));
  const std::string current = OfRefreshToken(current_token);
  std::vector<Session> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(FromRow(r));
    // The test for empty keeps a caller without a known token from having any session marked as
    // current.
    out.back().Current = !current.empty() && out.back().ID == current;
  }
  return out;
}

// The empty result stands for an empty or unknown token, and also for no database or a failed
// query; callers cannot tell these apart.
std::string SessionService::OfRefreshToken(std::string_view raw_token) const {
  auto d = Database();
  if (!d || raw_token.empty()) return {};
  // Stored as AuthService stores it: the hex SHA-256 of the token's text, compared exactly.
  const std::string hash = crypto::Sha256Hex(raw_token);
  auto r = (*d)->First(
      "SELECT session_id, token_hash FROM orbo_refresh_tokens WHERE token_hash = ? LIMIT 1",
      {hash});
  // SQL may compare text by the column's collation, which can ignore case, so the stored hash is
  // compared again here byte for byte.
  if (!r || r->Text("token_hash") != hash) return {};
  return r->Text("session_id");
}

errors::Result<bool> SessionService::End(uint64_t customer_id, std::string_view id) const {
  if (!IsSessionID(id)) return false;
  auto d = Database();
  if (!d) return Fail(d.error());
  // The row goes first: a rotation that stores its new token and then still finds the row
  // stored that token before this delete, so the delete of the chain below takes it too.
  auto gone =
      (*d)->Exec("DELETE FROM orbo_sessions WHERE id = ? AND customer_id = ?", {id, customer_id});
  if (!gone) return Fail(errors::Wrap("database error", gone.error()));
  // The customer is part of the WHERE above, so zero rows covers both an unknown id and one that
  // belongs to somebody else. Returning here leaves the tokens untouched.
  if (gone->affected_rows == 0) return false;
  auto chain =
      (*d)->Exec("DELETE FROM orbo_refresh_tokens WHERE session_id = ? AND customer_id = ?",
                 {id, customer_id});
  if (!chain) return Fail(errors::Wrap("database error", chain.error()));
  return true;
}

errors::Result<bool> SessionService::EndByUser(uint64_t customer_id, std::string_view id,
                                               const Client& client) const {
  auto ended = End(customer_id, id);
  // An error or a false from End leaves no event. The result of Record is dropped, so an event
  // that could not be stored does not turn a finished sign-out into a failure.
  if (ended && *ended) (void)events_.Record(customer_id, eventService::kSessionEnded, client);
  return ended;
}

errors::Result<uint64_t> SessionService::EndOthers(uint64_t customer_id,
                                                   std::string_view current_token,
                                                   const Client& client) const {
  // An empty keep equals no session id, so the count and both deletes below then cover the
  // customer's sessions without exception.
  const std::string keep = OfRefreshToken(current_token);
  // The count has to be taken before the deletes remove the rows. List gives live sessions only:
  // with A, B and the kept C live and D expired, three rows are deleted (A, B, D) but the result
  // is 2.
  auto live = List(customer_id);
  if (!live) return Fail(live.error());
  const auto others =
      std::count_if(live->begin(), live->end(), [&](const Session& s) { return s.ID != keep; });
  auto d = Database();
  if (!d) return Fail(d.error());
  // As in End: the rows first, then every refresh token outside the kept chain.
  auto gone = (*d)->Exec("DELETE FROM orbo_sessions WHERE customer_id = ? AND id <> ?",
                         {customer_id, keep});
  if (!gone) return Fail(errors::Wrap("database error", gone.error()));
  // In SQL, NULL <> ? is not true, so without the IS NULL arm the tokens that belong to no session
  // would survive.
  auto chain = (*d)->Exec(
      "DELETE FROM orbo_refresh_tokens WHERE customer_id = ? AND (session_id IS NULL OR "
      "session_id <> ?)",
      {customer_id, keep});
  if (!chain) return Fail(errors::Wrap("database error", chain.error()));
  (void)events_.Record(customer_id, eventService::kOtherSessionsEnded, client);
  return static_cast<uint64_t>(others);
}

// Rows go before tokens, as in End. The caller's own session is ended too, so staying signed in
// afterwards takes a new Start. No event is recorded here.
errors::Status SessionService::EndAll(uint64_t customer_id) const {
  auto d = Database();
  if (!d) return Fail(d.error());
  auto gone = (*d)->Exec("DELETE FROM orbo_sessions WHERE customer_id = ?", {customer_id});
  if (!gone) return Fail(errors::Wrap("database error", gone.error()));
  auto chain = (*d)->Exec("DELETE FROM orbo_refresh_tokens WHERE customer_id = ?", {customer_id});
  if (!chain) return Fail(errors::Wrap("database error", chain.error()));
  return errors::Ok();
}

}  // namespace brevalo::service::sessionService
