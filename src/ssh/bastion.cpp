// SPDX-License-Identifier: Apache-2.0
#include "ssh/bastion.hpp"

#include <fmt/format.h>
#include <system_error>
#include <utility>

#include "ssh/client_session.hpp"
#include "ssh/dial.hpp"
#include "ssh/forward_pump.hpp"

namespace ssh {

base::Result<std::unique_ptr<Bastion>> Bastion::start(std::string name,
                                                      std::unique_ptr<SSHClient> client) {
  std::string what = fmt::format("jump host {}: cannot start its thread", name);
  try {
    return std::make_unique<Bastion>(Token{}, std::move(name), std::move(client));
  } catch (const std::system_error& e) {
    return base::Error(fmt::format("{}: {}", what, e.what()));
  }
}

Bastion::Bastion(Token, std::string name, std::unique_ptr<SSHClient> client)
    : name_(std::move(name)),
      client_(std::move(client)),
      pump_(std::make_unique<ForwardPump>(sessionOf(*client_))),
      thread_([pump = pump_.get()] { pump->run(); }) {}

Bastion::~Bastion() {
  pump_->stop();
  thread_.join();
  // The pump's channels go before the session they belong to.
  pump_.reset();
  client_.reset();
}

base::Result<base::UniqueSocket> Bastion::forward(std::string_view host, int64_t port,
                                                  int64_t timeout) {
  std::string where =
      fmt::format("jump host {} could not forward to {}", name_, joinHostPort(host, port));
  if (port < 1 || port > 65535)
    return base::Error(where + ": invalid port");
  auto socket = pump_->open(std::string(unbracketHost(host)), static_cast<int>(port), timeout);
  if (!socket)
    return base::Error::wrap(where, socket.error());
  return socket;
}

}  // namespace ssh
