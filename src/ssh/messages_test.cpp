#include "ssh/messages.hpp"

#include <gtest/gtest.h>

namespace ssh {
namespace {

// The exit report decides success, and the cause names status, signal and reason.
TEST(ExitOutcome, Table) {
  struct Case {
    ExitReport report;
    const char* want;  // nullptr: success
  };
  const Case cases[] = {
      {{0u, std::nullopt, ""}, nullptr},
      {{0u, std::string("TERM"), "x"}, nullptr},
      {{3u, std::nullopt, ""}, "Process exited with status 3"},
      {{4294967295u, std::nullopt, ""}, "Process exited with status 4294967295"},
      {{std::nullopt, std::string("TERM"), ""}, "Process exited with status 143 from signal TERM"},
      {{std::nullopt, std::string("HUP"), ""}, "Process exited with status 129 from signal HUP"},
      {{std::nullopt, std::string("FOO"), "custom"},
       "Process exited with status 128 from signal FOO. Reason was: custom"},
      {{2u, std::string("KILL"), "why"},
       "Process exited with status 2 from signal KILL. Reason was: why"},
      {{std::nullopt, std::nullopt, "ignored"},
       "wait: remote command exited without exit status or exit signal"},
  };
  for (const auto& c : cases) {
    base::Status st = exitOutcome(c.report);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok()) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// libssh's handshake texts become our messages; unknown texts pass through.
TEST(HandshakeCause, Table) {
  struct Case {
    const char* libssh;
    const char* want;
  };
  const Case cases[] = {
      {"kex error : no match for method kex algos: server "
       "[diffie-hellman-group16-sha512,kex-strict-s-v00@openssh.com], "
       "client [curve25519-sha256,diffie-hellman-group14-sha1]",
       "ssh: no common algorithm for key exchange; client offered: [curve25519-sha256 "
       "diffie-hellman-group14-sha1 ext-info-c kex-strict-c-v00@openssh.com], server offered: "
       "[diffie-hellman-group16-sha512 kex-strict-s-v00@openssh.com]"},
      {"kex error : no match for method encryption client->server: server [aes128-cbc], client "
       "[aes128-ctr,aes256-ctr]",
       "ssh: no common algorithm for client to server cipher; client offered: [aes128-ctr "
       "aes256-ctr], "
       "server offered: [aes128-cbc]"},
      {"kex error : no match for method mac algo server->client: server [hmac-sha1-96], client "
       "[hmac-sha1]",
       "ssh: no common algorithm for server to client MAC; client offered: [hmac-sha1], server "
       "offered: "
       "[hmac-sha1-96]"},
      {"kex error : no match for method server host key algo: server [ssh-dss], client "
       "[ssh-ed25519]",
       "ssh: no common algorithm for host key; client offered: [ssh-ed25519], server offered: "
       "[ssh-dss]"},
      {"Received SSH_MSG_DISCONNECT: 11:too many users, try later",
       "ssh: disconnect, reason 11: too many users, try later"},
      {"Received SSH_MSG_DISCONNECT: 2:", "ssh: disconnect, reason 2: "},
      {"Socket error: Connection reset by peer", "Socket error: Connection reset by peer"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handshakeCause(c.libssh).message(), c.want);
}

// A refused channel names the reason for its code and keeps the server's text.
TEST(ChannelOpenCause, Table) {
  struct Case {
    const char* libssh;
    const char* want;
  };
  const Case cases[] = {
      {"Channel opening failure: channel 43 error (1) nope",
       "ssh: rejected: administratively prohibited (nope)"},
      {"Channel opening failure: channel 1 error (2) ", "ssh: rejected: connect failed ()"},
      {"Channel opening failure: channel 1 error (3) x y",
       "ssh: rejected: unknown channel type (x y)"},
      {"Channel opening failure: channel 1 error (4) full",
       "ssh: rejected: resource shortage (full)"},
      {"Channel opening failure: channel 1 error (9) odd", "ssh: rejected: unknown reason 9 (odd)"},
      {"Socket error: disconnected", "Socket error: disconnected"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(channelOpenCause(c.libssh).message(), c.want);
}

// Comma lists print in brackets with single blanks.
TEST(BracketList, Table) {
  EXPECT_EQ(bracketList(""), "[]");
  EXPECT_EQ(bracketList("a"), "[a]");
  EXPECT_EQ(bracketList("a,b,c"), "[a b c]");
}

}  // namespace
}  // namespace ssh
