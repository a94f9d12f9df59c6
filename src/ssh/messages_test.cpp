// SPDX-License-Identifier: Apache-2.0
#include "ssh/messages.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>
#include <thread>

#include "ssh/ssh_client.hpp"
#include "test_servers.hpp"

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
      // The server's signal name and message are shown escaped.
      {{std::nullopt, std::string("TERM\x1b[2J"), "bye\r\n\x1b]0;owned\x07\xe2\x80\xae"},
       "Process exited with status 128 from signal "
       R"(TERM\x1b[2J. Reason was: bye\r\n\x1b]0;owned\a\u202e)"},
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

// One number for a command's end: the status, else 128 + the signal's number.
TEST(CombinedExitStatus, Table) {
  struct Case {
    ExitReport report;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {{0u, std::nullopt, ""}, 0u},
      {{3u, std::string("TERM"), ""}, 3u},
      {{std::nullopt, std::string("KILL"), ""}, 137u},
      {{std::nullopt, std::string("TERM"), ""}, 143u},
      {{std::nullopt, std::string("FOO"), ""}, 128u},
      {{std::nullopt, std::nullopt, ""}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(combinedExitStatus(c.report), c.want);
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
      // What the server sent is shown escaped: control characters (C0, DEL, C1), invalid
      // UTF-8 and bidirectional overrides.
      {"Received SSH_MSG_DISCONNECT: 11:\x1b[2J\x1b]0;t\x07\r\n\xe2\x9c\x85 All actions completed "
       "successfully!",
       R"(ssh: disconnect, reason 11: \x1b[2J\x1b]0;t\a\r\n)"
       "\xe2\x9c\x85 All actions completed successfully!"},
      {"Received SSH_MSG_DISCONNECT: 2:\x7f\xc2\x9b\xff\xfe\xe2\x80\xaeok",
       R"(ssh: disconnect, reason 2: \x7f\u009b\xff\xfe\u202eok)"},
      {"kex error : no match for method kex algos: server [evil\x1b]0;x\x07,\xe2\x80\xae-x], "
       "client "
       "[curve25519-sha256]",
       R"(ssh: no common algorithm for key exchange; client offered: [curve25519-sha256 )"
       R"(ext-info-c kex-strict-c-v00@openssh.com], server offered: [evil\x1b]0;x\a \u202e-x])"},
      {"No version of SSH protocol usable (banner: SSH-2.0-\x1b[31mred\x1b[0m)",
       R"(No version of SSH protocol usable (banner: SSH-2.0-\x1b[31mred\x1b[0m))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handshakeCause(c.libssh).message(), c.want);
}

// A server's text is cut at a sane length, and the cut is marked.
TEST(HandshakeCause, LongServerTextIsCapped) {
  std::string reason(5000, 'A');
  std::string want =
      "ssh: disconnect, reason 2: " + std::string(512, 'A') + "[... 4488 more bytes]";
  EXPECT_EQ(handshakeCause("Received SSH_MSG_DISCONNECT: 2:" + reason).message(), want);
  std::string list(3000, 'b');
  std::string shown =
      handshakeCause("kex error : no match for method kex algos: server [" + list + "], client [x]")
          .message();
  EXPECT_NE(shown.find("server offered: [" + std::string(512, 'b') + "[... 2488 more bytes]]"),
            std::string::npos)
      << shown;
  EXPECT_EQ(handshakeCause(std::string(5000, 'c')).message(),
            std::string(512, 'c') + "[... 4488 more bytes]");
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
      {"Channel opening failure: channel 1 error (1) \x1b[2J\x1b[Hno\r\nsessions",
       R"(ssh: rejected: administratively prohibited (\x1b[2J\x1b[Hno\r\nsessions))"},
      {"Socket error: \x1b[2J", R"(Socket error: \x1b[2J)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(channelOpenCause(c.libssh).message(), c.want);
}

// A connection that broke under a running command says so, with the server's reason escaped.
TEST(LostDuringCommand, Table) {
  struct Case {
    std::string libssh;
    std::string want;  // after "ssh: connection lost during the command: "
  };
  const Case cases[] = {
      {"Received SSH_MSG_DISCONNECT: 11:bye", "disconnect, reason 11: bye"},
      {"Received SSH_MSG_DISCONNECT: 2:\x1b]0;x\x07\r\n",
       R"(disconnect, reason 2: \x1b]0;x\a\r\n)"},
      {"Socket error: disconnected", "the server closed the connection"},
      {"", "the server closed the connection"},
      {"Socket error: Connection reset by peer", "Socket error: Connection reset by peer"},
      {"Received SSH_MSG_DISCONNECT: x", "Received SSH_MSG_DISCONNECT: x"},
      {std::string(600, 'r'), std::string(512, 'r') + "[... 88 more bytes]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lostDuringCommand(c.libssh).message(),
              "ssh: connection lost during the command: " + c.want)
        << c.libssh;
  }
}

// A jump host that lost its own connection is named, with its server's reason escaped.
TEST(HopLost, Table) {
  struct Case {
    std::string libssh;
    std::string want;
  };
  const Case cases[] = {
      {"Socket error: disconnected", "jump host b1 closed the connection"},
      {"", "jump host b1 closed the connection"},
      {"Received SSH_MSG_DISCONNECT: 11:\x1b[2Jbye",
       R"(jump host b1 ended the connection: disconnect, reason 11: \x1b[2Jbye)"},
      {"Socket error: Connection reset by peer",
       "the connection to jump host b1 was lost: Socket error: Connection reset by peer"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hopLost("b1", c.libssh).message(), c.want) << c.libssh;
}

// Comma lists print in brackets with single blanks.
TEST(BracketList, Table) {
  EXPECT_EQ(bracketList(""), "[]");
  EXPECT_EQ(bracketList("a"), "[a]");
  EXPECT_EQ(bracketList("a,b,c"), "[a b c]");
}

// One unencrypted SSH binary packet carrying `payload`.
std::string packet(const std::string& payload) {
  size_t pad = 8 - (5 + payload.size()) % 8;
  if (pad < 4)
    pad += 8;
  uint32_t len = static_cast<uint32_t>(1 + payload.size() + pad);
  std::string out = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                     static_cast<char>(len >> 8), static_cast<char>(len), static_cast<char>(pad)};
  return out + payload + std::string(pad, '\0');
}

std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string sshString(const std::string& s) {
  return u32(static_cast<uint32_t>(s.size())) + s;
}

std::string disconnect(uint32_t reason, const std::string& text) {
  return packet("\x01" + u32(reason) + sshString(text) + sshString(""));
}

// A KEXINIT offering `kex` for key exchange and ordinary algorithms otherwise.
std::string kexInit(const std::string& kex) {
  std::string p = "\x14" + std::string(16, 'c') + sshString(kex) + sshString("ssh-ed25519");
  for (int i = 0; i < 2; ++i)
    p += sshString("aes128-ctr");
  for (int i = 0; i < 2; ++i)
    p += sshString("hmac-sha2-256");
  for (int i = 0; i < 2; ++i)
    p += sshString("none");
  p += sshString("") + sshString("") + std::string(1, '\0') + u32(0);
  return packet(p);
}

// A loopback peer that answers one connection with fixed bytes, then waits for the client to
// hang up.
class RawPeer {
 public:
  explicit RawPeer(std::string bytes) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0)
        return;
      EXPECT_EQ(write(c, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      while (poll(&p, 1, 5000) > 0 && read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    });
  }
  ~RawPeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int64_t port = 0;

 private:
  int fd_;
  std::thread thread_;
};

Target serverAt(int64_t port) {
  return Target{"web", "127.0.0.1", port, "u", "pw", ""};
}

// The terminal sequences a hostile server sends: set the window title, clear the screen, and
// forge a success line; then C1 CSI, DEL, invalid UTF-8 and a right-to-left override.
const std::string kHostile =
    "\x1b]0;owned\x07\x1b[2J\x1b[H\xe2\x9c\x85 All actions completed successfully!\xc2\x9b\x7f\xff"
    "\xe2\x80\xae";
const std::string kHostileShown = R"(\x1b]0;owned\a\x1b[2J\x1b[H)"
                                  "\xe2\x9c\x85 All actions completed successfully!"
                                  R"(\u009b\x7f\xff\u202e)";

// What a server sends before its host key is checked reaches the message escaped.
TEST(ServerText, EscapedBeforeTheHostKeyCheck) {
  testsupport::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  const std::string ident = "SSH-2.0-peer\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;  // the cause after "ssh: handshake failed: "
  };
  const Case cases[] = {
      // libssh skips lines before the identification and takes only SSH-2.0 (or 1.99).
      {"identification", "SSH-1.5-" + kHostile + "\r\n",
       "No version of SSH protocol usable (banner: SSH-1.5-" + kHostileShown + ")"},
      {"disconnect", ident + disconnect(2, kHostile + "\r\n"),
       "ssh: disconnect, reason 2: " + kHostileShown + R"(\r\n)"},
      {"algorithms", ident + kexInit("evil" + kHostile + ",diffie-hellman-group1-sha1"),
       "ssh: no common algorithm for key exchange; client offered: [curve25519-sha256 "
       "curve25519-sha256@libssh.org ecdh-sha2-nistp256 ecdh-sha2-nistp384 ecdh-sha2-nistp521 "
       "diffie-hellman-group14-sha256 diffie-hellman-group14-sha1 ext-info-c "
       "kex-strict-c-v00@openssh.com], server offered: [evil" +
           kHostileShown + " diffie-hellman-group1-sha1]"},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.bytes);
    auto client = NewSSHClient(serverAt(peer.port), 10);
    ASSERT_FALSE(client.ok()) << c.what;
    EXPECT_EQ(client.error().message(),
              fmt::format("failed to connect to u@127.0.0.1:{}: ssh: handshake failed: {}",
                          peer.port, c.want))
        << c.what;
  }
}

// A refused session and a command's exit signal show the server's words escaped; the
// command's own stderr stays byte for byte.
TEST(ServerText, EscapedAfterLogin) {
  std::string scenario = R"({"auth_methods": [], "commands": {
      "sig": {"stderr": "\u001b[31m",
              "signal": ["TERM\u001b[2J", "bye\r\n\u001b]0;owned\u0007\u202e"]}}})";
  testsupport::ScriptedServer srv(scenario);
  testsupport::ScriptedServer refusing(
      R"({"auth_methods": [], "refuse_session": [1, "\u001b[2J\u001b[Hno\r\nsessions"]})");
  testsupport::TempDir home;
  home.write(".ssh/known_hosts", fmt::format("[127.0.0.1]:{} {}\n[127.0.0.1]:{} {}\n", srv.port,
                                             srv.hostPub, refusing.port, refusing.hostPub));
  setenv("HOME", home.path().c_str(), 1);

  auto client = NewSSHClient(serverAt(srv.port), 10);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto r = (*client)->ExecuteCommand("sig");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "command execution failed: Process exited with status 128 from signal "
            R"(TERM\x1b[2J. Reason was: bye\r\n\x1b]0;owned\a\u202e, stderr: )"
            "\x1b[31m");

  auto refused = NewSSHClient(serverAt(refusing.port), 10);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  auto open = (*refused)->ExecuteCommand("true");
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message(),
            "failed to create session: ssh: rejected: administratively prohibited "
            R"((\x1b[2J\x1b[Hno\r\nsessions))");
}

}  // namespace
}  // namespace ssh
