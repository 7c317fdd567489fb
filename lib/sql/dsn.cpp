/*
 * Turns a data source name of the form user:password@tcp(host:port)/database?key=value into the
 * Options a connection is opened with. ParseDSN works from left to right on views into the
 * caller's string, cutting off each part once it is read and copying what it keeps into Options.
 * The first malformed part ends the parse with an "invalid DSN" error, so no half-filled Options
 * are returned.
 */
#include <charconv>

#include "lib/sql/sql.hpp"
#include "lib/text/strconv.hpp"

namespace sql {
namespace {

errors::Error Invalid(std::string_view why) {
  return errors::Error::New("invalid DSN: " + std::string(why));
}

// A duration in Go's syntax ("5s", "1m30s", "250ms"), rounded up to whole seconds; a
// negative one names no timeout and is refused.
std::optional<std::chrono::seconds> ParseSeconds(std::string_view s) {
  auto d = text::ParseDuration(s);
  if (!d || d->count() < 0) return std::nullopt;
  // Rounding up keeps a short timeout from becoming zero: "250ms" gives 1 second and "1m30s" gives
  // 90.
  return std::chrono::ceil<std::chrono::seconds>(*d);
}

}  // namespace

errors::Result<Options> ParseDSN(std::string_view dsn) {
  Options o;
  // The network part starts at the last "@tcp(" / "@unix(", so that a password may hold
  // '@', ':' and '/' characters.
  size_t net = std::string_view::npos;
  bool is_unix = false;
  for (std::string_view marker : {"@tcp(", "@unix("}) {
    const size_t p = dsn.rfind(marker);
    if (p != std::string_view::npos && (net == std::string_view::npos || p > net)) {
      net = p;
      is_unix = marker == "@unix(";
    }
  }
  std::string_view rest;
  if (net != std::string_view::npos) {
    const std::string_view cred = dsn.substr(0, net);
    // The first colon splits the credentials, so only the password may hold more of them: "u:a:b"
    // is user "u" with password "a:b".
    const size_t colon = cred.find(':');
    o.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) o.password = std::string(cred.substr(colon + 1));
    // Skips just the '@', so that rest starts with "tcp(" or "unix(" as it does without
    // credentials, and the prefix cut below fits both.
    rest = dsn.substr(net + 1);
  } else if (dsn.starts_with("tcp(") || dsn.starts_with("unix(")) {
    is_unix = dsn.starts_with("unix(");
    rest = dsn;
  } else {
    return errors::Fail(Invalid("expected a network address such as tcp(host:port)"));
  }
  rest.remove_prefix(is_unix ? 5 : 4);
  const size_t close = rest.find(')');
  if (close == std::string_view::npos) {
    return errors::Fail(Invalid("network address not terminated (missing closing brace)"));
  }
  const std::string_view addr = rest.substr(0, close);
  rest.remove_prefix(close + 1);
  // The slash is required even when no database name follows it.
  if (rest.empty() || rest[0] != '/') {
    return errors::Fail(Invalid("missing the slash separating the database name"));
  }
  rest.remove_prefix(1);

  if (is_unix) {
    o.unix_socket = std::string(addr);
    // The MySQL client library uses a Unix socket only for a missing host or "localhost".
    o.host = "localhost";
  } else {
    std::string_view host = addr;
    std::string_view port;
    if (addr.starts_with('[')) {  // [::1]:3306
      const size_t end = addr.find(']');
      if (end == std::string_view::npos) return errors::Fail(Invalid("bad IPv6 address"));
      // For "[::1]:3306" end is 4, so the host is "::1" and the port starts at index 6. With
      // "[::1]" alone the port stays empty.
      host = addr.substr(1, end - 1);
      if (end + 1 < addr.size()) {
        if (addr[end + 1] != ':') return errors::Fail(Invalid("bad IPv6 address"));
        port = addr.substr(end + 2);
      }
    } else if (const size_t c = addr.rfind(':'); c != std::string_view::npos) {
      host = addr.substr(0, c);
      port = addr.substr(c + 1);
    }
    o.host = host.empty() ? "127.0.0.1" : std::string(host);
    // An empty port, as in "tcp(db)" or "tcp(db:)", leaves the default of Options in place.
    if (!port.empty()) {
      unsigned p = 0;
      const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
      // from_chars stops at the first character that is no digit, so the ptr check is what refuses
      // "33x"; the range check refuses "70000".
      if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535) {
        return errors::Fail(Invalid("invalid port \"" + std::string(port) + "\""));
      }
      o.port = p;
    }
  }

  const size_t q = rest.find('?');
  o.database = std::string(rest.substr(0, q));
  if (q == std::string_view::npos) return o;
  std::string_view params = rest.substr(q + 1);
  while (!params.empty()) {
    const size_t amp = params.find('&');
    const std::string_view kv = params.substr(0, amp);
    // The last pair leaves params empty, which ends the loop. A repeated key overwrites the
    // earlier value.
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    const size_t eq = kv.find('=');
    const std::string_view key = kv.substr(0, eq);
    const std::string_view val =
        eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1);
    if (key == "charset") {
      // Go accepts a comma-separated preference list; the first entry is the one we ask for.
      o.charset = std::string(val.substr(0, val.find(',')));
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      const auto secs = ParseSeconds(val);
      if (!secs) return errors::Fail(Invalid("invalid duration for " + std::string(key)));
      if (key == "timeout") o.connect_timeout = *secs;
      if (key == "readTimeout") o.read_timeout = *secs;
      if (key == "writeTimeout") o.write_timeout = *secs;
    }
    // parseTime and loc=Local describe what this layer always does: DATETIME columns are
    // read as times in the process's local zone.
  }
  return o;
}

}  // namespace sql
