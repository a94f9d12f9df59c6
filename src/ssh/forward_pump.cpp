// SPDX-License-Identifier: Apache-2.0
#include "ssh/forward_pump.hpp"

#include <libssh/callbacks.h>

#include <fmt/format.h>
#include <algorithm>
#include <utility>

#include "ssh/messages.hpp"

namespace ssh {

namespace {

// What each direction of one forwarded connection may hold before the pump stops reading it.
constexpr size_t kBufferBytes = 64 << 10;
// A server keeps within the window libssh grants a channel (at most 1,280,000 bytes); libssh
// takes in whatever arrives, so a channel holding more than this from a server ignoring the
// window is ended.
constexpr size_t kMostHeldByLibssh = 4 << 20;
// libssh reads its socket 4 KiB at a time; a turn takes in at most this many reads, so a flood
// from the server cannot keep the pump from the local ends.
constexpr int kReadsPerTurn = 16;

// Drops the first `n` bytes of `buffer`; an emptied buffer gives its memory back, since most
// connections are idle most of the time.
void consume(std::string& buffer, size_t n) {
  if (n < buffer.size())
    buffer.erase(0, n);
  else
    std::string().swap(buffer);
}

bool sessionGone(ssh_session s) {
  return ssh_is_connected(s) == 0 || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

base::Error lostSession(ssh_session s) {
  std::string_view text = ssh_get_error(s);
  if (text.empty())
    return base::Error("ssh: the jump host closed the connection");
  return base::Error::wrap("ssh: the connection to the jump host was lost", libsshCause(text));
}

}  // namespace

// One request, kept in the frame of the task that waits for its answer.
struct ForwardPump::Request {
  std::string host;
  int port;
  int64_t timeout;
  std::optional<base::Result<base::UniqueSocket>> answer;
  base::Loop::Parked* requester = nullptr;
  Request* next = nullptr;  // in the queue of requests not yet taken, newest first

  // Hands the requester its answer; the request is gone once this returns. A requester left
  // without one, when even the copy of a failure found no memory, takes the pump's end.
  void reply(base::Result<base::UniqueSocket> outcome) noexcept {
    try {
      answer.emplace(std::move(outcome));
    } catch (...) {
    }
    requester->resume();
  }
  // Hands the requester no answer, when there is no memory to make one.
  void abandon() noexcept { requester->resume(); }
};

// One forwarded connection: its channel and, once the server agreed, the pump's end of the
// socket pair.
struct ForwardPump::Link {
  explicit Link(ssh_channel channel) : channel(channel) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (channel == nullptr)
      return;
    // libssh may still report on a channel it has yet to see closed; nothing may call back
    // into a link that has gone.
    ssh_remove_channel_callbacks(channel, &callbacks);
    ssh_channel_free(channel);
  }
  void answer(base::Result<base::UniqueSocket> outcome) {
    std::exchange(request, nullptr)->reply(std::move(outcome));
  }
  bool wantsInput() const {
    return !localEnded && !remoteClosed && !failed && toChannel.size() < kBufferBytes;
  }
  bool done() const {
    bool delivered = toLocal.empty() && !libsshHolds;
    return failed || (remoteClosed && delivered) || (eofSent && localShut);
  }

  ssh_channel channel;
  ssh_channel_callbacks_struct callbacks{};
  Request* request = nullptr;  // until the server answers the channel open
  std::optional<Clock::time_point> deadline;
  base::UniqueSocket local;
  std::string toLocal;       // from the channel, not yet taken by the local end
  std::string toChannel;     // from the local end, not yet within the channel's window
  bool libsshHolds = false;  // libssh keeps channel data that did not fit in toLocal
  Watched watched;           // what the wait set has for the local end
  bool readable = false;     // the local end has input, as the last wait saw
  bool writeBlocked = false;
  bool wroteSinceFlush = false;  // added to the session's output since it was last all sent
  bool localEnded = false;
  bool eofSent = false;
  bool remoteEof = false;
  bool remoteClosed = false;
  bool localShut = false;
  bool failed = false;
};

ForwardPump::ForwardPump() : scratch_(kBufferBytes, '\0') {
  auto pair = base::socketPair();
  if (pair) {
    wakeRead_ = std::move(pair->first);
    wakeWrite_ = std::move(pair->second);
  } else {
    // Without a wake-up the pump could not hear of requests: it serves none.
    ended_ = base::Error::wrap("ssh: cannot start the jump host's forwarding", pair.error());
  }
}

ForwardPump::~ForwardPump() {
  links_.clear();
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  if (session_ != nullptr)
    ssh_set_counters(session_, nullptr, nullptr);
}

base::Task<base::Result<base::UniqueSocket>> ForwardPump::open(std::string host, int port,
                                                               int64_t timeout) {
  Request request{std::move(host), port, timeout, {}, nullptr, nullptr};
  // Queued unless the pump has ended: then the requester is resumed without an answer.
  auto submit = [this, &request](base::Loop::Parked& requester) noexcept {
    request.requester = &requester;
    std::unique_lock lock(mutex_);
    if (ended_) {
      lock.unlock();
      requester.resume();
      return;
    }
    request.next = std::exchange(requests_, &request);
    lock.unlock();
    wakeUp();
  };
  base::HandOff handOff(submit);
  co_await handOff;
  if (request.answer)
    co_return std::move(*request.answer);
  std::lock_guard lock(mutex_);
  if (ended_)
    co_return *ended_;
  co_return base::Error("ssh: out of memory");
}

void ForwardPump::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wakeUp();
}

void ForwardPump::wakeUp() {
  // A byte already waiting wakes the pump as well, so a full pair is no failure.
  char byte = 1;
  (void)base::sendSome(wakeWrite_.get(), &byte, 1);
}

base::Task<void> ForwardPump::run(ssh_session session) {
  {
    std::lock_guard lock(mutex_);
    if (ended_)
      co_return;
  }
  session_ = session;
  ssh_set_counters(session_, &counter_, nullptr);
  base::Loop::SocketGroup sockets(*base::Loop::current());
  sockets_ = &sockets;
  watch(wakeRead_.get(), true, false, wakeWatched_, &wakeRead_);
  event_ = ssh_event_new();
  if (!lost_ && (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK))
    lost_ = base::Error("ssh: cannot wait on the jump host's connection");
  std::optional<base::Error> cause;
  try {
    while (!cause) {
      turn();
      {
        std::lock_guard lock(mutex_);
        if (stopping_)
          cause = base::Error("ssh: the jump host's connection has ended");
      }
      if (cause)
        break;
      const base::Wake woke = co_await wait();
      if (woke == base::Wake::kInterrupted)
        cause = base::Error("ssh: interrupted");
      else if (sessionReady_)
        readSession();
    }
  } catch (const std::bad_alloc&) {
    cause = base::Error("ssh: out of memory");
  }
  end(*cause);
  failAll(*cause);
  // The group leaves out what it still watches; the sockets close with the pump.
  sockets_ = nullptr;
}

void ForwardPump::end(const base::Error& cause) {
  Request* late = nullptr;
  {
    std::lock_guard lock(mutex_);
    ended_ = cause;
    late = std::exchange(requests_, nullptr);
  }
  while (late != nullptr)
    std::exchange(late, late->next)->reply(cause);
}

std::optional<std::string> ForwardPump::lostText() const {
  std::lock_guard lock(mutex_);
  return lostText_;
}

void ForwardPump::turn() {
  Request* fresh = nullptr;
  {
    std::lock_guard lock(mutex_);
    fresh = std::exchange(requests_, nullptr);
  }
  // Packets that arrived since the last turn may answer channels being opened.
  bool arrived = counter_.in_bytes != seenIn_;
  seenIn_ = counter_.in_bytes;
  busy_ = false;
  for (auto& link : links_)
    if (link->request)
      settle(*link, arrived);
    else
      shuttle(*link);
  // The queue is newest first; channels are opened in the order they were asked for.
  Request* oldest = nullptr;
  while (fresh != nullptr) {
    Request* older = fresh->next;
    fresh->next = oldest;
    oldest = fresh;
    fresh = older;
  }
  // A request may be gone once admitted, so the next one is taken first.
  while (oldest != nullptr)
    admit(std::exchange(oldest, oldest->next));
  if (!lost_ && sessionGone(session_)) {
    lost_ = lostSession(session_);
    // Published before the forwarded connections close, so that each finds why.
    std::lock_guard lock(mutex_);
    lostText_ = ssh_get_error(session_);
  }
  if (lost_) {
    failAll(*lost_);
    return;
  }
  // After each write libssh waits to see the socket writable before it writes again; its own
  // poll of that one socket settles that here, so the wait on every socket need not.
  if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0)
    ssh_event_dopoll(event_, 0);
  std::erase_if(links_, [this](const std::unique_ptr<Link>& link) {
    if (!link->done())
      return false;
    drop(*link);
    return true;
  });
  // libssh reads its socket inside many calls; what it took in this turn is looked at in the
  // next one, before any waiting.
  if (counter_.in_bytes != seenIn_)
    busy_ = true;
}

void ForwardPump::admit(Request* request) {
  if (lost_) {
    request->reply(*lost_);
    return;
  }
  std::unique_ptr<Link> link;
  try {
    if (links_.size() == links_.capacity())
      links_.reserve(2 * links_.size() + 1);
    link = std::make_unique<Link>(nullptr);
  } catch (const std::bad_alloc&) {
    request->abandon();
    return;
  }
  link->channel = ssh_channel_new(session_);
  if (link->channel == nullptr) {
    request->reply(libsshCause(ssh_get_error(session_)));
    return;
  }
  // Beyond a few centuries a bound is no bound; this also keeps the arithmetic in range.
  if (request->timeout > 0 && request->timeout < (int64_t{1} << 33))
    link->deadline = Clock::now() + std::chrono::seconds(request->timeout);
  link->request = request;
  ssh_callbacks_init(&link->callbacks);
  link->callbacks.userdata = link.get();
  link->callbacks.channel_data_function = onData;
  link->callbacks.channel_eof_function = onEof;
  link->callbacks.channel_close_function = onClose;
  ssh_set_channel_callbacks(link->channel, &link->callbacks);
  settle(*link, true);
  links_.push_back(std::move(link));
}

void ForwardPump::settle(Link& link, bool arrived) {
  // Only an answer from the server moves a channel on; libssh's state is looked at again only
  // once something arrived.
  if (arrived) {
    const Request& r = *link.request;
    int rc = ssh_channel_open_forward(link.channel, r.host.c_str(), r.port, "127.0.0.1", 0);
    if (rc == SSH_OK) {
      auto pair = base::socketPair();
      if (!pair) {
        link.answer(pair.error());
        link.failed = true;
        return;
      }
      link.local = std::move(pair->first);
      link.answer(std::move(pair->second));
      return;
    }
    if (rc == SSH_ERROR) {
      link.answer(sessionGone(session_) ? lostSession(session_)
                                        : channelOpenCause(ssh_get_error(session_)));
      link.failed = true;
      return;
    }
  }
  if (link.deadline && Clock::now() >= *link.deadline) {
    link.answer(base::Error(fmt::format(
        "ssh: no answer to the forwarding request within {} seconds", link.request->timeout)));
    link.failed = true;
  }
}

void ForwardPump::pull(Link& link) {
  size_t room = kBufferBytes - std::min(kBufferBytes, link.toLocal.size());
  if (!link.libsshHolds || room == 0)
    return;
  int n =
      ssh_channel_read_nonblocking(link.channel, scratch_.data(), static_cast<uint32_t>(room), 0);
  link.toLocal.append(scratch_.data(), static_cast<size_t>(std::max(n, 0)));
  if (n < static_cast<int>(room))
    link.libsshHolds = false;
}

void ForwardPump::shuttle(Link& link) {
  if (link.failed)
    return;
  pull(link);
  if (!link.toLocal.empty() && !link.writeBlocked) {
    // Sent until all is taken or the socket is full: after a part was taken, only the wait for
    // writability, asked for once it is full, would bring the pump back to the rest.
    while (!link.toLocal.empty() && !link.writeBlocked && !link.failed) {
      base::Transfer t = base::sendSome(link.local.get(), link.toLocal.data(), link.toLocal.size());
      if (t.status == base::Io::kDone)
        consume(link.toLocal, t.bytes);
      else if (t.status == base::Io::kWouldBlock)
        link.writeBlocked = true;
      else
        link.failed = true;
    }
    if (link.libsshHolds && link.toLocal.size() < kBufferBytes)
      busy_ = true;
  }
  if (link.readable && link.wantsInput()) {
    link.readable = false;
    base::Transfer t =
        base::receiveSome(link.local.get(), scratch_.data(), kBufferBytes - link.toChannel.size());
    if (t.status == base::Io::kDone)
      link.toChannel.append(scratch_.data(), t.bytes);
    link.localEnded = t.status == base::Io::kEnd || t.status == base::Io::kFailed;
  }
  if (!link.toChannel.empty() && !link.remoteClosed) {
    size_t n = std::min<size_t>(link.toChannel.size(), ssh_channel_window_size(link.channel));
    int written =
        n > 0 ? ssh_channel_write(link.channel, link.toChannel.data(), static_cast<uint32_t>(n))
              : 0;
    if (written < 0)
      link.failed = true;
    else
      consume(link.toChannel, static_cast<size_t>(written));
    link.wroteSinceFlush = link.wroteSinceFlush || written > 0;
  }
  if (link.localEnded && link.toChannel.empty() && !link.eofSent && !link.remoteClosed) {
    ssh_channel_send_eof(link.channel);
    link.eofSent = true;
  }
  if (link.remoteEof && link.toLocal.empty() && !link.libsshHolds && !link.localShut) {
    base::shutdownSending(link.local.get());
    link.localShut = true;
  }
}

void ForwardPump::readSession() {
  for (int i = 0; i < kReadsPerTurn; ++i)
    if (ssh_event_dopoll(event_, 0) != SSH_OK)
      break;
}

void ForwardPump::failAll(const base::Error& cause) {
  for (auto& link : links_) {
    if (link->request)
      link->answer(cause);
    drop(*link);
  }
  links_.clear();
}

void ForwardPump::watch(base::SocketHandle socket, bool read, bool write, Watched& watched,
                        const void* key) {
  if (watched.read == read && watched.write == write)
    return;
  sockets_->watch(socket, read, write, key);
  watched = {read, write};
}

void ForwardPump::drop(Link& link) {
  watch(link.local.get(), false, false, link.watched, &link);
}

base::Task<base::Wake> ForwardPump::wait() {
  const bool live = !lost_;
  const bool sending = live && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
  if (socket_t fd = ssh_get_fd(session_); fd != SSH_INVALID_SOCKET)
    watch(static_cast<base::SocketHandle>(fd), live, sending, sessionWatched_, &session_);
  std::optional<Clock::time_point> nearest;
  for (const auto& link : links_) {
    if (link->request) {
      if (link->deadline)
        nearest = std::min(nearest.value_or(*link->deadline), *link->deadline);
      continue;
    }
    // While the session has output queued, a link that added to it reads no more: what the
    // server has not taken yet is all the pump holds for it.
    if (!sending)
      link->wroteSinceFlush = false;
    bool read = link->wantsInput() && !(sending && link->wroteSinceFlush);
    watch(link->local.get(), read, link->writeBlocked, link->watched, link.get());
  }
  int timeoutMs = -1;
  if (busy_) {
    timeoutMs = 0;
  } else if (nearest) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - Clock::now()).count();
    timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, int64_t{1} << 30));
  }
  sessionReady_ = false;
  const base::Wake woke = co_await sockets_->wait(timeoutMs);
  sockets_->takeReady(ready_);
  for (const base::SocketSet::Event& event : ready_) {
    if (event.key == &wakeRead_) {
      char drain[64];
      while (base::receiveSome(wakeRead_.get(), drain, sizeof drain).status == base::Io::kDone) {
      }
    } else if (event.key == &session_) {
      // libssh keeps asking for writability until its own poll has seen it, even with nothing
      // left to send; its poll, in readSession, settles both.
      sessionReady_ = true;
    } else {
      auto* link = static_cast<Link*>(const_cast<void*>(event.key));
      link->readable = event.readable;
      if (event.writable)
        link->writeBlocked = false;
    }
  }
  co_return woke;
}

int ForwardPump::onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  auto* link = static_cast<Link*>(user);
  if (len > kMostHeldByLibssh) {
    link->failed = true;
    return static_cast<int>(len);
  }
  // What does not fit stays with libssh, whose window then holds the server back.
  size_t room = kBufferBytes - std::min(kBufferBytes, link->toLocal.size());
  size_t take = std::min<size_t>(room, len);
  link->toLocal.append(static_cast<const char*>(data), take);
  link->libsshHolds = take < len;
  return static_cast<int>(take);
}

void ForwardPump::onEof(ssh_session, ssh_channel, void* user) {
  static_cast<Link*>(user)->remoteEof = true;
}

void ForwardPump::onClose(ssh_session, ssh_channel, void* user) {
  static_cast<Link*>(user)->remoteClosed = true;
}

}  // namespace ssh
