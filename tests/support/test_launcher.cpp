// SPDX-License-Identifier: Apache-2.0
// tolvar-test-launcher.exe: runs the rest of its own command line as a Windows program, for the
// end-to-end tests under Wine.
//
//   wine64 tolvar-test-launcher.exe Z:\path\tolvar.exe ARGS...
//
// Wine sets USERPROFILE itself, whatever the Unix environment says, but a Windows parent may set
// it for its child: TOLVAR_TEST_USERPROFILE, when set, becomes the child's USERPROFILE. The
// child's command line is the launcher's own after the launcher's name, untouched, so arguments
// reach it quoted exactly as Wine quoted them. Standard handles are inherited, the child's exit
// code is returned, and the child is killed when the launcher goes (a test that times out kills
// the launcher only). A copy of this program named explorer.exe stands for the desktop shell.
#include <windows.h>

#include <string>

namespace {

// The command line after the program name and the blanks that follow it, by the rule the C
// runtime uses for argv[0]: up to the closing quote when it starts with one, else the first blank.
const wchar_t* afterProgramName(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"')
      ++line;
    if (*line == L'"')
      ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t')
      ++line;
  }
  while (*line == L' ' || *line == L'\t')
    ++line;
  return line;
}

void copyProfile() {
  DWORD size = GetEnvironmentVariableW(L"TOLVAR_TEST_USERPROFILE", nullptr, 0);
  if (size == 0)
    return;
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(L"TOLVAR_TEST_USERPROFILE", value.data(), size);
  value.resize(length);
  SetEnvironmentVariableW(L"USERPROFILE", value.c_str());
  SetEnvironmentVariableW(L"TOLVAR_TEST_USERPROFILE", nullptr);
}

void fail(const char* what) {
  char text[160];
  DWORD length = static_cast<DWORD>(
      wsprintfA(text, "tolvar-test-launcher: %s failed (error %lu)\r\n", what, GetLastError()));
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, length, &written, nullptr);
  ExitProcess(125);
}

}  // namespace

int wmain() {
  std::wstring command = afterProgramName(GetCommandLineW());
  if (command.empty()) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    fail("reading the command line");
  }
  copyProfile();

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr)
    fail("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &child))
    fail("CreateProcess");
  AssignProcessToJobObject(job, child.hProcess);
  ResumeThread(child.hThread);
  CloseHandle(child.hThread);

  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(child.hProcess, &code))
    fail("GetExitCodeProcess");
  CloseHandle(child.hProcess);
  return static_cast<int>(code);
}
