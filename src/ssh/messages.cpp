// SPDX-License-Identifier: Apache-2.0
#include "ssh/messages.hpp"

#include <fmt/format.h>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "base/quote.hpp"

namespace ssh {

namespace {

// Finds `name`, given without a "SIG" prefix, in a fixed table of eleven signals by linear scan
// with exact comparison, so "hup" or "USR1" matches nothing.
int signalNumber(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, int>, 11> kSignals = {{
      {"HUP", 1},
      {"INT", 2},
      {"QUIT", 3},
      {"ILL", 4},
      {"ABRT", 6},
      {"FPE", 8},
      {"KILL", 9},
      {"SEGV", 11},
      {"PIPE", 13},
      {"ALRM", 14},
      {"TERM", 15},
  }};
  for (const auto& [n, number] : kSignals)
    if (n == name)
      return number;
  // An unknown name gives 0, which combinedExitStatus turns into a bare 128.
  return 0;
}

// libssh's names for the eight negotiated kinds, and ours.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kKinds = {{
    {"kex algos", "key exchange"},
    {"server host key algo", "host key"},
    {"encryption client->server", "client to server cipher"},
    {"encryption server->client", "server to client cipher"},
    {"mac algo client->server", "client to server MAC"},
    {"mac algo server->client", "server to client MAC"},
    {"compression algo client->server", "client to server compression"},
    {"compression algo server->client", "server to client compression"},
}};

}  // namespace

// Splits on commas, drops empty items and joins the rest with single spaces inside brackets:
// "a,,b," gives "[a b]", and "" gives "[]" because the loop never runs.
std::string bracketList(std::string_view commaList) {
  std::string out = "[";
  size_t start = 0;
  bool first = true;
  while (start <= commaList.size() && !commaList.empty()) {
    size_t comma = commaList.find(',', start);
    std::string_view item =
        commaList.substr(start, comma == std::string_view::npos ? commaList.npos : comma - start);
    if (!item.empty()) {
      if (!first)
        out += ' ';
      out += item;
      first = false;
    }
    // The last item has no comma after it, so the loop ends here rather than searching again from
    // past the end.
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  return out + "]";
}

// An exit status wins over a signal; a signal alone gives 128 plus its number, so "TERM" gives
// 143, "KILL" gives 137 and an unlisted name gives 128.
std::optional<uint32_t> combinedExitStatus(const ExitReport& report) {
  if (report.status)
    return *report.status;
  if (report.signal)
    return static_cast<uint32_t>(128 + signalNumber(*report.signal));
  return std::nullopt;
}

// Only a reported status of 0 succeeds; a nonzero status with a signal still names the signal,
// while the number shown is the status.
base::Status exitOutcome(const ExitReport& report) {
  if (report.status && *report.status == 0)
    return base::Status::success();
  if (!report.status && !report.signal)
    return base::Error("wait: remote command exited without exit status or exit signal");
  // The dereference holds because the case with neither status nor signal returned above.
  std::string message = fmt::format("Process exited with status {}", *combinedExitStatus(report));
  if (report.signal)
    message += fmt::format(" from signal {}", base::displayText(*report.signal));
  if (report.signal && !report.signalMessage.empty())
    message += fmt::format(". Reason was: {}", base::displayText(report.signalMessage));
  return base::Error(message);
}

namespace {

// libssh: "kex error : no match for method <kind>: server [<theirs>], client [<ours>]". The
// server's list may hold any byte, brackets included; ours never holds "], client [".
std::optional<base::Error> noCommonAlgorithm(std::string_view text) {
  constexpr std::string_view kNoMatch = "no match for method ";
  constexpr std::string_view kServer = ": server [";
  constexpr std::string_view kClient = "], client [";
  size_t at = text.find(kNoMatch);
  if (at == std::string_view::npos)
    return std::nullopt;
  // The kind is the text between the "no match" phrase and the first ": server [" after it, and
  // must equal one of libssh's names in kKinds.
  size_t kindStart = at + kNoMatch.size();
  size_t serverStart = text.find(kServer, kindStart);
  // The client separator and the closing bracket are searched from the end, so brackets or "],
  // client [" inside the server's list stay part of the server's list.
  size_t clientStart = text.rfind(kClient);
  size_t clientEnd = text.rfind(']');
  // Any part missing or out of order means the text is not this message, and the caller falls back
  // to other readings.
  if (serverStart == std::string_view::npos || clientStart == std::string_view::npos ||
      clientStart < serverStart || clientEnd <= clientStart)
    return std::nullopt;
  std::string_view libsshKind = text.substr(kindStart, serverStart - kindStart);
  std::string_view server =
      text.substr(serverStart + kServer.size(), clientStart - serverStart - kServer.size());
  clientStart += kClient.size();
  std::string_view client = text.substr(clientStart, clientEnd - clientStart);
  for (const auto& [theirs, ours] : kKinds) {
    if (theirs != libsshKind)
      continue;
    std::string offered(client);
    // The first key exchange always carries these two markers after our list.
    if (ours == "key exchange" && offered.find("ext-info-c") == std::string::npos)
      offered += ",ext-info-c,kex-strict-c-v00@openssh.com";
    return base::Error(
        fmt::format("ssh: no common algorithm for {}; client offered: {}, server offered: {}", ours,
                    bracketList(offered), bracketList(base::displayText(server))));
  }
  return std::nullopt;
}

}  // namespace

namespace {

// "disconnect, reason %d: %s" from libssh's "Received SSH_MSG_DISCONNECT: <code>:<text>".
std::optional<std::string> disconnectReason(std::string_view text) {
  // Needs digits followed directly by ':': "Received SSH_MSG_DISCONNECT: 11:bye" gives
  // "disconnect, reason 11: bye", while "11 bye" or a bare "11" is not read as a disconnect.
  constexpr std::string_view kDisconnect = "Received SSH_MSG_DISCONNECT: ";
  size_t at = text.find(kDisconnect);
  if (at == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = text.substr(at + kDisconnect.size());
  int code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != ':')
    return std::nullopt;
  return fmt::format("disconnect, reason {}: {}", code,
                     base::displayText(rest.substr(static_cast<size_t>(end - rest.data()) + 1)));
}

// libssh's words for an end of stream and for a read on a closed socket.
bool endOfStream(std::string_view text) {
  // Empty text counts as an end of stream too.
  return text.empty() || text == "Socket error: disconnected" || text == "Connection closed";
}

}  // namespace

// The order matters: an algorithm mismatch is checked first, then a disconnect, and any other text
// is passed on unchanged apart from displayText.
base::Error handshakeCause(std::string_view text) {
  if (auto cause = noCommonAlgorithm(text))
    return *cause;
  if (auto reason = disconnectReason(text))
    return base::Error("ssh: " + *reason);
  return libsshCause(text);
}

base::Error execRefusedCause(std::string_view command) {
  return base::Error(fmt::format("ssh: command {} failed", base::displayText(command)));
}

// A disconnect is checked before end of stream so the server's stated reason is kept when there is
// one.
base::Error lostDuringCommand(std::string_view text) {
  constexpr std::string_view kLost = "ssh: connection lost during the command: ";
  if (auto reason = disconnectReason(text))
    return base::Error(fmt::format("{}{}", kLost, *reason));
  if (endOfStream(text))
    return base::Error(fmt::format("{}the server closed the connection", kLost));
  return base::Error(fmt::format("{}{}", kLost, base::displayText(text)));
}

base::Error hopLost(std::string_view hop, std::string_view text) {
  if (auto reason = disconnectReason(text))
    return base::Error(fmt::format("jump host {} ended the connection: {}", hop, *reason));
  if (endOfStream(text))
    return base::Error(fmt::format("jump host {} closed the connection", hop));
  return base::Error(
      fmt::format("the connection to jump host {} was lost: {}", hop, base::displayText(text)));
}

base::Error fileReadFailure(std::string_view what, std::string_view path, base::Error cause) {
  base::Error failed =
      base::Error::wrap(fmt::format("failed to read {} {}", what, base::displayPath(path)), cause);
  // A path holding a tab, newline or carriage return gets a hint, since an HCL escape such as \t
  // in a backslashed path leaves exactly these characters.
  if (path.find_first_of("\t\n\r") == std::string_view::npos)
    return failed;
  return base::Error::withCause(
      failed.message() +
          R"( (a backslash in an HCL string starts an escape: write / or \\ in the path))",
      std::move(cause));
}

base::Error libsshCause(std::string_view text) {
  return base::Error(base::displayText(text));
}

// Both phrases must appear, and the code in parentheses must be followed directly by ')': "Channel
// opening failure: channel 0 error (2) Connection refused" gives "ssh: rejected: connect failed
// (Connection refused)".
base::Error channelOpenCause(std::string_view text) {
  // libssh: "Channel opening failure: channel %u error (%u) %s"
  constexpr std::string_view kError = " error (";
  size_t at = text.find("Channel opening failure");
  size_t err = text.find(kError);
  if (at != std::string_view::npos && err != std::string_view::npos) {
    std::string_view rest = text.substr(err + kError.size());
    uint32_t code = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    if (ec == std::errc() && end < rest.data() + rest.size() && *end == ')') {
      std::string_view reason = rest.substr(static_cast<size_t>(end - rest.data()) + 1);
      if (!reason.empty() && reason.front() == ' ')
        reason.remove_prefix(1);
      static constexpr std::array<std::string_view, 4> kReasons = {
          "administratively prohibited", "connect failed", "unknown channel type",
          "resource shortage"};
      // Codes 1 to 4 index the table from 0; any other code, 0 included, is shown as "unknown
      // reason N".
      std::string name = code >= 1 && code <= 4 ? std::string(kReasons[code - 1])
                                                : fmt::format("unknown reason {}", code);
      return base::Error(fmt::format("ssh: rejected: {} ({})", name, base::displayText(reason)));
    }
  }
  // Text that does not parse as a channel failure is passed on as libssh gave it.
  return libsshCause(text);
}

}  // namespace ssh
