#pragma once
// The signed-in user's sessions and security events under /api/v1/public/auth, behind the
// guard: GET /sessions, DELETE /sessions/{id}, POST /sessions/revoke-others,
// GET /me/events?limit=N.
#include "app/config/config.hpp"
#include "app/delivery/web/deps.hpp"
#include "app/service/eventService/eventService.hpp"
#include "app/service/sessionService/sessionService.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web::api::public_ {

class SessionHandler {
 public:
  SessionHandler(service::sessionService::SessionService sessions,
                 service::eventService::EventService events, const config::Config& config);

  errors::Status List(::web::Ctx& ctx) const;       // GET /sessions
  errors::Status End(::web::Ctx& ctx) const;        // DELETE /sessions/{id}
  errors::Status EndOthers(::web::Ctx& ctx) const;  // POST /sessions/revoke-others
  errors::Status Events(::web::Ctx& ctx) const;     // GET /me/events

 private:
  service::sessionService::SessionService sessions_;
  service::eventService::EventService events_;
  const config::Config* config_;
};

// The customer id the guard stored ("userID"); 0 when there is none.
uint64_t SignedInID(const ::web::Ctx& ctx);

// Registers the four routes on `guarded` (a group behind the authentication guard).
void SessionRoutes(::web::Group& guarded, const delivery::web::Deps& deps);

}  // namespace brevalo::delivery::web::api::public_
