// SPDX-License-Identifier: Apache-2.0
#include "ssh/ssh_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/interrupt.hpp"
#include "test_servers.hpp"

namespace ssh {
namespace {

using testsupport::RawListener;
using testsupport::ScriptedServer;
using testsupport::SshServer;
using testsupport::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A client key pair made by ssh-keygen: the private file and the public line.
struct ClientKey {
  ClientKey(const TempDir& dir, const std::string& name, const std::string& type = "ed25519") {
    path = dir.path() + "/" + name;
    std::string cmd = "ssh-keygen -q -t " + type + " -N '' -f " + path + " </dev/null >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    pub = readFile(path + ".pub");
    while (!pub.empty() && pub.back() == '\n')
      pub.pop_back();
  }
  std::string path;
  std::string pub;
};

// A HOME whose known_hosts trusts `hostPub` for 127.0.0.1:`port`; HOME points at it.
struct TrustingHome {
  TrustingHome(int64_t port, const std::string& hostPub, const std::string& extra = "") {
    dir.write(".ssh/known_hosts", fmt::format("{}[127.0.0.1]:{} {}\n", extra, port, hostPub));
    setenv("HOME", dir.path().c_str(), 1);
  }
  TempDir dir;
};

Target serverAt(int64_t port, std::string user, std::string password, std::string keyFile,
                std::string host = "127.0.0.1") {
  return Target{"web",           std::move(host),     port,
                std::move(user), std::move(password), std::move(keyFile)};
}

std::string prefix(const Target& s) {
  return fmt::format("failed to connect to {}@{}:{}: ", s.user, s.host, s.port);
}

// Connects and returns "" on success, else the error message.
std::string connectError(const Target& s, int64_t timeout = 10) {
  auto c = NewSSHClient(s, timeout);
  return c.ok() ? "" : c.error().message();
}

// The methods tried follow the order password, publickey and the server's latest refusal.
TEST(SSHClientAuth, MethodsAndMessages) {
  TempDir keys;
  ClientKey good(keys, "good"), bad(keys, "bad");
  struct Case {
    const char* methods;
    const char* password;
    const std::string* key;
    const char* attempted;  // "" means success
    bool keyOffered;
  };
  const Case cases[] = {
      {R"(["password"])", "right", nullptr, "", false},
      {R"(["password"])", "wrong", nullptr, "[none password]", false},
      {R"(["keyboard-interactive"])", "right", nullptr, "[none]", false},
      {R"(["password", "publickey"])", "right", &good.path, "", false},
      {R"(["password", "publickey"])", "wrong", &good.path, "", true},
      {R"(["password", "publickey"])", "wrong", &bad.path, "[none password publickey]", true},
      {R"(["publickey"])", "", &good.path, "", true},
      {R"(["publickey"])", "", &bad.path, "[none publickey]", true},
      {R"(["publickey"])", "right", nullptr, "[none]", false},
      {R"([])", "right", nullptr, "", false},
  };
  for (const auto& c : cases) {
    ScriptedServer srv(fmt::format(R"({{"auth_methods": {}, "password": "right", "keys": ["{}"],
                                       "banner": "welcome\n"}})",
                                   c.methods, good.pub));
    TrustingHome home(srv.port, srv.hostPub);
    auto s = serverAt(srv.port, "deploy", c.password, c.key ? *c.key : "");
    std::string want = *c.attempted == '\0'
                           ? ""
                           : prefix(s) + fmt::format(
                                             "ssh: handshake failed: ssh: unable to authenticate, "
                                             "attempted methods {}, no supported methods remain",
                                             c.attempted);
    EXPECT_EQ(connectError(s), want) << c.methods << " " << c.password;
    EXPECT_EQ(srv.record().find("\"event\": \"publickey\"") != std::string::npos, c.keyOffered)
        << c.methods << " " << c.password;
  }
}

// The user name reaches the server exactly as written, whatever characters it holds.
TEST(SSHClientAuth, UserNameVerbatim) {
  ScriptedServer srv(R"({"auth_methods": ["password"], "password": "pw"})");
  TrustingHome home(srv.port, srv.hostPub);
  for (std::string user : {"a;b c", "-oProxyCommand=x", "user@host"}) {
    EXPECT_EQ(connectError(serverAt(srv.port, user, "pw", "")), "");
    EXPECT_NE(srv.record().find(fmt::format(R"("password", "user": "{}")", user)),
              std::string::npos)
        << user;
  }
}

// An RSA key signs with the first of rsa-sha2-256, rsa-sha2-512, ssh-rsa the server
// announces, after one query.
TEST(SSHClientAuth, RsaSignatureFollowsServerSigAlgs) {
  TempDir keys;
  ClientKey rsa(keys, "rsa", "rsa");
  struct Case {
    const char* announced;
    const char* want;
  };
  const Case cases[] = {
      {R"(["rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"])", "rsa-sha2-256"},
      {R"(["rsa-sha2-512", "rsa-sha2-256"])", "rsa-sha2-256"},
      {R"(["rsa-sha2-512", "ssh-rsa"])", "rsa-sha2-512"},
      {R"(["ssh-rsa"])", "ssh-rsa"},
  };
  for (const auto& c : cases) {
    ScriptedServer srv(
        fmt::format(R"({{"auth_methods": ["publickey"], "keys": ["{}"], "sig_algs": {}}})", rsa.pub,
                    c.announced));
    TrustingHome home(srv.port, srv.hostPub);
    EXPECT_EQ(connectError(serverAt(srv.port, "u", "", rsa.path)), "") << c.announced;
    std::string rec = srv.record();
    EXPECT_NE(rec.find(fmt::format(R"("signed": true, "sig_alg": "{}", "accepted": true)", c.want)),
              std::string::npos)
        << c.announced << "\n"
        << rec;
    size_t queries = 0;
    for (size_t at = 0; (at = rec.find(R"("signed": false)", at)) != std::string::npos; ++at)
      ++queries;
    EXPECT_EQ(queries, 1u) << c.announced;
  }
}

// Unknown, changed and revoked host keys are refused before any credential leaves.
TEST(SSHClientHostKey, RefusedBeforeCredentials) {
  TempDir keys;
  ClientKey other(keys, "other");
  ScriptedServer srv(R"({"auth_methods": ["password"], "password": "pw"})");
  std::string otherKey = other.pub.substr(0, other.pub.rfind(' '));
  struct Case {
    std::string knownHosts;
    std::string want;  // part of the refusal; "" accepts
  };
  const std::string host = fmt::format("[127.0.0.1]:{}", srv.port);
  TempDir home;
  const Case cases[] = {
      {"", "ssh: handshake failed: host key of " + host +
               " is unknown: the server offered ssh-ed25519 SHA256:"},
      {host + " " + otherKey + "\n", "ssh: handshake failed: host key of " + host + " has CHANGED"},
      {"@revoked " + host + " " + srv.hostPub + "\n" + host + " " + srv.hostPub + "\n",
       "is marked as revoked"},
      {"127.0.0.1 " + srv.hostPub + "\n",
       fmt::format("add this line to {}/.ssh/known_hosts: [127.0.0.1]:{} {}", home.path(), srv.port,
                   srv.hostPub)},
      {host + " " + srv.hostPub + "\n", ""},
  };
  setenv("HOME", home.path().c_str(), 1);
  for (const auto& c : cases) {
    home.write(".ssh/known_hosts", c.knownHosts);
    std::string before = srv.record();
    std::string err = connectError(serverAt(srv.port, "u", "pw", ""));
    std::string seen = srv.record().substr(before.size());
    if (c.want.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_NE(seen.find("\"password\""), std::string::npos);
    } else {
      EXPECT_NE(err.find(c.want), std::string::npos) << err;
      EXPECT_EQ(seen.find("begin_auth"), std::string::npos) << c.knownHosts;
    }
  }
}

// Hashed names and a home taken from HOME work against a real sshd, over IPv6 too.
TEST(SSHClientHostKey, HashedKnownHostsWithSshd) {
  SshServer sshd("openssh", {"--ipv6"});
  ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + sshd.knownHosts + " >/dev/null 2>&1").c_str()),
            0);
  ASSERT_EQ(readFile(sshd.knownHosts).rfind("|1|", 0), 0u);
  setenv("HOME", sshd.home.c_str(), 1);
  for (std::string host : {"127.0.0.1", "::1", "[::1]"}) {
    auto c = NewSSHClient(serverAt(sshd.port, sshd.user, "", sshd.clientKey, host), 10);
    ASSERT_TRUE(c.ok()) << host << ": " << c.error().message();
    auto out = (*c)->ExecuteCommand("echo $SSH_CONNECTION");
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->rfind(host == "127.0.0.1" ? "127.0.0.1 " : "::1 ", 0), 0u) << *out;
  }
}

// A server holding ECDSA and Ed25519 host keys shows the type known_hosts lists for it, so a
// trusted host connects whichever of its keys was recorded; a listed key that differs from
// the server's is still refused, and with nothing listed the ECDSA key comes first as before.
TEST(SSHClientHostKey, ListedKeyTypeOfferedFirst) {
  SshServer sshd("openssh", {"--host-key", "ed25519", "--extra-host-key", "ecdsa"});
  TempDir keys;
  ClientKey other(keys, "other");
  const std::string otherKey = other.pub.substr(0, other.pub.rfind(' '));
  const std::string host = fmt::format("[127.0.0.1]:{}", sshd.port);
  const std::string ed = sshd.hostPubOf("ed25519"), ecdsa = sshd.hostPubOf("ecdsa");
  ASSERT_EQ(ed.rfind("ssh-ed25519 ", 0), 0u);
  ASSERT_EQ(ecdsa.rfind("ecdsa-sha2-nistp256 ", 0), 0u);
  struct Case {
    std::string knownHosts;
    bool hashed;       // names hashed with ssh-keygen -H
    std::string want;  // part of the refusal; "" connects
  };
  const std::string changed =
      "host key of " + host + " has CHANGED: the server offered ssh-ed25519";
  const std::string unknownEcdsa = "is unknown: the server offered ecdsa-sha2-nistp256";
  const Case cases[] = {
      {host + " " + ed + "\n", false, ""},
      {host + " " + ecdsa + "\n", false, ""},
      {host + " " + ed + "\n", true, ""},
      {host + " " + otherKey + "\n", false, changed},
      {host + " " + otherKey + "\n", true, changed},
      {"", false, unknownEcdsa},
      {"@revoked " + host + " " + ed + "\n", false, unknownEcdsa},
      {"@cert-authority " + host + " " + ed + "\n", false, unknownEcdsa},
  };
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  for (const auto& c : cases) {
    std::string path = home.write(".ssh/known_hosts", c.knownHosts);
    if (c.hashed) {
      ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + path + " >/dev/null 2>&1").c_str()), 0);
      ASSERT_EQ(readFile(path).rfind("|1|", 0), 0u);
    }
    // Our own check accepts only the listed key, so connecting proves which key was shown.
    auto client = NewSSHClient(serverAt(sshd.port, sshd.user, "", sshd.clientKey), 10);
    if (c.want.empty()) {
      ASSERT_TRUE(client.ok()) << c.knownHosts << ": " << client.error().message();
      auto out = (*client)->ExecuteCommand("echo ok");
      EXPECT_EQ(out.ok() ? *out : out.error().message(), "ok\n");
    } else {
      ASSERT_FALSE(client.ok()) << c.knownHosts;
      EXPECT_NE(client.error().message().find(c.want), std::string::npos)
          << client.error().message();
    }
  }
}

// The exit report and both streams decide the result exactly.
TEST(SSHClientExec, ExitReportsAndStreams) {
  ScriptedServer srv(R"({"auth_methods": [], "commands": {
      "crlf": {"stdout": "hello\r\nworld\r\n"},
      "err-only": {"stderr": "oops\n"},
      "fail1": {"stdout": "out\n", "stderr": "bad\nworse\n", "status": 1},
      "exit3": {"status": 3},
      "term": {"signal": ["TERM", ""]},
      "foo": {"signal": ["FOO", "custom reason"]},
      "both": {"status": 2, "signal": ["KILL", "why"]},
      "zero-sig": {"status": 0, "signal": ["TERM", "x"], "stdout": "fine"},
      "noreport": {"no_report": true, "stderr": "partial"},
      "refuse": {"refuse_exec": true},
      "stdin": {"echo_stdin": true},
      "requests": {"channel_request": "foo@example.com", "global_request": "keepalive@openssh.com",
                   "open_channel": "session", "stdout": "done"},
      "bigerr": {"stderr_size": 5000000, "stdout": "x"},
      "bigerr-fail": {"stderr_size": 5000000, "stdout_size": 3000000, "status": 9},
      "drop": {"stdout": "lost", "drop": true},
      "disconnect": {"stderr": "partial", "delay": 1, "disconnect": [11, "going away\u001b[2J"]},
      "rekey-same": {"delay": 1, "rekey": "same", "stdout": "after"},
      "rekey-new": {"delay": 1, "rekey": "new", "stdout": "after"},
      "disconnect-at-exec": {"disconnect_at_exec": [2, "no exec\u001b[2J"]},
      "status-then-drop": {"status": 4, "then_drop": true},
      "noreport-then-drop": {"no_report": true, "then_drop": true}}})");
  TrustingHome home(srv.port, srv.hostPub);
  struct Case {
    std::string command;
    std::string want;  // output on success, else the whole error
    bool ok;
    std::string orWant = {};  // the other outcome a race on the server's side may give
  };
  const std::string fail = "command execution failed: ";
  const std::string wait = "wait: remote command exited without exit status or exit signal";
  const std::string lost = "ssh: connection lost during the command: ";
  const Case cases[] = {
      {"crlf", "hello\r\nworld\r\n", true},
      {"err-only", "", true},
      {"fail1", fail + "Process exited with status 1, stderr: bad\nworse\n", false},
      {"exit3", fail + "Process exited with status 3, stderr: ", false},
      {"term", fail + "Process exited with status 143 from signal TERM, stderr: ", false},
      {"foo",
       fail + "Process exited with status 128 from signal FOO. Reason was: custom reason, stderr: ",
       false},
      {"both",
       fail + "Process exited with status 2 from signal KILL. Reason was: why, stderr: ", false},
      {"zero-sig", "fine", true},
      {"noreport", fail + wait + ", stderr: partial", false},
      {"refuse", fail + "ssh: command refuse failed, stderr: ", false},
      {"stdin", "stdin:", true},
      {"requests", "done", true},
      {"bigerr", "x", true},
      {"bigerr-fail", fail + "Process exited with status 9, stderr: " + std::string(5000000, 'e'),
       false},
      // An aborted connection arrives as a close or, when a packet of ours is still unread on
      // the server's side, as a reset.
      {"drop", fail + lost + "the server closed the connection, stderr: ", false,
       fail + lost + "Socket error: Connection reset by peer, stderr: "},
      {"disconnect", fail + lost + "disconnect, reason 11: going away\\x1b[2J, stderr: partial",
       false},
      {"rekey-same", "after", true},
      {"rekey-new",
       fail + "ssh: the server showed another host key in a key re-exchange during the command, "
              "stderr: ",
       false},
      {"disconnect-at-exec", fail + "ssh: server disconnected: no exec\\x1b[2J, stderr: ", false},
      {"status-then-drop", fail + "Process exited with status 4, stderr: ", false},
      {"noreport-then-drop", fail + lost + "the server closed the connection, stderr: ", false,
       fail + lost + "Socket error: Connection reset by peer, stderr: "},
  };
  for (const auto& c : cases) {
    auto client = NewSSHClient(serverAt(srv.port, "u", "pw", ""), 10);
    ASSERT_TRUE(client.ok()) << client.error().message();
    auto r = (*client)->ExecuteCommand(c.command);
    ASSERT_EQ(r.ok(), c.ok) << c.command << ": "
                            << (r.ok() ? *r : r.error().message()).substr(0, 300);
    const std::string& got = r.ok() ? *r : r.error().message();
    EXPECT_TRUE(got == c.want || (!c.orWant.empty() && got == c.orWant))
        << c.command << ": " << got.substr(0, 300);
  }
  // A connection whose host key changed serves no further command.
  auto client = NewSSHClient(serverAt(srv.port, "u", "pw", ""), 10);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_FALSE((*client)->ExecuteCommand("rekey-new").ok());
  auto again = (*client)->ExecuteCommand("crlf");
  EXPECT_EQ(again.ok() ? *again : again.error().message(),
            "failed to create session: ssh: the server showed another host key in a key "
            "re-exchange");
  // Every request the server made was answered, and with a refusal.
  std::string rec = srv.record();
  EXPECT_NE(rec.find(R"("channel_request_reply", "ok": false)"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("global_request_reply", "ok": false)"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("channel_open_reply", "ok": false)"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("\"pty\""), std::string::npos);
}

// A refused session channel names the reason and keeps the server's text.
TEST(SSHClientExec, SessionRefused) {
  ScriptedServer srv(R"({"auth_methods": [], "refuse_session": [1, "no sessions today"]})");
  TrustingHome home(srv.port, srv.hostPub);
  auto client = NewSSHClient(serverAt(srv.port, "u", "pw", ""), 10);
  ASSERT_TRUE(client.ok());
  auto r = (*client)->ExecuteCommand("true");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "failed to create session: ssh: rejected: administratively prohibited (no sessions today)");
}

// A refused command is quoted escaped and, past its first bytes, cut: a script may be
// megabytes long and hold secrets.
TEST(SSHClientExec, RefusedCommandEscapedAndCapped) {
  ScriptedServer srv(R"({"auth_methods": [], "commands": {"*": {"refuse_exec": true}}})");
  TrustingHome home(srv.port, srv.hostPub);
  TempDir dir;
  auto client = NewSSHClient(serverAt(srv.port, "u", "pw", ""), 10);
  ASSERT_TRUE(client.ok()) << client.error().message();
  const std::string secret = "export TOKEN=hunter2\n";
  const std::string lines(512, '#');
  struct Case {
    std::string script;
    std::string shown;  // the command as the error quotes it
  };
  const Case cases[] = {
      {"true", "true"},
      {"echo a\necho \x1b]0;owned\x07\t\xff", R"(echo a\necho \x1b]0;owned\a\t\xff)"},
      {lines, lines},
      {lines + secret, lines + "[... 21 more bytes]"},
      {std::string(511, '#') + "\xc3\xa9" + secret, std::string(511, '#') + "[... 23 more bytes]"},
      {lines + std::string(200000, '#') + secret, lines + "[... 200021 more bytes]"},
  };
  for (const auto& c : cases) {
    auto r = (*client)->ExecuteScript(dir.write("script.sh", c.script));
    ASSERT_FALSE(r.ok()) << c.shown;
    EXPECT_EQ(r.error().message(),
              "command execution failed: ssh: command " + c.shown + " failed, stderr: ");
  }
  // The whole text reached the server.
  EXPECT_NE(srv.record().find("TOKEN=hunter2"), std::string::npos);
}

// A script's text travels as the command, with LF line ends and without a byte order mark;
// unreadable scripts and NUL bytes open no session.
TEST(SSHClientExec, Scripts) {
  ScriptedServer srv(R"({"auth_methods": [], "commands": {"*": {"stdout": "ran"}}})");
  TrustingHome home(srv.port, srv.hostPub);
  TempDir dir;
  auto client = NewSSHClient(serverAt(srv.port, "u", "pw", ""), 10);
  ASSERT_TRUE(client.ok());
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.write("huge.sh", std::string(4194305, '#'));
  struct Case {
    std::string path;
    std::string want;          // output, or the whole error
    std::string recordedExec;  // JSON-escaped command the server must have seen; "-" none
  };
  const Case cases[] = {
      // Saved on Windows: LF line ends, no byte order mark; a CR on its own stays.
      {dir.write("crlf.sh", "echo one\r\necho \"two\"\r\n"), "ran", R"(echo one\necho \"two\"\n)"},
      {dir.write("bom-crlf.sh", "\xEF\xBB\xBF#!/bin/sh\r\ncd /tmp\r\n"), "ran",
       R"(#!/bin/sh\ncd /tmp\n)"},
      {dir.write("lone-cr.sh", "printf 'a\rb'\r\r\n"), "ran", R"(printf 'a\rb'\r\n)"},
      {dir.write("empty.sh", ""), "ran", ""},
      {dir.path() + "/missing.sh",
       "failed to read script file " + dir.path() + "/missing.sh: open " + dir.path() +
           "/missing.sh: no such file or directory",
       "-"},
      {dir.path(),
       "failed to read script file " + dir.path() + ": read " + dir.path() + ": is a directory",
       "-"},
      // "C:\tolvar\new.sh" as an HCL string reads it, with a tab and a newline.
      {"C:\tolvar\new.sh",
       R"(failed to read script file "C:\tolvar\new.sh": open "C:\tolvar\new.sh": no such file )"
       R"(or directory (a backslash in an HCL string starts an escape: write / or \\ in the path))",
       "-"},
      {dir.write("nul.sh", std::string("echo a\0echo b", 13)), "command text contains a NUL byte",
       "-"},
      {fifo,
       "failed to read script file " + fifo + ": read " + fifo +
           ": not a regular file (named pipe)",
       "-"},
      {"/dev/zero",
       "failed to read script file /dev/zero: read /dev/zero: not a regular file (character "
       "device)",
       "-"},
      {huge,
       "failed to read script file " + huge + ": read " + huge + ": larger than 4194304 bytes",
       "-"},
  };
  for (const auto& c : cases) {
    std::string before = srv.record();
    auto r = (*client)->ExecuteScript(c.path);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << c.path;
    std::string seen = srv.record().substr(before.size());
    if (c.recordedExec == "-") {
      // The server may still be logging the previous session's close; only an exec counts.
      EXPECT_EQ(seen.find("\"exec\""), std::string::npos) << c.path << ": " << seen;
    } else {
      EXPECT_NE(seen.find(R"("exec", "command": ")" + c.recordedExec + "\"}"), std::string::npos)
          << seen;
    }
  }
}

// Real commands on OpenSSH: streams, exit reports, no terminal, empty stdin, fresh sessions.
TEST(SSHClientExec, OpenSshCommands) {
  SshServer sshd;
  setenv("HOME", sshd.home.c_str(), 1);
  auto client = NewSSHClient(serverAt(sshd.port, sshd.user, "", sshd.clientKey), 10);
  ASSERT_TRUE(client.ok()) << client.error().message();
  struct Case {
    std::string command;
    std::string want;
    bool ok;
  };
  const std::string fail = "command execution failed: ";
  const Case cases[] = {
      {"printf 'a\\r\\nb\\n'", "a\r\nb\n", true},
      // A command saved with CRLF runs as with LF: `cd /tmp` works, and the next line runs there.
      {"cd /tmp\r\npwd\r\n", "/tmp\n", true},
      {"echo oops >&2", "", true},
      {"echo out; echo err >&2; exit 1", fail + "Process exited with status 1, stderr: err\n",
       false},
      {"exit 3", fail + "Process exited with status 3, stderr: ", false},
      {"kill -TERM $$", fail + "Process exited with status 143 from signal TERM, stderr: ", false},
      {"cat", "", true},
      {"tty", fail + "Process exited with status 1, stderr: ", false},
      {"head -c 5000000 /dev/zero >&2; echo done", "done\n", true},
      {"cd /tmp && X=1 && export X", "", true},
      {"pwd; echo ${X:-unset}", sshd.home.substr(0, 0) + "", true},
  };
  for (const auto& c : cases) {
    auto r = (*client)->ExecuteCommand(c.command);
    ASSERT_EQ(r.ok(), c.ok) << c.command << ": " << (r.ok() ? *r : r.error().message());
    if (c.command.rfind("pwd", 0) == 0) {
      // The previous session's directory and variable do not carry over.
      EXPECT_EQ(r->substr(r->find('\n') + 1), "unset\n");
      EXPECT_NE(r->substr(0, r->find('\n')), "/tmp");
      continue;
    }
    if (c.command == "tty") {
      EXPECT_EQ(r.error().message().rfind(fail + "Process exited with status 1", 0), 0u);
      continue;
    }
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << c.command;
  }
  EXPECT_TRUE((*client)->Close().ok());
  auto after = (*client)->ExecuteCommand("true");
  EXPECT_FALSE(after.ok());
}

// Password refusals and the fallback to the key, against OpenSSH and dropbear.
TEST(SSHClientAuth, RealServers) {
  for (std::string kind : {"openssh", "dropbear"}) {
    // dropbear also offers RSA host-key algorithms without an RSA key; an ECDSA key keeps
    // the negotiation on a key it holds.
    SshServer srv(kind, {"--password-auth", "--host-key", "ecdsa"});
    setenv("HOME", srv.home.c_str(), 1);
    auto wrongPassword = serverAt(srv.port, srv.user, "not-the-password", "");
    EXPECT_EQ(connectError(wrongPassword),
              prefix(wrongPassword) +
                  "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
                  "password], no "
                  "supported methods remain")
        << kind;
    if (kind == "openssh") {
      // dropbear reads authorized keys only from the user's real home, which tests leave alone.
      EXPECT_EQ(connectError(serverAt(srv.port, srv.user, "not-the-password", srv.clientKey)), "");
    }
    TempDir other;
    setenv("HOME", other.path().c_str(), 1);
    EXPECT_NE(connectError(wrongPassword).find("is unknown"), std::string::npos) << kind;
  }
}

// Key files are read before any network activity, with the path as written.
TEST(SSHClientConnect, KeyFileAndMethodErrors) {
  ScriptedServer srv(R"({"auth_methods": ["password", "publickey"], "password": "pw"})");
  TrustingHome home(srv.port, srv.hostPub);
  TempDir cwd;
  ClientKey tilde(cwd, "k");
  std::filesystem::create_directories(cwd.path() + "/~/.ssh");
  std::filesystem::copy_file(tilde.path, cwd.path() + "/~/.ssh/id_ed25519");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  struct Case {
    Target server;
    std::string want;
  };
  const Case cases[] = {
      {serverAt(srv.port, "u", "pw", "/nonexistent/key"),
       "failed to read key file /nonexistent/key: open /nonexistent/key: no such file or "
       "directory"},
      {serverAt(srv.port, "u", "pw", cwd.write("junk", "junk")),
       "failed to parse private key: ssh: no key found"},
      {serverAt(srv.port, "u", "pw",
                cwd.write("padding",
                          "-----BEGIN OPENSSH PRIVATE KEY-----\n====\n-----END "
                          "OPENSSH PRIVATE KEY-----\n")),
       "failed to parse private key: ssh: cannot parse the private key in the OPENSSH PRIVATE KEY "
       "block"},
      {serverAt(srv.port, "u", "", ""), "no authentication method available for server web"},
      {serverAt(srv.port, "u", "pw", "~/.ssh/id_ed25519"), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connectError(c.server), c.want) << c.server.keyFile;
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(srv.record().find("\"connect\""), srv.record().rfind("\"connect\""));
}

// The time-out bounds the TCP connect and then, afresh, the identification and key exchange.
TEST(SSHClientConnect, TimeOuts) {
  RawListener full(0);
  full.fill();
  RawListener silent(16);
  struct Case {
    int port;
    int64_t timeout;
    std::string want;
  };
  const Case cases[] = {
      {full.port, 1, fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", full.port)},
      {full.port, -1, fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", full.port)},
      {silent.port, 1,
       "ssh: handshake failed: ssh: the server sent no identification and key exchange within 1 s"},
  };
  for (const auto& c : cases) {
    auto s = serverAt(c.port, "u", "pw", "");
    EXPECT_EQ(connectError(s, c.timeout), prefix(s) + c.want);
  }
}

// A server that says goodbye during the key exchange is quoted with its reason.
TEST(SSHClientConnect, DisconnectDuringKeyExchange) {
  RawListener srv(4);
  std::thread peer([&] {
    int c = accept(srv.fd, nullptr, nullptr);
    std::string ident = "SSH-2.0-raw\r\n";
    write(c, ident.data(), ident.size());
    char buf[4096];
    read(c, buf, sizeof buf);
    // SSH_MSG_DISCONNECT, reason 11, in one unencrypted packet padded to a multiple of 8.
    std::string text = "too many users";
    std::string payload = std::string("\x01\x00\x00\x00\x0b", 5);
    payload += std::string("\x00\x00\x00", 3) + static_cast<char>(text.size()) + text;
    payload += std::string("\x00\x00\x00\x00", 4);
    size_t pad = 8 - (5 + payload.size()) % 8;
    if (pad < 4)
      pad += 8;
    uint32_t len = static_cast<uint32_t>(1 + payload.size() + pad);
    std::string packet = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                          static_cast<char>(len >> 8), static_cast<char>(len),
                          static_cast<char>(pad)};
    packet += payload + std::string(pad, '\0');
    write(c, packet.data(), packet.size());
    usleep(200000);
    close(c);
  });
  auto s = serverAt(srv.port, "u", "pw", "");
  EXPECT_EQ(connectError(s),
            prefix(s) + "ssh: handshake failed: ssh: disconnect, reason 11: too many users");
  peer.join();
}

// A server whose algorithms we do not share is named with both lists, ours as it was sent
// (host-key algorithms known_hosts can verify first).
TEST(SSHClientConnect, NoCommonAlgorithm) {
  TempDir keys;
  ClientKey listed(keys, "listed");
  struct Case {
    const char* scenario;
    const char* want;
    bool listsEd25519 = false;  // known_hosts also lists an Ed25519 key for the server
  };
  const Case cases[] = {
      {R"({"kex_algs": ["diffie-hellman-group16-sha512"]})",
       "ssh: handshake failed: ssh: no common algorithm for key exchange; client offered: "
       "[curve25519-sha256 "
       "curve25519-sha256@libssh.org ecdh-sha2-nistp256 ecdh-sha2-nistp384 ecdh-sha2-nistp521 "
       "diffie-hellman-group14-sha256 diffie-hellman-group14-sha1 ext-info-c "
       "kex-strict-c-v00@openssh.com], "
       "server offered: [diffie-hellman-group16-sha512"},
      {R"({"encryption_algs": ["aes128-cbc"]})",
       "ssh: handshake failed: ssh: no common algorithm for client to server cipher; client "
       "offered: "
       "[aes128-gcm@openssh.com aes256-gcm@openssh.com chacha20-poly1305@openssh.com aes128-ctr "
       "aes192-ctr "
       "aes256-ctr], server offered: [aes128-cbc]"},
      {R"({"encryption_algs": ["aes128-ctr"], "mac_algs": ["hmac-sha1-96"]})",
       "ssh: handshake failed: ssh: no common algorithm for client to server MAC; client offered: "
       "[hmac-sha2-256-etm@openssh.com hmac-sha2-512-etm@openssh.com hmac-sha2-256 hmac-sha2-512 "
       "hmac-sha1], "
       "server offered: [hmac-sha1-96]"},
      {R"({"host_key_type": "ssh-dss"})",
       "ssh: handshake failed: ssh: no common algorithm for host key; client offered: "
       "[ecdsa-sha2-nistp256 ecdsa-sha2-nistp384 ecdsa-sha2-nistp521 rsa-sha2-256 rsa-sha2-512 "
       "ssh-rsa ssh-ed25519], server offered: [ssh-dss]"},
      {R"({"host_key_type": "ssh-dss"})",
       "ssh: handshake failed: ssh: no common algorithm for host key; client offered: "
       "[ssh-ed25519 ecdsa-sha2-nistp256 ecdsa-sha2-nistp384 ecdsa-sha2-nistp521 rsa-sha2-256 "
       "rsa-sha2-512 ssh-rsa], server offered: [ssh-dss]",
       true},
  };
  for (const auto& c : cases) {
    ScriptedServer srv(c.scenario);
    std::string extra;
    if (c.listsEd25519) {
      extra =
          fmt::format("[127.0.0.1]:{} {}\n", srv.port, listed.pub.substr(0, listed.pub.rfind(' ')));
    }
    TrustingHome home(srv.port, srv.hostPub, extra);
    auto s = serverAt(srv.port, "u", "pw", "");
    std::string err = connectError(s);
    EXPECT_EQ(err.rfind(prefix(s) + c.want, 0), 0u) << err;
    EXPECT_EQ(srv.record().find("begin_auth"), std::string::npos);
  }
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Close, the destructor and every failed connect leave no socket behind.
TEST(SSHClientConnect, NoDescriptorLeftOpen) {
  SshServer sshd;
  ScriptedServer refusing(R"({"auth_methods": ["password"], "password": "pw"})");
  RawListener silent(16);
  TempDir emptyHome;
  struct Case {
    const char* what;
    std::string home;
    Target server;
    bool connects;
    bool closeExplicitly;
  };
  const Case cases[] = {
      {"closed", sshd.home, serverAt(sshd.port, sshd.user, "", sshd.clientKey), true, true},
      {"destroyed", sshd.home, serverAt(sshd.port, sshd.user, "", sshd.clientKey), true, false},
      {"unknown host", emptyHome.path(), serverAt(sshd.port, sshd.user, "", sshd.clientKey), false,
       false},
      {"auth refused", sshd.home, serverAt(sshd.port, sshd.user, "", ""), false, false},
      {"wrong password", emptyHome.path(), serverAt(refusing.port, "u", "no", ""), false, false},
      {"silent server", emptyHome.path(), serverAt(silent.port, "u", "pw", ""), false, false},
  };
  for (const auto& c : cases) {
    setenv("HOME", c.home.c_str(), 1);
    int before = openDescriptors();
    {
      auto client = NewSSHClient(c.server, 1);
      ASSERT_EQ(client.ok(), c.connects)
          << c.what << ": " << (client.ok() ? "" : client.error().message());
      if (client.ok()) {
        EXPECT_TRUE((*client)->ExecuteCommand("true").ok());
        if (c.closeExplicitly) {
          EXPECT_TRUE((*client)->Close().ok());
          EXPECT_EQ(openDescriptors(), before) << c.what;
        }
      }
    }
    EXPECT_EQ(openDescriptors(), before) << c.what;
  }
}

}  // namespace
}  // namespace ssh

namespace ssh {
namespace {

// Connections made at the same time in several threads each get their own outcome and
// message.
TEST(SSHClientConnect, ParallelConnectionsKeepTheirOwnResults) {
  SshServer sshd;
  ScriptedServer noKex(R"({"kex_algs": ["diffie-hellman-group16-sha512"]})");
  TempDir home;
  home.write(".ssh/known_hosts", fmt::format("[127.0.0.1]:{} {}\n[127.0.0.1]:{} {}\n", sshd.port,
                                             sshd.hostPub, noKex.port, noKex.hostPub));
  setenv("HOME", home.path().c_str(), 1);
  constexpr int kEach = 6;
  std::vector<std::string> results(2 * kEach);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kEach; ++i) {
    threads.emplace_back([&, i] {
      bool good = i % 2 == 0;
      auto c = NewSSHClient(good ? serverAt(sshd.port, sshd.user, "", sshd.clientKey)
                                 : serverAt(noKex.port, "u", "pw", ""),
                            30);
      if (!c.ok()) {
        results[i] = c.error().message();
        return;
      }
      auto out = (*c)->ExecuteCommand("echo " + std::to_string(i));
      results[i] = out.ok() ? *out : out.error().message();
    });
  }
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < 2 * kEach; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(results[i], std::to_string(i) + "\n");
    } else {
      EXPECT_NE(results[i].find("ssh: no common algorithm for key exchange"), std::string::npos)
          << results[i];
    }
  }
}

}  // namespace
}  // namespace ssh

namespace ssh {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A server stuck after login fails the step it is stuck in within the time-out, each step
// with a budget of its own; the command's own run is never bounded.
TEST(SSHClientFlow, StuckServerFailsTheStepWithinTheTimeout) {
  const std::string large(8 << 20, '#');
  struct Case {
    const char* what;
    const char* scenario;
    std::string command;
    std::string want;  // the error, or the output on success
    bool fails;
  };
  const Case cases[] = {
      {"session never opened", R"({"auth_methods": [], "stall_session": true})", "true",
       "failed to create session: ssh: no answer to the session request within 2 seconds", true},
      {"exec never answered", R"({"auth_methods": [], "commands": {"*": {"no_exec_reply": true}}})",
       "true",
       "command execution failed: ssh: no answer to the exec request within 2 seconds, stderr: ",
       true},
      {"command text never read", R"({"auth_methods": [], "stop_reading": true})", large,
       "command execution failed: ssh: the server stopped reading the command text for 2 "
       "seconds, stderr: ",
       true},
      {"slow command", R"({"auth_methods": [], "commands": {"*": {"delay": 4, "stdout": "late"}}})",
       "true", "late", false},
  };
  for (const auto& c : cases) {
    ScriptedServer srv(c.scenario);
    TrustingHome home(srv.port, srv.hostPub);
    auto client = NewSSHClient(serverAt(srv.port, "u", "pw", ""), 2);
    ASSERT_TRUE(client.ok()) << c.what << ": " << client.error().message();
    auto start = std::chrono::steady_clock::now();
    auto out = (*client)->ExecuteCommand(c.command);
    double took = secondsSince(start);
    EXPECT_EQ(out.ok() ? *out : out.error().message(), c.want) << c.what;
    EXPECT_EQ(out.ok(), !c.fails) << c.what;
    if (c.fails)
      EXPECT_LT(took, 20) << c.what;
  }
}

// sshd ends the connection once MaxAuthTries is reached; authentication stops right then and
// quotes the server's reason instead of waiting out its own bound.
TEST(SSHClientAuth, DisconnectDuringAuthenticationEndsAtOnce) {
  SshServer sshd("openssh", {"--password-auth", "--config", "MaxAuthTries 2"});
  TempDir keys;
  ClientKey stranger(keys, "stranger");
  setenv("HOME", sshd.home.c_str(), 1);
  auto s = serverAt(sshd.port, sshd.user, "wrong", stranger.path);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connectError(s), prefix(s) +
                                 "ssh: handshake failed: ssh: server disconnected: Too "
                                 "many authentication failures");
  EXPECT_LT(secondsSince(start), 30);
}

// libssh keeps 16 bits of a socket descriptor; a larger one is refused rather than letting
// the connection run on whatever descriptor those bits name.
TEST(SSHClientConnect, DescriptorAbove65535Refused) {
  ScriptedServer srv(R"({"auth_methods": []})");
  TrustingHome home(srv.port, srv.hostPub);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit raised{70000, std::max<rlim_t>(old.rlim_max, 70000)};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
    GTEST_SKIP() << "the descriptor limit cannot be raised above 65536 here";
  // Every free descriptor up to 65535 taken, so the connection's socket becomes 65536.
  std::vector<int> fillers;
  int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  for (int fd; (fd = fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) {
    fillers.push_back(fd);
    if (fd >= 65535)
      break;
  }
  auto s = serverAt(srv.port, "u", "pw", "");
  std::string err = connectError(s);
  int next = fcntl(base, F_DUPFD_CLOEXEC, 0);
  for (int fd : fillers)
    close(fd);
  close(base);
  close(next);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(err,
            prefix(s) + "ssh: socket descriptor 65536 is above 65535, the most libssh can use");
  EXPECT_EQ(next, 65536) << "the refused socket was left open";
}

// Interrupts the run half a second into `wait`; 0 when `wait` then failed within a few
// seconds, 1 otherwise. Its message goes to standard error. Only for a death-test child: an
// interrupt stays for the rest of the process.
int interruptDuring(const std::function<std::string()>& wait) {
  base::installInterruptHandlers();
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    base::requestInterrupt(SIGINT);
  });
  auto start = std::chrono::steady_clock::now();
  std::string message = wait();
  double took = secondsSince(start);
  interrupter.join();
  fprintf(stderr, "%s after %.1f s\n", message.c_str(), took);
  return !message.empty() && took < 10 ? 0 : 1;
}

// An interrupt ends a wait on the network at once: the wait for a long command's end and
// the key exchange with a server that never speaks (no time-out set).
TEST(SSHClientInterrupt, EndsTheWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code = 1;
        {
          SshServer sshd;
          setenv("HOME", sshd.home.c_str(), 1);
          auto client = NewSSHClient(serverAt(sshd.port, sshd.user, "", sshd.clientKey), 10);
          if (client.ok())
            code = interruptDuring([&] {
              auto out = (*client)->ExecuteCommand("sleep 30");
              return out.ok() ? "" : out.error().message();
            });
        }
        std::exit(code);
      },
      testing::ExitedWithCode(0), "command execution failed: ssh: interrupted, stderr: ");
  EXPECT_EXIT(
      {
        int code = 1;
        {
          RawListener silent(16);
          code = interruptDuring(
              [&] { return connectError(serverAt(silent.port, "u", "pw", ""), 0); });
        }
        std::exit(code);
      },
      testing::ExitedWithCode(0), "ssh: handshake failed: ssh: interrupted after");
}

}  // namespace
}  // namespace ssh
