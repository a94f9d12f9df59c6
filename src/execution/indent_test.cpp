#include "execution/indent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace execution {
namespace {

// Each line gets four blanks and one line feed; CR is dropped only before LF or at the end.
TEST(IndentOutput, IndentsEveryLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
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
  for (const auto& c : cases)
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

}  // namespace
}  // namespace execution
