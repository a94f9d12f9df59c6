// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace ssh {

/// `text` with LF line ends, as an exec request carries it: each CR LF pair becomes LF, and a
/// CR not followed by LF stays. A shell reads the CR of a CR LF as part of the line's last word,
/// so a command or a script saved on Windows would run `cd '/tmp\r'`.
std::string withLfLineEnds(std::string text);

/// A script file's `content` without the UTF-8 byte order mark Notepad puts at its start, which
/// a shell would take as part of the first word.
std::string withoutByteOrderMark(std::string content);

}  // namespace ssh
