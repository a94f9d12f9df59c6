// SPDX-License-Identifier: Apache-2.0
// The Windows halves of the system seam, run under Windows or Wine.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/output.hpp"
#include "base/process.hpp"
#include "base/socket.hpp"
#include "base/win32.hpp"

namespace base {
namespace {

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    path_ = narrow(base) + "tolvar-win32-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(counter_++);
    CreateDirectoryW(widen(path_).c_str(), nullptr);
  }
  ~TempDir() {
    std::wstring from = widen(path_) + L'\0';
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_NO_UI;
    SHFileOperationW(&op);
  }
  // Writes `content` to `name` in the folder with the wide API and gives its full path.
  std::string write(const std::string& name, const std::string& content) const {
    std::string path = path_ + "\\" + name;
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// Verify UTF-8 and UTF-16 convert both ways, beyond the basic plane too, and that bad input
// becomes U+FFFD rather than vanishing.
TEST(Win32Text, ConvertsBothWays) {
  const std::string text = "caf\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x9a\x80";  // café ✅ 🚀
  EXPECT_EQ(widen(text), L"caf\u00e9 \u2705 \U0001F680");
  EXPECT_EQ(narrow(widen(text)), text);
  EXPECT_EQ(widen(""), L"");
  EXPECT_EQ(widen("a\xff"), L"a\ufffd");
  EXPECT_EQ(narrow(std::wstring(1, wchar_t(0xd800))), "\xef\xbf\xbd");
}

// Verify files are read by their UTF-8 names, with either slash, relative to the working
// directory, byte for byte (no CRLF translation), and that failures read as on POSIX.
TEST(Win32File, ReadsByAnyNameAndFailsAsOnPosix) {
  TempDir dir;
  const std::string content("a\r\nb\n\x1a\xff", 7);
  const std::string accented = dir.write("caf\xc3\xa9 \xe2\x9c\x85.hcl", content);
  auto read = readFile(accented, 100);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, content);

  std::string forward = accented;
  for (char& c : forward)
    if (c == '\\')
      c = '/';
  EXPECT_EQ(readFile(forward, 100).value(), content);

  ASSERT_TRUE(SetCurrentDirectoryW(widen(dir.path()).c_str()));
  EXPECT_EQ(readFile("caf\xc3\xa9 \xe2\x9c\x85.hcl", 100).value(), content);
  EXPECT_EQ(readFile(".\\caf\xc3\xa9 \xe2\x9c\x85.hcl", 100).value(), content);

  const std::string missing = dir.path() + "\\missing.hcl";
  EXPECT_EQ(readFile(missing, 100).error().message(),
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(readFile(dir.path() + "\\no\\such\\dir.hcl", 100).error().message(),
            "open " + dir.path() + "\\no\\such\\dir.hcl: no such file or directory");
  EXPECT_EQ(readFile(dir.path(), 100).error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_EQ(readFile(accented, 6).error().message(), "read " + accented + ": larger than 6 bytes");
  EXPECT_EQ(readFile("NUL", 100).error().message(),
            "read NUL: not a regular file (character device)");
  EXPECT_TRUE(readFile("NUL", 100, FileKinds::AnyReadable).ok());

  std::vector<std::string> lines;
  ASSERT_TRUE(forEachLine(accented, 100, [&](std::string_view l) { lines.emplace_back(l); }).ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"a\r", "b", std::string("\x1a\xff", 2)}));

  EXPECT_FALSE(fileMissing(accented));
  EXPECT_FALSE(fileMissing(dir.path()));
  EXPECT_TRUE(fileMissing(missing));
  EXPECT_TRUE(fileMissing(dir.path() + "\\no\\such\\dir.hcl"));
}

// A pipe pair as C runtime descriptors, as standard output is one.
struct Pipe {
  Pipe() {
    HANDLE read = nullptr, write = nullptr;
    EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 1 << 20));
    readFd = _open_osfhandle(reinterpret_cast<intptr_t>(read), _O_RDONLY | _O_BINARY);
    writeFd = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_BINARY);
  }
  std::string drain(size_t size) {
    std::string out(size, '\0');
    DWORD got = 0, total = 0;
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(readFd));
    while (total < size && ReadFile(handle, out.data() + total, size - total, &got, nullptr))
      total += got;
    out.resize(total);
    return out;
  }
  int readFd = -1;
  int writeFd = -1;
};

// Verify the bytes reach a pipe exactly as written: no LF turns into CRLF, pieces keep their
// order, and large texts arrive whole.
TEST(Win32Output, WritesBytesExactly) {
  Pipe pipe;
  FdOutput out(pipe.writeFd, "the pipe");
  const std::string big(200000, 'x');
  const std::string want = "line\n\xe2\x9c\x85 done\r\nab\n" + big;
  // The pipe holds less than the text: it is read while being written.
  std::string got;
  std::thread reader([&] { got = pipe.drain(want.size()); });
  out.write("line\n\xe2\x9c\x85 done\r\n");
  out.write({"a", "", "b\n", big});
  reader.join();
  EXPECT_TRUE(out.status().ok());
  EXPECT_EQ(got, want);
  _close(pipe.writeFd);
  _close(pipe.readFd);
}

// Verify a write to a pipe nobody reads fails with the POSIX build's words, and that later
// writes are dropped.
TEST(Win32Output, KeepsTheFirstFailedWrite) {
  Pipe pipe;
  FdOutput out(pipe.writeFd, "the pipe");
  _close(pipe.readFd);
  out.write("line\n");
  ASSERT_FALSE(out.status().ok());
  EXPECT_EQ(out.status().error().message(), "failed to write to the pipe: broken pipe");
  out.write({"more"});
  EXPECT_EQ(out.status().error().message(), "failed to write to the pipe: broken pipe");
  _close(pipe.writeFd);
}

// Verify the home directory comes from USERPROFILE and paths join with a backslash.
TEST(Win32Process, HomeAndPaths) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", L"C:\\Users\\Zo\u00eb"));
  EXPECT_EQ(homeDirectory().value(), "C:\\Users\\Zo\xc3\xab");
  EXPECT_EQ(joinPath(joinPath(homeDirectory().value(), ".ssh"), "known_hosts"),
            "C:\\Users\\Zo\xc3\xab\\.ssh\\known_hosts");
  EXPECT_EQ(joinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(joinPath("D:/data/", "x"), "D:/data/x");
  // "~" before either separator, or alone, is the profile folder.
  EXPECT_EQ(expandHome("~\\.ssh\\id_ed25519"), "C:\\Users\\Zo\xc3\xab\\.ssh\\id_ed25519");
  EXPECT_EQ(expandHome("~/.ssh/id"), "C:\\Users\\Zo\xc3\xab/.ssh/id");
  EXPECT_EQ(expandHome("~"), "C:\\Users\\Zo\xc3\xab");
  EXPECT_EQ(expandHome("~x\\id"), "~x\\id");
}

// Both ends of a loopback connection.
struct Connected {
  Connected() { EXPECT_TRUE(loopbackPair(server, client)); }
  UniqueSocket client, server;
};

// Verify the socket wait: a silent socket times out, a readable one wakes it, a writable one
// wakes it only when asked, and each connection has its own identity.
TEST(Win32Socket, WaitsAndTellsConnectionsApart) {
  Connected pair;
  EXPECT_EQ(waitForSocket(pair.server.get(), Ready::kToRead, 50), Wake::kTimedOut);
  EXPECT_EQ(waitForSocket(pair.server.get(), Ready::kToReadOrWrite, 50), Wake::kReady);
  EXPECT_EQ(waitForSocket(pair.client.get(), Ready::kToWrite, 50), Wake::kReady);
  ASSERT_EQ(::send(pair.client.get(), "x", 1, 0), 1);
  EXPECT_EQ(waitForSocket(pair.server.get(), Ready::kToRead, 5000), Wake::kReady);

  EXPECT_FALSE(socketIdentity(pair.client.get()).empty());
  EXPECT_NE(socketIdentity(pair.client.get()), socketIdentity(pair.server.get()));
  EXPECT_EQ(socketIdentity(pair.client.get()), socketIdentity(pair.client.get()));
  EXPECT_TRUE(socketIdentity(kNoSocket).empty());

  EXPECT_EQ(socketErrorText(WSAECONNREFUSED), "connection refused");
  EXPECT_EQ(socketErrorText(WSAETIMEDOUT), "connection timed out");
  EXPECT_FALSE(socketErrorText(WSAEINVAL).empty());
}

// Verify an interrupt wakes a wait on another thread at once and is remembered: later waits
// end at once too. In a child process, since an interrupt lasts for the process's life.
TEST(Win32Interrupt, WakesEveryWait) {
  EXPECT_EXIT(
      {
        installInterruptHandlers();
        Connected pair;
        if (interruptSignal() != 0 || interruptHandle() == kNoSocket)
          std::exit(2);
        std::thread later([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          requestInterrupt(SIGINT);
        });
        Wake woke = waitForSocket(pair.server.get(), Ready::kToRead, 20000);
        later.join();
        requestInterrupt(SIGTERM);  // the first one stays
        bool ok = woke == Wake::kInterrupted && interruptSignal() == SIGINT &&
                  waitForSocket(kNoSocket, Ready::kToRead, 20000) == Wake::kInterrupted;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Verify the console's Ctrl-C reaches the handler: it marks the run interrupted as SIGINT and
// wakes a wait; the process goes on. In a child process with a console of its own.
TEST(Win32Interrupt, CtrlCFromTheConsole) {
  EXPECT_EXIT(
      {
        FreeConsole();
        if (!AllocConsole())
          std::exit(3);
        installInterruptHandlers();
        Connected pair;
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
          std::exit(4);
        Wake woke = waitForSocket(pair.server.get(), Ready::kToRead, 20000);
        std::exit(woke == Wake::kInterrupted && interruptSignal() == SIGINT ? 7 : 1);
      },
      // Not 0: the default handler ends the process, and Wine then reports 0.
      testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace base
