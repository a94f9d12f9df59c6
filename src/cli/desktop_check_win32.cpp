// SPDX-License-Identifier: Apache-2.0
#include "cli/desktop_check.hpp"

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <cwchar>
#include <memory>
#include <type_traits>

namespace cli {
namespace {

// This deleter lets the unique_ptr close the snapshot handle on every return path of
// startedFromDesktop.
struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using SnapshotHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// dwSize must be set before Process32FirstW. The walk starts at the snapshot's first entry on each
// call and copies the entry whose id matches. It returns false when none matches.
bool findProcess(HANDLE snapshot, DWORD id, PROCESSENTRY32W& found) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == id) {
      found = entry;
      return true;
    }
  }
  return false;
}

}  // namespace

bool startedFromDesktop() {
  HANDLE raw = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (raw == INVALID_HANDLE_VALUE)
    return false;
  SnapshotHandle snapshot(raw);
  // Both lookups use the same snapshot, so this process and its parent come from one listing.
  PROCESSENTRY32W self{};
  if (!findProcess(snapshot.get(), GetCurrentProcessId(), self))
    return false;
  PROCESSENTRY32W parent{};
  if (!findProcess(snapshot.get(), self.th32ParentProcessID, parent))
    return false;
  // The comparison is exact on purpose: only the desktop shell itself counts.
  return std::wcscmp(parent.szExeFile, L"explorer.exe") == 0;
}

}  // namespace cli
