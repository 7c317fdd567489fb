#pragma once
// Runs one statement on one connection. Internal to lib/sql.
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/sql/conn.hpp"
#include "lib/sql/sql.hpp"

namespace sql::internal {

struct Outcome {
  std::vector<Row> rows;
  ExecResult exec;
};

enum class Retry { kNo, kSafe };

class Runner {
 public:
  Runner(Conn& c, std::string_view sql) : c_(c), sql_(sql) {}

  // *retry is set when the statement certainly did not run and may be tried again.
  errors::Result<Outcome> Run(const Args& args, Retry* retry);

  // False while the statement certainly never ran on the server (it failed before execution).
  bool Reached() const { return reached_; }

 private:
  errors::Result<Prepared*> Prepare(Retry* retry);
  std::unexpected<errors::Error> StmtFail(MYSQL_STMT* stmt);
  errors::Result<std::vector<Row>> Fetch(Prepared& p);

  Conn& c_;
  std::string_view sql_;
  bool reached_ = false;
};

}  // namespace sql::internal
