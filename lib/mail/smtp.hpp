#pragma once
// A small SMTP client: one connection per message, STARTTLS when offered,
// AUTH PLAIN only where the credentials cannot be read on the wire.
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace mail {

struct SmtpSettings {
  std::string host;  // also the name the certificate and the PLAIN mechanism are bound to
  int port = 587;
  std::string user;
  std::string password;
  // Bounds each step: name lookup, connect, TLS handshake, every write and every reply wait.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::string ca_file;  // PEM bundle to trust; empty = the system trust store
};

// Sends message (headers, blank line, body) from `from` to every address of `to` in one
// exchange: EHLO (HELO when refused, only by a relay on this host), STARTTLS when listed,
// AUTH PLAIN after EHLO, MAIL FROM (with BODY=8BITMIME, and SMTPUTF8 for an address beyond
// ASCII, when listed; the header fields' encoded-words then go out as UTF-8, see
// Utf8Headers), RCPT TO (any 2xx accepts), DATA, QUIT. Replies that refuse a step give an
// error holding the server's code and text, e.g. "535 5.7.8 Authentication credentials invalid".
// Safe to call from many threads at once; nothing is retried or logged.
errors::Status SendMail(const SmtpSettings& settings, std::string_view from,
                        std::span<const std::string> to, std::string_view message);

// The DATA payload for message: every line break (CR LF, bare CR or bare LF) written as CR LF,
// lines beginning with '.' given a second '.', a final CR LF added when missing, and the closing
// ".\r\n".
std::string EncodeData(std::string_view message);

}  // namespace mail
