// What sessions and events store of a client, and the forms their ids and types take.
#include <gtest/gtest.h>

#include "app/service/eventService/eventService.hpp"
#include "app/service/sessionService/sessionService.hpp"

namespace eventService = brevalo::service::eventService;
namespace sessionService = brevalo::service::sessionService;

namespace {

TEST(ClientText, IsBoundedValidTextWithoutControls) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // Each control character turns into one replacement, and malformed UTF-8 into one for each byte:
  // the three bytes of a surrogate give three. The limit counts bytes: "abcż" has five, so a limit
  // of 4 would split the last letter, and it is dropped whole.
  const Case cases[] = {
      {"Mozilla/5.0 (X11)", 256, "Mozilla/5.0 (X11)"},
      {"zażółć 😀", 256, "zażółć 😀"},
      {"a\tb\r\nc\x7f", 256, "a" + fffd + "b" + fffd + fffd + "c" + fffd},
      {"\xC2\x85", 256, fffd},                               // C1 control NEL
      {"\xC0\xAF", 256, fffd + fffd},                        // overlong '/'
      {"\xED\xA0\x80", 256, fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", 256, fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"ab\xE2\x82", 256, "ab" + fffd + fffd},               // cut short
      {std::string(300, 'x'), 256, std::string(256, 'x')},
      {"abcż", 4, "abc"},  // never half a character
      {"", 256, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(eventService::BoundText(c.in, c.limit), c.out);
  }
}

TEST(SessionIDs, AreThirtyTwoLowerCaseHex) {
  EXPECT_TRUE(sessionService::IsSessionID("0123456789abcdef0123456789abcdef"));
  // The upper case, trailing space and quote samples are all 32 characters long, so only their
  // characters can rule them out; two others are one character short and one too long.
  for (const char* bad : {"", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcde ",
                          "' OR 1=1 -- 0123456789abcdef0123"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sessionService::IsSessionID(bad));
  }
}

TEST(EventTypes, OnlyTheKnownOnes) {
  for (auto t :
       {eventService::kAccountCreated, eventService::kSignIn, eventService::kTokenReuseRefused,
        eventService::kVerificationResent, eventService::kOtherSessionsEnded}) {
    EXPECT_TRUE(eventService::IsEventType(t)) << t;
  }
  // The match is exact: case and a trailing space both count.
  for (const char* t : {"", "SIGN_IN", "sign_in ", "logout"})
    EXPECT_FALSE(eventService::IsEventType(t)) << t;
}

TEST(EventService, WithoutADatabaseRecordsNothingAndSaysSo) {
  // Built without a database, the service must answer with a failure instead of crashing, for
  // known and unknown types alike.
  const eventService::EventService events;
  EXPECT_FALSE(events.Record(1, eventService::kSignIn, {}));
  EXPECT_FALSE(events.Record(1, "made_up", {}));
  EXPECT_FALSE(events.List(1, 10));
  const sessionService::SessionService sessions;
  EXPECT_FALSE(sessions.Start(1, {}));
  // Two answers in one: the outer says whether the call worked, the inner whether a session was
  // ended.
  auto ended = sessions.End(1, "not-an-id");
  ASSERT_TRUE(ended);  // a malformed id is no session, before any database work
  EXPECT_FALSE(*ended);
}

}  // namespace
