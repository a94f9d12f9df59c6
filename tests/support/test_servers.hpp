// SPDX-License-Identifier: Apache-2.0
#pragma once

// Real SSH servers for C++ tests: each is a child process started on 127.0.0.1 with an
// ephemeral port and stopped by its PID when the owning object goes away.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

/// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  /// Writes `content` to `name` inside the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

/// A loopback listener that never takes part in SSH and never accepts unless asked: its port,
/// and with fill() a full backlog, after which the kernel drops new connects' SYNs.
class RawListener {
 public:
  explicit RawListener(int backlog);
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  ~RawListener();
  /// Connects to the listener eight times, never accepted.
  void fill();

  int fd;
  int port;

 private:
  std::vector<int> fillers_;
};

/// A child process whose first line of standard output is kept; SIGTERM, then SIGKILL, and
/// reaped on destruction.
class ChildProcess {
 public:
  /// Starts `argv` and waits up to `waitSeconds` for one line on its standard output.
  ChildProcess(const std::vector<std::string>& argv, int waitSeconds = 30);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
  pid_t pid() const { return pid_; }
  const std::string& firstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string firstLine_;
};

/// The string or number stored under `key` in a flat one-line JSON object ("" if absent).
std::string jsonField(const std::string& json, const std::string& key);

/// Directory of the test-support scripts.
std::string supportDir();

/// A throw-away OpenSSH sshd or dropbear (tests/support/sshd.py serve) in its own directory.
struct SshServer {
  explicit SshServer(const std::string& kind = "openssh",
                     const std::vector<std::string>& extraArgs = {});
  TempDir dir;
  ChildProcess process;
  int64_t port;
  std::string home, knownHosts, clientKey, hostPub, user;
  /// "type base64" of the server's host key of `type` ("ed25519", "ecdsa", "rsa"): the main
  /// one or one given with --extra-host-key.
  std::string hostPubOf(const std::string& type) const;
};

/// The scripted asyncssh server (tests/support/scripted_server.py) running `scenarioJson`.
struct ScriptedServer {
  explicit ScriptedServer(const std::string& scenarioJson);
  TempDir dir;
  ChildProcess process;
  int64_t port;
  std::string hostPub;
  /// The events the server recorded so far, one JSON object a line.
  std::string record() const;
};

}  // namespace testsupport
