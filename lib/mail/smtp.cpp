#include "lib/mail/smtp.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <exception>
#include <optional>
#include <vector>

#include "lib/crypto/crypto.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/mail/message.hpp"
#include "lib/text/ascii.hpp"

namespace mail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A reply larger than this is not SMTP; stop reading instead of growing without bound.
constexpr std::size_t kMaxReply = 64 * 1024;

errors::Error Fail(std::string text) { return errors::Error::New(std::move(text)); }

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // text after "ddd-" / "ddd "

  // "535 5.7.8 Authentication credentials invalid"; continuation lines joined by "\n".
  std::string Text() const {
    std::string out = std::to_string(code);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += i == 0 ? " " : "\n";
      out += lines[i];
    }
    return out;
  }
};

bool IsLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

class Session {
 public:
  explicit Session(const SmtpSettings& settings)
      : settings_(settings), socket_(io_), tls_ctx_(asio::ssl::context::tls_client) {
    addr_ = settings.host.find(':') != std::string::npos
                ? "[" + settings.host + "]:" + std::to_string(settings.port)
                : settings.host + ":" + std::to_string(settings.port);
  }

  errors::Status Connect() {
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    error_code ec;
    bool done = false;
    resolver.async_resolve(settings_.host, std::to_string(settings_.port),
                           [&](const error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             endpoints = std::move(r);
                             done = true;
                           });
    if (!RunBounded(done, [&] { resolver.cancel(); }))
      return errors::Fail(Fail("dial tcp " + addr_ + ": i/o timeout"));
    if (ec) return errors::Fail(Fail("dial tcp " + addr_ + ": lookup: " + ec.message()));

    done = false;
    asio::async_connect(socket_, endpoints, [&](const error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!RunBounded(done, [&] { socket_.close(); }))
      return errors::Fail(Fail("dial tcp " + addr_ + ": i/o timeout"));
    if (ec) return errors::Fail(Fail("dial tcp " + addr_ + ": " + ec.message()));
    return errors::Ok();
  }

  // Reads one complete reply, following "ddd-" continuation lines to the "ddd " line.
  errors::Result<Reply> ReadReply() {
    Reply reply;
    for (;;) {
      auto line = ReadLine();
      if (!line) return errors::Fail(line.error());
      const std::string& l = *line;
      const bool digits = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                          std::isdigit(static_cast<unsigned char>(l[1])) &&
                          std::isdigit(static_cast<unsigned char>(l[2]));
      if (!digits || (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
        return errors::Fail(Fail("smtp: short response: " + l));
      const int code = std::stoi(l.substr(0, 3));
      if (reply.lines.empty()) {
        reply.code = code;
      } else if (code != reply.code) {
        return errors::Fail(Fail("smtp: inconsistent codes in multi-line reply: " + l));
      }
      reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
  }

  // Reads a reply and fails with its code and text unless the code is `expect`; an `expect`
  // of one digit takes any code of that class (2: every 2xx).
  errors::Result<Reply> Expect(int expect) {
    auto reply = ReadReply();
    if (!reply) return reply;
    const bool ok = expect < 10 ? reply->code / 100 == expect : reply->code == expect;
    if (!ok) return errors::Fail(Fail(reply->Text()));
    return reply;
  }

  errors::Result<Reply> Cmd(std::string_view line, int expect) {
    if (auto st = Write(std::string(line) + "\r\n"); !st) return errors::Fail(st.error());
    return Expect(expect);
  }

  errors::Status Write(std::string data) {
    error_code ec;
    bool done = false;
    auto handler = [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(data), handler);
    } else {
      asio::async_write(socket_, asio::buffer(data), handler);
    }
    if (!RunBounded(done, [&] { socket_.close(); }))
      return errors::Fail(Fail("write tcp " + addr_ + ": i/o timeout"));
    if (ec) return errors::Fail(Fail("write tcp " + addr_ + ": " + ec.message()));
    return errors::Ok();
  }

  // Switches the connection to TLS, checking the chain against the trust store and the
  // certificate's names against the configured host.
  errors::Status StartTls() {
    error_code ec;
    tls_ctx_.set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec) {
      if (settings_.ca_file.empty()) {
        tls_ctx_.set_default_verify_paths(ec);
      } else {
        tls_ctx_.load_verify_file(settings_.ca_file, ec);
      }
    }
    if (ec) return errors::Fail(Fail("tls: trust store: " + ec.message()));

    tls_.emplace(socket_, tls_ctx_);
    SSL* ssl = tls_->native_handle();
    error_code ip_ec;
    (void)asio::ip::make_address(settings_.host, ip_ec);
    if (!ip_ec) {
      // An address literal is matched against the certificate's IP entries; SNI takes names only.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), settings_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, settings_.host.c_str());
      SSL_set1_host(ssl, settings_.host.c_str());
    }

    bool done = false;
    tls_->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
      ec = e;
      done = true;
    });
    if (!RunBounded(done, [&] { socket_.close(); }))
      return errors::Fail(Fail("tls: handshake: i/o timeout"));
    if (ec) {
      std::string text = "tls: " + ec.message();
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        text += " (";
        text += X509_verify_cert_error_string(verify);
        text += ")";
      }
      return errors::Fail(Fail(std::move(text)));
    }
    // Anything the server sent before the handshake is not covered by TLS: drop it.
    buf_.clear();
    return errors::Ok();
  }

  bool Tls() const { return tls_.has_value(); }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  errors::Result<std::string> ReadLine() {
    std::size_t n = 0;
    error_code ec;
    auto pos = buf_.find("\r\n");
    if (pos == std::string::npos) {
      bool done = false;
      auto handler = [&](const error_code& e, std::size_t len) {
        ec = e;
        n = len;
        done = true;
      };
      auto dyn = asio::dynamic_buffer(buf_, kMaxReply);
      if (tls_) {
        asio::async_read_until(*tls_, dyn, "\r\n", handler);
      } else {
        asio::async_read_until(socket_, dyn, "\r\n", handler);
      }
      if (!RunBounded(done, [&] { socket_.close(); }))
        return errors::Fail(Fail("read tcp " + addr_ + ": i/o timeout"));
      if (ec == asio::error::not_found) return errors::Fail(Fail("smtp: reply line too long"));
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return errors::Fail(Fail("read tcp " + addr_ + ": unexpected EOF"));
      if (ec) return errors::Fail(Fail("read tcp " + addr_ + ": " + ec.message()));
      pos = n - 2;
    }
    std::string line = buf_.substr(0, pos);
    buf_.erase(0, pos + 2);
    return line;
  }

  // Runs the started operation for at most the timeout. On expiry `cancel` aborts it and
  // its handler is drained, so no handler outlives the locals it refers to.
  template <class Cancel>
  bool RunBounded(const bool& done, Cancel cancel) {
    io_.restart();
    io_.run_for(settings_.timeout);
    if (done) return true;
    cancel();
    io_.restart();
    io_.run();
    return false;
  }

  const SmtpSettings& settings_;
  std::string addr_;
  asio::io_context io_;
  tcp::socket socket_;
  asio::ssl::context tls_ctx_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  std::string buf_;
};

struct Extensions {
  bool starttls = false;
  bool auth = false;
  bool eight_bit = false;  // 8BITMIME
  bool smtputf8 = false;
};

Extensions ParseEhlo(const Reply& reply) {
  Extensions ext;
  // The first line is the server's greeting name; each further line is one keyword.
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string& line = reply.lines[i];
    const std::string keyword = text::AsciiStrToUpper(line.substr(0, line.find(' ')));
    if (keyword == "STARTTLS") ext.starttls = true;
    if (keyword == "AUTH") ext.auth = true;
    if (keyword == "8BITMIME") ext.eight_bit = true;
    if (keyword == "SMTPUTF8") ext.smtputf8 = true;
  }
  return ext;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool NonAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

errors::Status Exchange(Session& s, const SmtpSettings& settings, std::string_view from,
                        std::span<const std::string> to, std::string_view message) {
  if (auto st = s.Connect(); !st) return st;
  if (auto r = s.Expect(220); !r) return errors::Fail(r.error());

  // EHLO first. HELO means neither TLS nor AUTH, so only a relay on this host may be spoken to
  // that way: elsewhere a refused EHLO could be a machine in the middle stripping STARTTLS.
  std::optional<Extensions> ext;
  if (auto r = s.Cmd("EHLO localhost", 250)) {
    ext = ParseEhlo(*r);
  } else if (!IsLocalHost(settings.host)) {
    return errors::Fail(r.error());
  } else if (auto h = s.Cmd("HELO localhost", 250); !h) {
    return errors::Fail(h.error());
  }

  if (ext && ext->starttls) {
    if (auto r = s.Cmd("STARTTLS", 220); !r) return errors::Fail(r.error());
    if (auto st = s.StartTls(); !st) return st;
    // Extensions offered before TLS may have been forged; ask again.
    auto r = s.Cmd("EHLO localhost", 250);
    if (!r) return errors::Fail(r.error());
    ext = ParseEhlo(*r);
  }

  if (ext) {
    if (!ext->auth) return errors::Fail(Fail("smtp: server doesn't support AUTH"));
    if (!s.Tls() && !IsLocalHost(settings.host))
      return errors::Fail(Fail("unencrypted connection"));
    // RFC 4616: empty authorisation identity, user name, password.
    std::string plain;
    plain.push_back('\0');
    plain += settings.user;
    plain.push_back('\0');
    plain += settings.password;
    auto r = s.Cmd("AUTH PLAIN " + crypto::Base64Encode(plain), 235);
    if (!r) {
      // PLAIN has no second round; a challenge means the server wants something else.
      if (r.error().Text().starts_with("334")) {
        (void)s.Cmd("*", 501);
        return errors::Fail(Fail("smtp: unexpected server challenge"));
      }
      return errors::Fail(r.error());
    }
  }

  // The body is raw UTF-8: declare it where the relay understands the declaration.
  std::string mail_from = "MAIL FROM:<" + std::string(from) + ">";
  if (ext && ext->eight_bit) mail_from += " BODY=8BITMIME";
  bool utf8_address = NonAscii(from);
  for (const auto& rcpt : to) utf8_address = utf8_address || NonAscii(rcpt);
  const bool smtputf8 = ext && ext->smtputf8 && utf8_address;
  if (smtputf8) mail_from += " SMTPUTF8";
  if (auto r = s.Cmd(mail_from, 250); !r) return errors::Fail(r.error());
  for (const auto& rcpt : to) {
    // 250 or 251 ("will forward") and any other 2xx: the recipient is accepted.
    if (auto r = s.Cmd("RCPT TO:<" + rcpt + ">", 2); !r) return errors::Fail(r.error());
  }
  if (auto r = s.Cmd("DATA", 354); !r) return errors::Fail(r.error());
  // Sent with SMTPUTF8, header fields may carry UTF-8 as it is: the encoded-words go.
  if (auto st = s.Write(EncodeData(smtputf8 ? Utf8Headers(message) : std::string(message))); !st)
    return st;
  if (auto r = s.Expect(250); !r) return errors::Fail(r.error());

  // The relay has taken the message; a failed goodbye does not undo that.
  (void)s.Cmd("QUIT", 221);
  return errors::Ok();
}

}  // namespace

std::string EncodeData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    // CR LF, a bare CR and a bare LF all end a line: a relay that took a bare CR or LF as a
    // line end would otherwise read "<CR>.<CR><LF>" as the end of the message.
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = false;
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

errors::Status SendMail(const SmtpSettings& settings, std::string_view from,
                        std::span<const std::string> to, std::string_view message) {
  // A line break would let an address smuggle further SMTP commands.
  bool bad = HasLineBreak(from);
  for (const auto& rcpt : to) bad = bad || HasLineBreak(rcpt);
  if (bad) return errors::Fail(Fail("smtp: A line must not contain CR or LF"));

  // The exchange blocks on the relay: a fiber hands it to a blocking thread.
  return fiber::RunFlat(fiber::Kind::kMail, [&]() -> errors::Status {
    // Asio and its TLS layer report set-up failures as exceptions; they end here as values.
    try {
      Session session(settings);
      auto st = Exchange(session, settings, from, to, message);
      session.Close();
      return st;
    } catch (const std::exception& e) {
      return errors::Fail(Fail(std::string("smtp: ") + e.what()));
    }
  });
}

}  // namespace mail
