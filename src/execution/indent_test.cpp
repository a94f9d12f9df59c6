// SPDX-License-Identifier: Apache-2.0
#include "execution/indent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace execution {
namespace {

// Each line gets four blanks and one line feed; CR is dropped only before LF or at the end.
struct IndentCase {
  std::string in, out;
};
const IndentCase kIndentCases[] = {
    {"", ""},
    {"a", "    a\n"},
    {"a\n", "    a\n"},
    {"a\r\nb\r\n", "    a\n    b\n"},
    {"a\n\nb", "    a\n    \n    b\n"},
    {"\n", "    \n"},
    {"\r", "    \n"},
    {"a\r\r\n", "    a\r\n"},
    {"x\ry\n", "    x\ry\n"},
    {"\t\x01\xff\xfe\n", "    \t\x01\xff\xfe\n"},  // control and invalid bytes pass through
    {"\n\n", "    \n    \n"},
    {"a\nb\r", "    a\n    b\n"},
};

TEST(IndentOutput, IndentsEveryLine) {
  for (const auto& c : kIndentCases)
    EXPECT_EQ(indentOutput(c.in), c.out) << testing::PrintToString(c.in);
}

// Lines of any length are kept whole, also those past the 64 KiB a line reader would hold.
TEST(IndentOutput, KeepsLongLines) {
  for (size_t length : {65535u, 65536u, 70000u, 1u << 20}) {
    std::string line(length, 'x');
    std::string in = "ab\ncd\n" + line + "\nef\n" + line;
    EXPECT_EQ(indentOutput(in), "    ab\n    cd\n    " + line + "\n    ef\n    " + line + "\n")
        << length;
  }
}

// writeIndented gives exactly what indentOutput gives, between the head and the tail, also
// when the lines take many batches.
TEST(WriteIndented, MatchesIndentOutput) {
  std::vector<std::string> inputs;
  for (const auto& c : kIndentCases)
    inputs.push_back(c.in);
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += i % 3 == 0 ? "\r\n" : std::to_string(i) + (i % 2 ? "\n" : "\r\n");
  inputs.push_back(many);
  inputs.push_back(many + "end");
  for (const auto& in : inputs) {
    base::StringOutput out;
    writeIndented(out, "head\n", in, "tail");
    EXPECT_EQ(out.text(), "head\n" + indentOutput(in) + "tail") << testing::PrintToString(in);
  }
}

// An Output that keeps where each piece pointed and how large each batch was.
class RecordingOutput final : public base::Output {
 public:
  using Output::write;
  void write(std::string_view) override { ADD_FAILURE() << "whole text written"; }
  void write(std::span<const std::string_view>) override { ADD_FAILURE() << "one list written"; }
  void writeBatches(const std::function<std::span<const std::string_view>()>& next) override {
    for (auto batch = next(); !batch.empty(); batch = next()) {
      largestBatch = std::max(largestBatch, batch.size());
      for (std::string_view piece : batch)
        if (piece.data() >= from.data() && piece.data() < from.data() + from.size())
          bytesFromInput += piece.size();
    }
  }
  std::string_view from;
  size_t largestBatch = 0, bytesFromInput = 0;
};

// Lines are views into the output, never copies, and the list of pieces stays small however
// many lines there are.
TEST(WriteIndented, PointsIntoOutputInSmallBatches) {
  std::string in = std::string(100000, 'x') + "\r\n";
  for (int i = 0; i < 100000; ++i)
    in += "y\n";
  RecordingOutput out;
  out.from = in;
  writeIndented(out, "head\n", in, "\n");
  EXPECT_EQ(out.bytesFromInput, 100000u + 2 * 100000u);
  EXPECT_LE(out.largestBatch, 2000u);
}

}  // namespace
}  // namespace execution
