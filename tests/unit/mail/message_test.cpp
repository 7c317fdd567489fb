// Composing messages: encoded-word headers, the date, the plain text of an HTML body, and the
// multipart/alternative layout with the HTML part byte for byte.
#include "lib/mail/message.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "lib/crypto/crypto.hpp"
#include "tests/support/zone.hpp"

namespace {

// The text an encoded-word header stands for (RFC 2047 B encoding of UTF-8), and every word
// checked for its form and length on the way.
std::string DecodeWords(const std::string& value) {
  std::string out;
  static const std::regex kWord(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=)");
  std::size_t at = 0;
  while (at < value.size()) {
    // Words are joined by CR LF and a space, three bytes, which is why the next word starts at end
    // + 3. When no fold is left, end is npos and the word runs to the end of the value.
    std::size_t end = value.find("\r\n ", at);
    const std::string word = value.substr(at, end == std::string::npos ? end : end - at);
    // RFC 2047 allows an encoded word at most 75 characters, delimiters included.
    EXPECT_LE(word.size(), 75u) << word;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(word, m, kWord)) << word;
    std::string b64 = m[1];
    // Header words use the standard alphabet with padding, while Base64UrlDecode refuses '+', '/'
    // and '='. The two characters are translated here and the padding is stripped below.
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    auto bytes = crypto::Base64UrlDecode(b64);
    EXPECT_TRUE(bytes) << word;
    // Each word holds whole UTF-8 sequences: a continuation byte never starts one.
    if (bytes && !bytes->empty()) {
      // Continuation bytes have the form 10xxxxxx, so masking with 0xc0 gives 0x80 for them. A
      // word starting with one means that a character was split across two words.
      EXPECT_NE(static_cast<unsigned char>((*bytes)[0]) & 0xc0, 0x80) << word;
    }
    // A word that failed to decode has been reported above; the loop goes on with nothing added
    // for it.
    out += bytes.value_or("");
    at = end == std::string::npos ? value.size() : end + 3;
  }
  return out;
}

TEST(EncodeHeaderText, AsciiStaysAndEverythingElseBecomesWholeEncodedWords) {
  EXPECT_EQ(mail::EncodeHeaderText("Reset your password"), "Reset your password");
  EXPECT_EQ(mail::EncodeHeaderText(""), "");
  // "=?UTF-8?B?" and "?=" take 12 of the 75 characters, leaving room for 60 Base64 digits, or 45
  // bytes. The 60 letters with a two-byte character after them make 62 bytes and so need a second
  // word.
  const std::string cases[] = {
      "Potwierdź swój adres e-mail",
      "Zresetuj hasło",
      std::string(60, 'a') + "ż",
      "ąęółśżźćń ĄĘÓŁŚŻŹĆŃ ąęółśżźćń ĄĘÓŁŚŻŹĆŃ ąęółśżźćń ĄĘÓŁŚŻŹĆŃ 😀😀😀",
      "line\r\nBcc: evil@example.test",  // a line break never reaches the header
      "tab\there",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const std::string encoded = mail::EncodeHeaderText(text);
    // The tab case is pure ASCII and must be encoded all the same: control characters do not count
    // as plain text.
    EXPECT_TRUE(encoded.starts_with("=?UTF-8?B?"));
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      const auto u = static_cast<unsigned char>(encoded[i]);
      EXPECT_LT(u, 0x80u);
      if (encoded[i] == '\n') {
        // Looking one back is possible because the value starts with "=?", so a line feed is never
        // its first character.
        EXPECT_EQ(encoded.substr(i - 1, 3), "\r\n ");  // folds only
      }
    }
    EXPECT_EQ(DecodeWords(encoded), text);
  }
}

TEST(FormatDate, RfcDateInTheLocalZone) {
  support::ScopedZone zone;
  const auto t = std::chrono::system_clock::from_time_t(1798916164);  // 2027-01-02 18:56:04 UTC
  // The same instant is formatted in each zone, so only the local time and the offset may change.
  support::ScopedZone::Use("UTC");
  EXPECT_EQ(mail::FormatDate(t), "Sat, 02 Jan 2027 18:56:04 +0000");
  support::ScopedZone::Use("Europe/Warsaw");
  EXPECT_EQ(mail::FormatDate(t), "Sat, 02 Jan 2027 19:56:04 +0100");
  // An offset that is not a whole hour: 18:56 less 3:30 is 15:26, and the sign has to cover the
  // minutes too.
  support::ScopedZone::Use("America/St_Johns");
  EXPECT_EQ(mail::FormatDate(t), "Sat, 02 Jan 2027 15:26:04 -0330");
}

TEST(PlainTextOf, TheWordsAndLinksOfAnEmailDocument) {
  // Mixes text that must vanish (title, style, comment) with runs of blanks, named, decimal and
  // hex character references, an unknown reference and a '<' that opens no tag.
  const std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Skipped title</title>"
      "<style>\n.button { color: #fff; }\n</style></head><body style=\"margin:0\">"
      "<div class=\"container\"><div class=\"email-header\"><h1>Email verification</h1></div>"
      "<div class=\"email-body\"><p>Hello,</p><p>Thank you   for\n registering.</p>"
      "<div style=\"text-align: center;\"><a href=\"https://p.test/en/verify-email?token=a&amp;b\""
      " class=\"button\">Verify email address</a></div>"
      "<p>Or copy this link:</p><div class=\"link-container\">https://p.test/x</div>"
      "<p><strong>Name:</strong> Ann &amp; &lt;Co&gt; O&#39;Brien &#34;A&#x142;&quot;</p>"
      "<p>Line one<br>line two &unknown; 5 < 6</p>"
      "<p><a href=\"https://p.test/x\">https://p.test/x</a></p>"
      "<!-- not text --></div><div class=\"email-footer\"><p>© 2027 Brevalo. Automated.</p>"
      "</div></div></body></html>";
  // A link whose text differs from its target gives the text with the URL on the next line; a link
  // showing its own URL gives it once. Blocks are parted by one empty line, br gives a single
  // break, and the whole ends in one line feed.
  EXPECT_EQ(mail::PlainTextOf(html),
            "Email verification\n\n"
            "Hello,\n\n"
            "Thank you for registering.\n\n"
            "Verify email address\n"
            "https://p.test/en/verify-email?token=a&b\n\n"
            "Or copy this link:\n\n"
            "https://p.test/x\n\n"
            "Name: Ann & <Co> O'Brien \"Ał\"\n\n"
            "Line one\n"
            "line two &unknown; 5 < 6\n\n"
            "https://p.test/x\n\n"
            "© 2027 Brevalo. Automated.\n");
}

TEST(Compose, HeadersThenAPlainTextAndTheHtmlPartByteForByte) {
  mail::Message m;
  m.from_name = "Brevalo Team";
  m.from_address = "noreply@brevalo.test";
  m.to = "ann@example.com";
  m.subject = "Potwierdź swój adres e-mail";
  // Bare line feeds here must come out as CR LF, while those inside the HTML below must stay as
  // they are.
  m.text = "Hello,\n\nclick: https://p.test/x\n";
  m.html = "<!doctype html><html><head><style>\n.a{}\n</style></head><body>zażółć</body></html>";
  const auto date = std::chrono::system_clock::from_time_t(1798916164);
  const std::string msg = mail::Compose(m, date, "0123abcd");

  // The first empty line closes the header block; end is the position of the CR that finishes the
  // last header.
  const std::size_t end = msg.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> headers;
  // The bound is end + 2 so that the break after the last header is still within reach; after it,
  // at equals end + 2 and the loop stops.
  for (std::size_t at = 0; at < end + 2;) {
    const std::size_t crlf = msg.find("\r\n", at);
    headers.push_back(msg.substr(at, crlf - at));
    at = crlf + 2;
  }
  // The subject is 29 bytes and fits one encoded word. A folded one would add a line and shift the
  // headers checked below.
  ASSERT_EQ(headers.size(), 7u) << msg.substr(0, end);
  EXPECT_EQ(headers[0], "From: Brevalo Team <noreply@brevalo.test>");
  EXPECT_EQ(headers[1], "To: ann@example.com");
  ASSERT_TRUE(headers[2].starts_with("Subject: =?UTF-8?B?"));
  // Skips the nine characters of "Subject: ".
  EXPECT_EQ(DecodeWords(headers[2].substr(9)), m.subject);
  EXPECT_EQ(headers[3], "Date: " + mail::FormatDate(date));
  // The id is the one passed in, and the domain is that of the sender's address. The same id also
  // forms the boundary.
  EXPECT_EQ(headers[4], "Message-ID: <0123abcd@brevalo.test>");
  EXPECT_EQ(headers[5], "MIME-Version: 1.0");
  EXPECT_EQ(headers[6], "Content-Type: multipart/alternative; boundary=\"=_alt_0123abcd\"");

  // The CR LF in front of each later boundary belongs to the delimiter and not to the part, so the
  // HTML ends exactly where m.html does.
  EXPECT_EQ(msg.substr(end + 4),
            "--=_alt_0123abcd\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n"
            "Hello,\r\n\r\nclick: https://p.test/x\r\n"
            "\r\n--=_alt_0123abcd\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                m.html + "\r\n--=_alt_0123abcd--\r\n");
}

TEST(Compose, DisplayNamesAreQuotedOrEncodedAsTheyNeed) {
  struct Case {
    const char* name;
    const char* from;
  };
  // An empty name drops the angle brackets as well. A comma would split the address list unless
  // quoted, a quote inside quotes needs a backslash, and a non-ASCII name becomes an encoded word,
  // which stands unquoted.
  const Case cases[] = {
      {"", "From: noreply@brevalo.test"},
      {"Brevalo", "From: Brevalo <noreply@brevalo.test>"},
      {"Brevalo, Inc.", "From: \"Brevalo, Inc.\" <noreply@brevalo.test>"},
      {"Say \"hi\"", "From: \"Say \\\"hi\\\"\" <noreply@brevalo.test>"},
      {"Brévalo", "From: =?UTF-8?B?QnLDqXZhbG8=?= <noreply@brevalo.test>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mail::Message m;
    m.from_name = c.name;
    m.from_address = "noreply@brevalo.test";
    const std::string msg = mail::Compose(m, std::chrono::system_clock::now(), "x1");
    // From is the first header, so the text up to the first CR LF is the whole of it.
    EXPECT_EQ(msg.substr(0, msg.find("\r\n")), c.from);
  }
}

TEST(Utf8Headers, EncodedWordsOfTheHeaderBecomeUtf8AndTheBodyStays) {
  mail::Message m;
  m.from_name = "Brévalo Zespół";
  m.from_address = "noreply@brevalo.test";
  m.to = "łucja@example.test";
  m.subject = "Potwierdź swój adres e-mail " + std::string(40, 'x') + " ąę";  // two words
  m.text = "=?UTF-8?B?QnLDqXZhbG8=?= stays in the body\n";
  m.html = "<p>=?UTF-8?B?QnLDqXZhbG8=?=</p>";
  const std::string composed = mail::Compose(m, std::chrono::system_clock::now(), "ab12");
  // Without a fold in the input, the check below would not show that neighbouring words are joined
  // without a gap.
  ASSERT_NE(composed.find("\r\n =?UTF-8?B?"), std::string::npos) << "the subject is folded";
  const std::string sent = mail::Utf8Headers(composed);
  EXPECT_TRUE(
      sent.starts_with("From: Brévalo Zespół <noreply@brevalo.test>\r\n"
                       "To: łucja@example.test\r\n"
                       "Subject: " +
                       m.subject + "\r\nDate: "))
      << sent.substr(0, 300);
  // Everything after the header block is as composed.
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n")), composed.substr(composed.find("\r\n\r\n")));
  // A word whose text would put a line break into the header stays as it is.
  const std::string injected =
      "Subject: " + mail::EncodeHeaderText("a\r\nBcc: x@evil.test") + "\r\n\r\nbody";
  EXPECT_EQ(mail::Utf8Headers(injected), injected);
  // The header has nothing to decode, and the word after the empty line is body, so the message
  // comes back unchanged.
  EXPECT_EQ(mail::Utf8Headers("Subject: plain\r\n\r\n=?UTF-8?B?eA==?="),
            "Subject: plain\r\n\r\n=?UTF-8?B?eA==?=");
}

}  // namespace
