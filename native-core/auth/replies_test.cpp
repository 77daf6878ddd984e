/*
 * Feeds literal bodies to the three reply readers and checks which are read, which are refused and
 * how null is treated.
 */
#include "native-core/auth/replies.hpp"

#include <gtest/gtest.h>

namespace corvane::auth {
namespace {

TEST(AccountReplies, SessionWire) {
  // std::in_place makes the outer optional engaged around an empty one; passing nullopt alone
  // would leave the outer one empty.
  EXPECT_EQ(read_session_wire("null"), std::optional<std::optional<SessionWire>>(std::in_place, std::nullopt));
  auto wire = read_session_wire(
      R"({"session":{"expiresAt":"2030-01-01T00:00:00Z","id":"s"},"user":{"id":"u","name":"N","email":"e@x"},"x":1})");
  ASSERT_TRUE(wire && *wire);
  EXPECT_EQ((*wire)->session.expires_at, "2030-01-01T00:00:00Z");
  EXPECT_EQ((*wire)->user, (AccountUser{"u", "N", "e@x", std::nullopt}));

  // In order: both members missing, a user without email, a numeric expiry, a repeated session, an
  // array and an empty body.
  for (const char* body : {
           "{}",
           R"({"session":{"expiresAt":"t"},"user":{"id":"u","name":"N"}})",
           R"({"session":{"expiresAt":5},"user":{"id":"u","name":"N","email":"e"}})",
           R"({"session":{"expiresAt":"t"},"session":{"expiresAt":"t"},"user":{"id":"u","name":"N","email":"e"}})",
           "[]",
           "",
       }) {
    EXPECT_FALSE(read_session_wire(body).has_value()) << body;
  }
}

TEST(AccountReplies, Acknowledgements) {
  EXPECT_EQ(read_sign_in_acknowledgement(R"({"token":"abc","redirect":false})")->token, "abc");
  EXPECT_FALSE(read_sign_in_acknowledgement(R"({"token":1})"));
  EXPECT_TRUE(read_otp_acknowledgement(R"({"success":true})")->success);
  EXPECT_FALSE(read_otp_acknowledgement(R"({"success":"true"})"));
  // Null counts as an answer for the session, but not for an acknowledgement.
  EXPECT_FALSE(read_otp_acknowledgement("null"));
}

}  // namespace
}  // namespace corvane::auth
