// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ssh {

/// What the server reported about a command's end before closing its channel.
struct ExitReport {
  std::optional<uint32_t> status;
  std::optional<std::string> signal;  // name without "SIG", e.g. "TERM"
  std::string signalMessage;
};

// Every text here that the server wrote (its algorithm names, reasons, signal names and
// messages, and libssh's texts that quote them) is shown escaped and capped, so no server can
// write to the operator's terminal; see base::displayText.

/// Success for exit status 0; otherwise the cause that describes the exit.
base::Status exitOutcome(const ExitReport& report);

/// A command's end as one number: its exit status, else 128 + the number of the signal that
/// ended it (128 for a signal without a number); nullopt when the server reported neither.
std::optional<uint32_t> combinedExitStatus(const ExitReport& report);

/// The cause for a failed handshake, from libssh's error text: "ssh: no common algorithm
/// ..." with the lists both sides offered, "ssh: disconnect, reason %d: %s", or the text.
base::Error handshakeCause(std::string_view libsshText);

/// "ssh: command %v failed" for a refused exec request, with the command escaped and capped:
/// a script may be megabytes long and hold secrets.
base::Error execRefusedCause(std::string_view command);

/// "ssh: connection lost during the command: ..." with the server's DISCONNECT reason, or
/// libssh's error text when the connection broke otherwise.
base::Error lostDuringCommand(std::string_view libsshText);

/// Why the jump host `hop` can forward nothing more, from libssh's error text on its session:
/// "jump host %s closed the connection", "jump host %s ended the connection: disconnect, reason
/// %d: %s", or "the connection to jump host %s was lost: %s".
base::Error hopLost(std::string_view hop, std::string_view libsshText);

/// "ssh: rejected: %s (%s)" from libssh's channel-open failure text, or the text itself.
base::Error channelOpenCause(std::string_view libsshText);

/// Any other libssh error text as a cause, escaped and capped: it may quote the server.
base::Error libsshCause(std::string_view libsshText);

/// "failed to read WHAT PATH: <cause>" for a file the configuration names (a key file, a
/// script), PATH as base::displayPath shows it. A tab, newline or CR in the path most likely
/// came from a backslash escape in the HCL string ("C:\tolvar\new_key"), and the message says
/// how to write one.
base::Error fileReadFailure(std::string_view what, std::string_view path, base::Error cause);

/// "[a b c]" from "a,b,c".
std::string bracketList(std::string_view commaList);

}  // namespace ssh
