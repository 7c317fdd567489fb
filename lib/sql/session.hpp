#pragma once
// What a Session holds: its pool and the connection it has taken from it. Internal to lib/sql.
#include <memory>

#include "lib/sql/conn.hpp"
#include "lib/sql/pool.hpp"
#include "lib/sql/sql.hpp"

namespace sql {

struct Session::State {
  internal::Pool* pool = nullptr;
  std::unique_ptr<internal::Conn> conn;
};

}  // namespace sql
