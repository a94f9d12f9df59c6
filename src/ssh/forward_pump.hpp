// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/loop.hpp"
#include "base/socket.hpp"

namespace ssh {

/// Forwarded connections over one authenticated session: on request it opens a "direct-tcpip"
/// channel and hands out one end of a local socket pair, then moves bytes between the other
/// end and the channel, both ways. run() is a task on the loop that owns the session, the only
/// one that touches it (libssh sessions are not thread-safe); tasks on other threads' loops
/// only call open() and stop(). Each direction holds at most a small buffer per connection and
/// reads no more while it is full, so a side that stops reading holds up its own connection
/// and no other. All waiting happens in one place, wait().
class ForwardPump {
 public:
  ForwardPump();
  ForwardPump(const ForwardPump&) = delete;
  ForwardPump& operator=(const ForwardPump&) = delete;
  ~ForwardPump();

  /// From a task on any thread's loop: a socket whose peer is `host`:`port` as the session's
  /// server reaches it. `timeout` seconds bound the wait for the server's answer once the pump
  /// serves (0: no bound). Fails with the server's refusal, on the time-out, on an interrupt,
  /// or once the pump has ended.
  base::Task<base::Result<base::UniqueSocket>> open(std::string host, int port, int64_t timeout);

  /// Serves requests over `session` (authenticated, non-blocking, alive until the pump is
  /// destroyed) and moves bytes until stop(), an interrupt of the run or the loss of the
  /// session; then fails every request still waiting and closes every forwarded connection.
  base::Task<void> run(ssh_session session);

  /// Ends the pump with `cause`: every request still queued, and every one to come, fails with
  /// it. Called before run(), the pump never serves. On the loop that runs the pump only.
  void end(const base::Error& cause);

  /// From any thread: makes run() return soon.
  void stop();

  /// From any thread: libssh's error text on the session, once the session was lost under the
  /// pump (the server went away, not stop() or an interrupt); its forwarded connections were
  /// closed only after this was set.
  std::optional<std::string> lostText() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Request;
  struct Link;
  // What the wait set has for one socket.
  struct Watched {
    bool read = false;
    bool write = false;
  };

  // One turn: settle channels being opened, move bytes, take new requests, drop what ended.
  void turn();
  void admit(Request* request);
  void settle(Link& link, bool arrived);
  void shuttle(Link& link);
  void pull(Link& link);
  void readSession();
  void failAll(const base::Error& cause);
  // The one wait: the wake-up, the session's socket, every local end, the nearest deadline.
  base::Task<base::Wake> wait();
  void wakeUp();
  // Tells the wait set what `socket` is waited for now, when that changed.
  void watch(base::SocketHandle socket, bool read, bool write, Watched& watched, const void* key);
  // Takes a link's local end out of the wait set, before it closes.
  void drop(Link& link);

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user);
  static void onEof(ssh_session, ssh_channel, void* user);
  static void onClose(ssh_session, ssh_channel, void* user);

  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_counter_struct counter_{};  // bytes libssh moved on the session's socket
  uint64_t seenIn_ = 0;           // counter_.in_bytes as the last turn saw it
  base::UniqueSocket wakeRead_, wakeWrite_;
  std::vector<std::unique_ptr<Link>> links_;
  base::Loop::SocketGroup* sockets_ = nullptr;  // while run() runs
  std::vector<base::SocketSet::Event> ready_;
  Watched wakeWatched_, sessionWatched_;
  std::string scratch_;              // one read's bytes on their way into a link's buffer
  std::optional<base::Error> lost_;  // why the session can serve no more
  bool sessionReady_ = false;
  bool busy_ = false;  // work is left that needs no waiting

  mutable std::mutex mutex_;     // guards the four below, shared with the requesting threads
  Request* requests_ = nullptr;  // newest first, each in its requester's suspended task
  bool stopping_ = false;
  std::optional<base::Error> ended_;  // why the pump serves no more
  std::optional<std::string> lostText_;
};

}  // namespace ssh
