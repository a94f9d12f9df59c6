// SPDX-License-Identifier: Apache-2.0
#include "base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace base {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tolvar-file-test-XXXXXX";
    path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A Unix socket bound at `path`, open while the object lives.
struct BoundSocket {
  explicit BoundSocket(const std::string& path) : fd(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  UniqueFd fd;
};

// Only regular files are read, whole and within the limit; anything else is refused at once
// with the path and the reason, a FIFO without a writer and an endless device included.
TEST(ReadFile, RegularFilesOnlyWithinTheLimit) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  BoundSocket sock(dir.path() + "/sock");
  const std::string binary("a\0b\r\n\xff", 6);
  const std::string newlineDir = dir.path() + "/a\nb";
  ASSERT_EQ(mkdir(newlineDir.c_str(), 0700), 0);
  struct Case {
    std::string path;
    size_t limit;
    std::string want;  // the contents, or the whole error
    bool ok;
  };
  const Case cases[] = {
      {dir.write("plain", "echo hi\n"), 100, "echo hi\n", true},
      {dir.write("binary", binary), 6, binary, true},
      {dir.write("empty", ""), 0, "", true},
      {dir.write("at-limit", std::string(10, 'x')), 10, std::string(10, 'x'), true},
      {dir.write("over", std::string(11, 'x')), 10,
       "read " + dir.path() + "/over: larger than 10 bytes", false},
      {dir.write("big", std::string(200000, 'x')), 70000,
       "read " + dir.path() + "/big: larger than 70000 bytes", false},
      {dir.path() + "/missing", 100, "open " + dir.path() + "/missing: no such file or directory",
       false},
      {dir.path(), 100, "read " + dir.path() + ": is a directory", false},
      {fifo, 100, "read " + fifo + ": not a regular file (named pipe)", false},
      {dir.path() + "/sock", 100, "open " + dir.path() + "/sock: no such device or address", false},
      {"/dev/zero", 100, "read /dev/zero: not a regular file (character device)", false},
      {"/dev/null", 100, "read /dev/null: not a regular file (character device)", false},
      // /proc reports a size of 0; the limit still holds while reading.
      {"/proc/self/maps", 8, "read /proc/self/maps: larger than 8 bytes", false},
      // A control character in the path shows as its escape, the path in quotes.
      {dir.path() + "/new\tkey", 100,
       "open \"" + dir.path() + "/new\\tkey\": no such file or directory", false},
      {newlineDir, 100, "read \"" + dir.path() + "/a\\nb\": is a directory", false},
  };
  for (const auto& c : cases) {
    auto r = readFile(c.path, c.limit);
    ASSERT_EQ(r.ok(), c.ok) << c.path << ": " << (r.ok() ? *r : r.error().message());
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << c.path;
  }
}

// Lines come one at a time, also across the reader's buffers; the file is refused as readFile
// refuses it.
TEST(ForEachLine, LinesInOrder) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  using Lines = std::vector<std::string>;
  const std::string longLine(150000, 'l');
  struct Case {
    std::string path;
    size_t limit;
    Lines want;
    std::string error;  // "" succeeds
  };
  const Case cases[] = {
      {dir.write("mixed", "a\nb\r\n\nlast"), 100, {"a", "b\r", "", "last"}, ""},
      {dir.write("ended", "one\n"), 100, {"one"}, ""},
      {dir.write("empty", ""), 100, {}, ""},
      {dir.write("long", "x\n" + longLine + "\ny"), 200000, {"x", longLine, "y"}, ""},
      {dir.write("over", longLine),
       100000,
       {},
       "read " + dir.path() + "/over: larger than 100000 bytes"},
      {dir.path() + "/missing",
       100,
       {},
       "open " + dir.path() + "/missing: no such file or directory"},
      {fifo, 100, {}, "read " + fifo + ": not a regular file (named pipe)"},
  };
  for (const auto& c : cases) {
    Lines got;
    Status st =
        forEachLine(c.path, c.limit, [&](std::string_view line) { got.emplace_back(line); });
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error) << c.path;
    if (st.ok())
      EXPECT_EQ(got, c.want) << c.path;
  }
}

// A path is taken as written: no tilde or variable expansion, relative to the working
// directory.
// A configuration may come through a pipe: AnyReadable reads it to its end, still within the
// limit, while a directory stays refused.
TEST(ReadFile, AnyReadableTakesAPipe) {
  TempDir dir;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  const std::string path = "/dev/fd/" + std::to_string(reader.get());
  ASSERT_EQ(write(writer.get(), "server {}\n", 10), 10);
  writer = UniqueFd();
  auto whole = readFile(path, 100, FileKinds::AnyReadable);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(*whole, "server {}\n");

  auto endless = readFile("/dev/zero", 100, FileKinds::AnyReadable);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message(), "read /dev/zero: larger than 100 bytes");
  auto directory = readFile(dir.path(), 100, FileKinds::AnyReadable);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(ReadFile, PathAsWritten) {
  TempDir dir;
  dir.write("~", "tilde");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto tilde = readFile("~", 100);
  auto home = readFile("$HOME", 100);
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(tilde.ok()) << tilde.error().message();
  EXPECT_EQ(*tilde, "tilde");
  ASSERT_FALSE(home.ok());
  EXPECT_EQ(home.error().message(), "open $HOME: no such file or directory");
}

// The descriptor is closed exactly once, by its last owner.
TEST(UniqueFd, ClosesOnceByItsLastOwner) {
  auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw));
    int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    UniqueFd d(other);
    d = std::move(c);  // closes `other`
    EXPECT_FALSE(isOpen(other));
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(UniqueFd(kept).release(), kept);
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

// A missing file is made for its owner only, in a folder made for its owner only; what decide
// returns is appended after the text it saw, and its refusal leaves the file as it was.
TEST(AppendLocked, CreatesPrivatelyAndAppendsWhatIsDecided) {
  TempDir dir;
  const std::string path = dir.path() + "/ssh/known_hosts";
  std::vector<std::string> seen;
  auto add = [&](std::string line) {
    return [&seen, line](std::string_view text) -> Result<std::string> {
      seen.emplace_back(text);
      if (line == "refuse")
        return Error("refused");
      return line;
    };
  };
  ASSERT_TRUE(appendLocked(path, 1000, add("a\n")));
  ASSERT_TRUE(appendLocked(path, 1000, add("")));
  auto refused = appendLocked(path, 1000, add("refuse"));
  ASSERT_TRUE(appendLocked(path, 1000, add("b\n")));
  EXPECT_EQ(refused ? "" : refused.error().message(), "refused");
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a\n", "a\n", "a\n"}));
  EXPECT_EQ(readFile(path, 100).value(), "a\nb\n");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/ssh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto large = appendLocked(path, 3, add("c\n"));
  EXPECT_EQ(large ? "" : large.error().message(), "read " + path + ": larger than 3 bytes");
}

// Writers in parallel take turns: each sees the lines of all who went before, and every line
// lands whole.
TEST(AppendLocked, ParallelWritersTakeTurns) {
  TempDir dir;
  const std::string path = dir.path() + "/known_hosts";
  constexpr int kWriters = 32;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&path, i] {
      char id[16];
      std::snprintf(id, sizeof id, "host%04d", i);
      const std::string line = id + std::string(3000, 'k') + "\n";
      auto decide = [&line](std::string_view text) -> Result<std::string> {
        if (text.size() % line.size() != 0)
          return Error("a line was cut");
        return line;
      };
      EXPECT_TRUE(appendLocked(path, 1 << 20, decide));
    });
  }
  for (auto& w : writers)
    w.join();
  std::string text = readFile(path, 1 << 20).value();
  std::set<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    lines.insert(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), size_t{kWriters});
  for (const auto& line : lines)
    EXPECT_EQ(line.size(), 3008u);
}

// A leading "~" alone or before a "/" is the home directory; anything else stays as written.
TEST(ExpandHome, Table) {
  const char* saved = std::getenv("HOME");
  std::string old = saved != nullptr ? saved : "";
  ASSERT_EQ(setenv("HOME", "/home/zoe/", 1), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", "/home/zoe/"},
      {"~/.ssh/id_ed25519", "/home/zoe/.ssh/id_ed25519"},
      {"~//x", "/home/zoe//x"},
      {"~zoe/.ssh/id", "~zoe/.ssh/id"},  // another user's home is not looked up
      {"~\\x", "~\\x"},                  // a backslash separates nothing here
      {"/etc/~/x", "/etc/~/x"},
      {"./~", "./~"},
      {"", ""},
  };
  for (const auto& [path, expanded] : cases)
    EXPECT_EQ(expandHome(path), expanded) << path;
  if (saved != nullptr)
    setenv("HOME", old.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST(LowerFirst, Table) {
  EXPECT_EQ(lowerFirst("No such file or directory"), "no such file or directory");
  EXPECT_EQ(lowerFirst("already lower"), "already lower");
  EXPECT_EQ(lowerFirst(""), "");
}

}  // namespace
}  // namespace base
