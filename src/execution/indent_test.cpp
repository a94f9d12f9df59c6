#include "execution/indent.hpp"

#include <gtest/gtest.h>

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

// The pieces join to exactly what indentOutput gives, after whatever pieces came before.
TEST(AppendIndentedPieces, JoinsToIndentOutput) {
  for (const auto& c : kIndentCases) {
    std::vector<std::string_view> pieces{"head\n"};
    appendIndentedPieces(c.in, pieces);
    std::string joined;
    for (std::string_view piece : pieces)
      joined.append(piece);
    EXPECT_EQ(joined, "head\n" + c.out) << testing::PrintToString(c.in);
  }
}

// A large output is not copied: its lines are views into it.
TEST(AppendIndentedPieces, PointsIntoOutput) {
  std::string in = std::string(100000, 'x') + "\r\n" + std::string(100000, 'y');
  std::vector<std::string_view> pieces;
  appendIndentedPieces(in, pieces);
  size_t fromInput = 0;
  for (std::string_view piece : pieces) {
    if (piece.data() >= in.data() && piece.data() < in.data() + in.size())
      fromInput += piece.size();
  }
  EXPECT_EQ(fromInput, 200000u);
}

}  // namespace
}  // namespace execution
