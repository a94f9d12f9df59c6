// SPDX-License-Identifier: Apache-2.0
#include "base/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace base {
namespace {

// A pipe whose read end is drained on a thread of its own.
class Pipe {
 public:
  explicit Pipe(size_t capacity) {
    EXPECT_EQ(::pipe(fds_), 0);
    // A small pipe makes writev stop part way, often inside a piece.
    fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(capacity));
    reader_ = std::thread([this] {
      char buffer[1000];  // odd size, so reads end anywhere
      for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
          read_.append(buffer, static_cast<size_t>(n));
    });
  }
  ~Pipe() { finish(); }
  int writeEnd() const { return fds_[1]; }
  // Closes the write end and returns everything that came through.
  const std::string& finish() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
      reader_.join();
      ::close(fds_[0]);
    }
    return read_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string read_;
};

// Interrupts the thread that made it with a signal every 50 µs until it goes away; the
// handler does nothing and asks for no restart, so a blocked write returns early, after
// writing part of its text or none.
class Interrupter {
 public:
  Interrupter() : target_(pthread_self()) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  ~Interrupter() {
    stop_ = true;
    thread_.join();
    sigaction(SIGUSR1, &previous_, nullptr);
  }

 private:
  pthread_t target_;
  struct sigaction previous_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string text;
  for (std::string_view piece : pieces)
    text.append(piece);
  return text;
}

// Pieces arrive whole and in order through writes cut short by signals, past IOV_MAX pieces,
// with empty ones.
TEST(FdOutput, WritesPiecesInOrder) {
  std::string big(300000, 'b');
  std::vector<std::string> owned;
  for (int i = 0; i < 5000; ++i)
    owned.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"none", {}},
      {"empty only", {"", ""}},
      {"one large", {big}},
      {"large between small", {"a", big, "", "c", big, "d"}},
      {"many", std::vector<std::string_view>(owned.begin(), owned.end())},
  };
  for (const auto& c : cases) {
    Pipe pipe(4096);
    FdOutput out(pipe.writeEnd(), "the pipe");
    {
      Interrupter interrupter;
      out.write(c.pieces);
    }
    // Compared whole rather than printed: a mismatch would print megabytes.
    EXPECT_TRUE(pipe.finish() == joined(c.pieces)) << c.name;
  }
}

// Batches go out one after another as one text, each read only until the next is asked for.
TEST(FdOutput, WritesBatchesInOrder) {
  Pipe pipe(4096);
  FdOutput out(pipe.writeEnd(), "the pipe");
  std::string expected;
  int asked = 0;
  std::vector<std::string> texts;  // rewritten for every batch
  std::vector<std::string_view> batch;
  out.writeBatches([&]() -> std::span<const std::string_view> {
    batch.clear();
    if (++asked > 50)
      return {};
    texts.assign({std::string(asked * 997, 'a' + asked % 26), "", std::to_string(asked) + "\n"});
    batch.assign(texts.begin(), texts.end());
    for (const auto& text : texts)
      expected += text;
    return batch;
  });
  EXPECT_TRUE(pipe.finish() == expected);
  EXPECT_EQ(asked, 51);
}

// Texts of concurrent writers, pieces or whole, come out each in one run, never mixed.
TEST(FdOutput, ConcurrentWritersDoNotInterleave) {
  constexpr int kWriters = 4, kTexts = 20;
  Pipe pipe(4096);
  FdOutput out(pipe.writeEnd(), "the pipe");
  std::vector<std::string> lines;  // a writer's text is this line many times over
  for (int w = 0; w < kWriters; ++w)
    lines.push_back(std::string(50 + w, static_cast<char>('A' + w)) + "\n");
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::vector<std::string_view> pieces(2000, lines[w]);
      for (int t = 0; t < kTexts; ++t) {
        if (t % 3 == 0) {
          out.write(pieces);
        } else if (t % 3 == 1) {
          out.write(joined(pieces));
        } else {
          size_t at = 0;  // the same pieces in batches of 300
          out.writeBatches([&]() -> std::span<const std::string_view> {
            auto batch = std::span<const std::string_view>(pieces).subspan(at);
            batch = batch.first(std::min<size_t>(batch.size(), 300));
            at += batch.size();
            return batch;
          });
        }
      }
    });
  }
  for (auto& writer : writers)
    writer.join();
  std::string_view rest = pipe.finish();
  std::vector<int> texts(kWriters);
  while (!rest.empty()) {
    int w = rest[0] - 'A';
    ASSERT_TRUE(w >= 0 && w < kWriters);
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(rest.starts_with(lines[w])) << "text of writer " << w << " broken at line " << i;
      rest.remove_prefix(lines[w].size());
    }
    ++texts[w];
  }
  EXPECT_EQ(texts, std::vector<int>(kWriters, kTexts));
}

// A write to a pipe nobody reads fails with the reason kept as the status; every later write,
// in any form, is dropped instead of being tried again.
TEST(FdOutput, KeepsTheFirstFailedWrite) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  struct Case {
    const char* name;
    std::function<void(Output&)> write;
  } cases[] = {
      {"text", [](Output& out) { out.write("line\n"); }},
      {"pieces",
       [](Output& out) {
         out.write({"a", "b"});
       }},
      {"batches",
       [](Output& out) {
         std::vector<std::string_view> batch{"x"};
         bool given = false;
         out.writeBatches([&]() -> std::span<const std::string_view> {
           if (given)
             return {};
           given = true;
           return batch;
         });
       }},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FdOutput out(fds[1], "the pipe");
    EXPECT_TRUE(out.status().ok());
    ::close(fds[0]);
    c.write(out);
    ASSERT_FALSE(out.status().ok()) << c.name;
    EXPECT_EQ(out.status().error().message(), "failed to write to the pipe: broken pipe");
    // The descriptor now names a pipe with a reader: nothing of a dropped write reaches it.
    int again[2];
    ASSERT_EQ(::pipe(again), 0);
    ASSERT_EQ(::dup2(again[1], fds[1]), fds[1]);
    ::close(again[1]);
    for (const auto& d : cases)
      d.write(out);
    ::close(fds[1]);
    char byte;
    EXPECT_EQ(::read(again[0], &byte, 1), 0) << c.name;
    ::close(again[0]);
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

// StringOutput keeps pieces in order, like a whole text.
TEST(StringOutput, AppendsPieces) {
  StringOutput out;
  out.write("a");
  out.write({"b", "", "cd"});
  out.write(std::vector<std::string_view>{"e", "f"});
  bool given = false;
  std::vector<std::string_view> batch{"g", "h"};
  out.writeBatches([&]() -> std::span<const std::string_view> {
    if (given)
      return {};
    given = true;
    return batch;
  });
  EXPECT_EQ(out.text(), "abcdefgh");
}

}  // namespace
}  // namespace base
