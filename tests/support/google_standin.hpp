#pragma once
// Test-side handles for the two Python helpers: the stand-in for Google's token and user-info
// endpoints (google_standin.py) and the recording SMTP relay (smtp_relay.py), each a child
// process on a loopback port chosen by the system.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "tests/support/support.hpp"

namespace support {

// A helper script run with /usr/bin/python3 (which has the Debian packages the helpers use),
// started with "--ready-file <dir>/ready" added to args; returns once that file names the port.
struct PythonHelper {
  std::unique_ptr<ServerProcess> process;
  std::filesystem::path dir;  // the helper's files
  int port = 0;
};
errors::Result<PythonHelper> StartPythonHelper(std::string_view script,
                                               const std::filesystem::path& dir,
                                               std::vector<std::string> args);

class GoogleStandin {
 public:
  static errors::Result<std::unique_ptr<GoogleStandin>> Start();

  // Replaces the behaviour (see google_standin.py); read again by every request.
  void Configure(std::string_view json);
  std::string BaseURL() const;      // "http://127.0.0.1:<port>"
  std::string TokenURL() const;     // .../token
  std::string UserInfoURL() const;  // .../oauth2/v2/userinfo
  // The requests received so far, one JSON object text per request, oldest first.
  std::vector<std::string> Requests() const;
  void ClearRequests();

 private:
  GoogleStandin() = default;
  PythonHelper helper_;
};

class SmtpRelay {
 public:
  // A relay that offers AUTH PLAIN, accepts any credential and records every message.
  static errors::Result<std::unique_ptr<SmtpRelay>> Start();
  int Port() const { return helper_.port; }
  // The recorded messages (JSON texts with mail_from, rcpt_tos, data), in arrival order.
  std::vector<std::string> Messages() const;

 private:
  SmtpRelay() = default;
  PythonHelper helper_;
};

}  // namespace support
