#pragma once
// Sessions: one sign-in on one device. A session starts at a sign-in (password, registration
// completion, Google), keeps its opaque id through every refresh-token rotation (each refresh
// token row carries it), and ends when it is signed out or ended from another device: its row
// and every refresh token of its chain are deleted then.
//
//   SessionService sessions(db);
//   auto id = sessions.Start(customer_id, {ip, user_agent});  // then CreateRefreshToken(.., *id)
//   sessions.End(customer_id, id);                            // its refresh tokens stop working
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/eventService/client.hpp"
#include "app/service/eventService/eventService.hpp"
#include "lib/errors/errors.hpp"

namespace sql {
class DB;
}

namespace brevalo::service::sessionService {

using Time = std::chrono::system_clock::time_point;

using eventService::BoundText;
using eventService::Client;
using eventService::kAddressLimit;
using eventService::kUserAgentLimit;
// True for the form of a session id: 32 lower-case hexadecimal characters.
bool IsSessionID(std::string_view id);

struct Session {
  std::string ID;
  bool Current = false;  // the session of the refresh token the caller presented
  uint64_t CustomerID = 0;
  Time CreatedAt{};
  Time LastUsedAt{};
  std::string IP;
  std::string UserAgent;
};

class SessionService {
 public:
  // Without a database every call fails with db::ErrNoDatabase (wrapped). The ends of
  // sessions that a user asks for are recorded through events.
  SessionService() = default;
  SessionService(std::shared_ptr<sql::DB> db, eventService::EventService events)
      : db_(std::move(db)), events_(std::move(events)) {}

  // A new session of the customer; its id, for the refresh tokens it issues.
  errors::Result<std::string> Start(uint64_t customer_id, const Client& client) const;
  // Whether the session still exists, as of every write committed before the call (also on
  // another node of a cluster): what a token issue checks after storing its token.
  errors::Result<bool> Exists(std::string_view id) const;
  // Stamps the session's last use (a refresh); a failure is ignored.
  void Touch(std::string_view id) const;
  // The customer's live sessions (those holding a refresh token that has not expired),
  // newest first, at most 200; Current marks the one whose chain holds current_token (the
  // caller's refresh token, may be empty).
  errors::Result<std::vector<Session>> List(uint64_t customer_id,
                                            std::string_view current_token = "") const;
  // The id of the session whose chain holds this raw refresh token; "" for none.
  std::string OfRefreshToken(std::string_view raw_token) const;
  // Ends the customer's session `id`: false (nothing ended) when the customer has no session
  // of that id, whoever else may have one.
  errors::Result<bool> End(uint64_t customer_id, std::string_view id) const;
  // End, asked for by the customer from client: a session_ended event when one ended.
  errors::Result<bool> EndByUser(uint64_t customer_id, std::string_view id,
                                 const Client& client) const;
  // Ends every session of the customer but the one whose chain holds current_token (all when
  // it is empty or unknown), with an other_sessions_ended event. The number of live sessions
  // ended.
  errors::Result<uint64_t> EndOthers(uint64_t customer_id, std::string_view current_token,
                                     const Client& client) const;
  // Ends every session and deletes every refresh token of the customer (those of no session
  // too): what a change of password or address does.
  errors::Status EndAll(uint64_t customer_id) const;

 private:
  errors::Result<sql::DB*> Database() const;
  std::shared_ptr<sql::DB> db_;
  eventService::EventService events_;
};

}  // namespace brevalo::service::sessionService
