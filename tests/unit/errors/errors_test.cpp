/*
 * Checks that an error is known by its identity and not by its text, and that wrapping adds text
 * in front while keeping the root findable through Is. Codes and HTTP statuses belong to the error
 * they were created with and are not read through a wrapper.
 */
#include "lib/errors/errors.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Errors, IdentityNotText) {
  const auto a = errors::Error::New("same");
  const auto b = errors::Error::New("same");
  EXPECT_FALSE(a == b);
  // A copy shares the identity of its source, unlike a second New with equal text.
  const auto copy = a;
  EXPECT_TRUE(copy == a);
}

TEST(Errors, WrapChainsTextAndKeepsIdentity) {
  const auto root = errors::Error::New("email already exists");
  const auto other = errors::Error::New("email already exists");
  const auto wrapped = errors::Wrap("database error", errors::Wrap("failed to create user", root));
  EXPECT_EQ(wrapped.Text(), "database error: failed to create user: email already exists");
  // Is has to look through two layers to find the root.
  EXPECT_TRUE(errors::Is(wrapped, root));
  EXPECT_FALSE(errors::Is(wrapped, other));
}

TEST(Errors, CodeOnlyDirect) {
  const auto coded = errors::Error::Coded(1213, "Error 9999 (40001): text that lies");
  EXPECT_EQ(coded.Code(), 1213u);
  EXPECT_EQ(coded.Text(), "Error 9999 (40001): text that lies");
  EXPECT_FALSE(errors::Wrap("outer", coded).Code());  // wrapping keeps it in the cause only
  EXPECT_FALSE(errors::Error::New("plain").Code());
}

TEST(Errors, HttpStatusOnlyDirect) {
  const auto nf = errors::Error::Http(404, "Not Found");
  EXPECT_EQ(nf.HttpStatus(), 404);
  EXPECT_EQ(errors::Wrap("x", nf).HttpStatus(), std::nullopt);
  EXPECT_EQ(errors::Error::New("plain").HttpStatus(), std::nullopt);
}

}  // namespace
