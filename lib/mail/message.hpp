#pragma once
// Composing the messages SendMail carries: RFC 5322 headers (Date, Message-ID, non-ASCII text
// as RFC 2047 encoded-words) and a MIME multipart/alternative body with a plain-text part
// beside the HTML one.
#include <chrono>
#include <string>
#include <string_view>

namespace mail {

struct Message {
  std::string from_name;     // display name, any text; empty for the bare address
  std::string from_address;  // addr-spec, e.g. "noreply@brevalo.test"
  std::string to;            // one address, as given
  std::string subject;       // any text
  std::string text;          // the plain-text part, line breaks as LF or CR LF
  std::string html;          // the HTML part, carried byte for byte
};

// The whole message, headers then body. date becomes the Date header; unique (non-empty,
// letters and digits) makes the Message-ID "<unique@domain of from_address>" and the parts'
// boundary, so it must differ for every message. Both parts are UTF-8 in 8bit transfer
// encoding (SendMail asks for 8BITMIME): the HTML part's bytes are exactly m.html.
std::string Compose(const Message& m, std::chrono::system_clock::time_point date,
                    std::string_view unique);

// A header's free text (Subject, a display name): printable ASCII as it is; anything else as
// "=?UTF-8?B?...?=" encoded-words of at most 75 characters each, never splitting a UTF-8
// sequence, joined by CR LF SP (a folded line), so that no byte beyond ASCII and no line break
// of the text reaches the header.
std::string EncodeHeaderText(std::string_view text);

// The message with the encoded-words of EncodeHeaderText in its header fields written back as
// the UTF-8 they stand for (folds between them dropped), for a message sent with SMTPUTF8,
// where header fields may carry UTF-8 as it is (RFC 6532). A word whose text holds a control
// character (a line break) stays encoded; the body is never touched.
std::string Utf8Headers(std::string_view message);

// "Sat, 02 Jan 2027 19:56:04 +0100": the RFC 5322 date of t in the local time zone.
std::string FormatDate(std::chrono::system_clock::time_point t);

// The words of an HTML document as plain text: the head, styles and scripts left out, a line
// break after each block (paragraph, heading, div, list item, line break), a link written
// as its text followed by its address on a line of its own, the five entities the templates
// write and numeric ones decoded, runs of blanks made one.
std::string PlainTextOf(std::string_view html);

}  // namespace mail
