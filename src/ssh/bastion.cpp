// SPDX-License-Identifier: Apache-2.0
#include "ssh/bastion.hpp"

#include <fmt/format.h>
#include <new>
#include <system_error>
#include <utility>

#include "base/loop.hpp"
#include "ssh/client_session.hpp"
#include "ssh/dial.hpp"
#include "ssh/forward_pump.hpp"
#include "ssh/messages.hpp"

namespace ssh {

// Starting the thread can throw std::system_error, which is returned as an error naming the jump
// host instead of escaping.
base::Result<std::unique_ptr<Bastion>> Bastion::start(Target target, int64_t timeout,
                                                      OpenStream open) {
  std::string what = fmt::format("jump host {}: cannot start its thread", target.name);
  try {
    return std::make_unique<Bastion>(Token{}, std::move(target), timeout, std::move(open));
  } catch (const std::system_error& e) {
    return base::Error(fmt::format("{}: {}", what, e.what()));
  }
}

// run, on the new thread, reads target_, timeout_, open_ and pump_, so these must be set before
// thread_ starts it.
Bastion::Bastion(Token, Target target, int64_t timeout, OpenStream open)
    : target_(std::move(target)),
      timeout_(timeout),
      open_(std::move(open)),
      pump_(std::make_unique<ForwardPump>()),
      thread_([this] { run(); }) {}

// Drives serve to its end on this thread. Being noexcept, run lets nothing escape, so no exception
// can end the process.
void Bastion::run() noexcept {
  try {
    base::runBlocking(serve());
  } catch (...) {
    // Only running out of memory gets here (serve's own steps report their failures): the
    // requests waiting, and those to come, are answered with that.
    connectFailed_ = true;
    // end may itself fail to allocate; that failure is swallowed, because nothing may leave run.
    try {
      pump_->end(
          base::Error(fmt::format("jump host {}: internal error: out of memory", target_.name)));
    } catch (...) {
    }
  }
}

// Stopping the pump lets serve return and the thread end. The join comes before anything the
// thread uses is freed.
Bastion::~Bastion() {
  pump_->stop();
  thread_.join();
  // The pump's channels go before the session they belong to.
  pump_.reset();
  client_.reset();
}

base::Task<void> Bastion::serve() {
  // Holds an error until one of the two branches below sets it.
  base::Result<std::unique_ptr<SSHClient>> client = base::Error("");
  try {
    auto connected = co_await connectTo(target_, timeout_, std::move(open_));
    client = std::move(connected);
  } catch (const std::bad_alloc&) {
    client = base::Error("internal error: out of memory");
  }
  if (!client) {
    // This flag lets forward pass on the error as it is, since it already names the jump host,
    // rather than wrapping it a second time.
    connectFailed_ = true;
    pump_->end(base::Error::wrap(fmt::format("jump host {}", target_.name), client.error()));
    co_return;
  }
  client_ = std::move(client).value();
  // The pump serves forward's requests over this session until it is stopped.
  co_await pump_->run(sessionOf(*client_));
}

base::Task<base::Result<base::UniqueSocket>> Bastion::forward(std::string host, int64_t port,
                                                              int64_t timeout) {
  std::string where =
      fmt::format("jump host {} could not forward to {}", target_.name, joinHostPort(host, port));
  // The range is checked before any request, so the int cast below is exact. Example: 0 and 70000
  // are both rejected.
  if (port < 1 || port > 65535)
    co_return base::Error(where + ": invalid port");
  auto socket =
      co_await pump_->open(std::string(unbracketHost(host)), static_cast<int>(port), timeout);
  if (!socket && connectFailed_)
    co_return socket.error();
  if (!socket)
    co_return base::Error::wrap(where, socket.error());
  co_return socket;
}

// Returns nullopt while the pump reports no loss; otherwise hopLost builds the error naming the
// jump host.
std::optional<base::Error> Bastion::lost() const {
  auto text = pump_->lostText();
  if (!text)
    return std::nullopt;
  return hopLost(target_.name, *text);
}

}  // namespace ssh
