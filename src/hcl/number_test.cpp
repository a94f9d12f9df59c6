// SPDX-License-Identifier: Apache-2.0
#include "hcl/number.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <limits>

namespace hcl {
namespace {

// A failed parse is recorded and replaced by zero, so the test keeps running and reports every bad
// case.
Number num(std::string_view text) {
  auto n = Number::parseDecimal(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n ? *n : Number();
}

// Covers several paths: plain integers, a '+' that needs splitDecimal, exponents, zero in several
// spellings, a zero mantissa with a huge exponent, 2^63, which is just past int64, and long
// fractions kept exactly.
TEST(Number, DecimalTextIsExactWithoutExponentOrTrailingZeros) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"22", "22"},
      {"1.50", "1.5"},
      {"1e3", "1000"},
      {"1E+3", "1000"},
      {"-7", "-7"},
      {"+7", "7"},
      {"0.001", "0.001"},
      {"12.5e-3", "0.0125"},
      {"0", "0"},
      {"-0", "0"},
      {"0.000", "0"},
      {"0e999999999", "0"},
      {"22.0", "22"},
      {"9223372036854775808", "9223372036854775808"},
      {"123456789012345678901234567890.000000000000000000001",
       "123456789012345678901234567890.000000000000000000001"},
      {"1e-30", "0.000000000000000000000000000001"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(num(c.in).toString(), c.out) << c.in;
}

// Only the whole text counts as a decimal number, and huge exponents are refused.
TEST(Number, RejectsTextThatIsNotADecimalNumber) {
  // "1e100001" and "1e-100001" have exponents one past kMaxDecimalExponent. They are refused here,
  // yet looksDecimal still accepts the first of them.
  for (const char* text : {"", "-", "abc", "1.", ".5", "1e", "1e+", " 1", "1 ", "0x10", "1_000",
                           "1.2.3", "Inf", "NaN", "1e100001", "1e-100001"})
    EXPECT_FALSE(Number::parseDecimal(text).has_value()) << text;
  EXPECT_TRUE(Number::looksDecimal("1e100001"));
  EXPECT_FALSE(Number::looksDecimal("1."));
}

// Sums, products and quotients stay exact; inexact quotients show rounded digits.
TEST(Number, ArithmeticIsExact) {
  // 0.1 and 0.2 are held as 1/10 and 2/10, so their sum is exactly 3/10, unlike in binary floating
  // point.
  EXPECT_EQ((num("0.1") + num("0.2")).toString(), "0.3");
  EXPECT_TRUE(num("0.1") + num("0.2") == num("0.3"));
  EXPECT_EQ((num("9223372036854775807") + num("1")).toString(), "9223372036854775808");
  EXPECT_EQ((num("1.5") * num("-4")).toString(), "-6");
  EXPECT_EQ((num("3") - num("5.25")).toString(), "-2.25");
  EXPECT_EQ(Number::divide(num("1"), num("8"))->toString(), "0.125");
  // 1/3 shows 50 significant digits. -2/3 rounds its last digit up on the magnitude. 200/3 gives 2
  // digits to the whole part and 48 to the fraction.
  EXPECT_EQ(Number::divide(num("1"), num("3"))->toString(),
            "0.33333333333333333333333333333333333333333333333333");
  EXPECT_EQ(Number::divide(num("-2"), num("3"))->toString(),
            "-0.66666666666666666666666666666666666666666666666667");
  EXPECT_EQ(Number::divide(num("200"), num("3"))->toString(),
            "66.666666666666666666666666666666666666666666666667");
  // The rational 1/3 times 3 is exactly 1, with no rounding from toString involved.
  EXPECT_TRUE(*Number::divide(num("1"), num("3")) * num("3") == num("1"));
  EXPECT_FALSE(Number::divide(num("1"), num("0")).has_value());
  EXPECT_EQ(num("5").negated().toString(), "-5");
}

// The remainder truncates toward zero, so its sign follows the dividend.
TEST(Number, ModuloFollowsTheDividend) {
  struct Case {
    const char *a, *b, *out;
  } cases[] = {{"7", "3", "1"}, {"-7", "3", "-1"}, {"7", "-3", "1"}, {"5.5", "2", "1.5"}};
  for (const auto& c : cases)
    EXPECT_EQ(Number::modulo(num(c.a), num(c.b))->toString(), c.out) << c.a << " % " << c.b;
  EXPECT_FALSE(Number::modulo(num("1"), num("0")).has_value());
}

// The 64-bit range is exact at both ends.
TEST(Number, Int64BoundsAreExact) {
  EXPECT_EQ(num("9223372036854775807").toInt64(), std::numeric_limits<int64_t>::max());
  // This has 19 digits, so it skips plainInteger and goes through GMP. adopt then brings it back
  // to small through the INT64_MIN case of getInt64.
  EXPECT_EQ(num("-9223372036854775808").toInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(num("9223372036854775808").toInt64().has_value());
  EXPECT_FALSE(num("-9223372036854775809").toInt64().has_value());
  EXPECT_FALSE(num("22.5").toInt64().has_value());
  // 2.2e1 becomes 22/1 and is stored small.
  EXPECT_EQ(num("2.2e1").toInt64(), 22);
  EXPECT_EQ(Number(std::numeric_limits<int64_t>::min()).toString(), "-9223372036854775808");
}

// Results crossing the 64-bit range stay exact in both directions.
TEST(Number, ResultsCrossTheInt64RangeExactly) {
  const Number max(std::numeric_limits<int64_t>::max());
  const Number min(std::numeric_limits<int64_t>::min());
  const Number one(1), minusOne(-1);
  EXPECT_EQ((max + one).toString(), "9223372036854775808");
  EXPECT_EQ(((max + one) - one).toInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ((min - one).toString(), "-9223372036854775809");
  EXPECT_EQ(min.negated().toString(), "9223372036854775808");
  EXPECT_EQ(min.negated().negated().toInt64(), std::numeric_limits<int64_t>::min());
  // The product overflows int64 and is computed as a rational.
  EXPECT_EQ((max * max).toString(), "85070591730234615847396907784232501249");
  // INT64_MIN / -1 and INT64_MIN % -1 would overflow in int64. Here they give 2^63 and 0.
  EXPECT_EQ(Number::divide(min, minusOne)->toString(), "9223372036854775808");
  EXPECT_EQ(Number::modulo(min, minusOne)->toString(), "0");
  // 1e20 exceeds int64, so this exercises the rational modulo path: 10^20 mod 7 = 2.
  EXPECT_EQ(Number::modulo(num("1e20"), num("7"))->toString(), "2");
  EXPECT_EQ((*Number::divide(one, num("3")) * num("3")).toInt64(), 1);
  // A big quotient that fits int64 is brought back to small.
  EXPECT_EQ(Number::divide(num("1e20"), num("1e10"))->toInt64(), 10000000000);
  EXPECT_LT(min.compare(max + one), 0);
  EXPECT_TRUE(max + one == num("9223372036854775808"));
}

TEST(Number, ComparesAndGuardsSize) {
  EXPECT_LT(num("1.5").compare(num("2")), 0);
  EXPECT_GT(num("-1").compare(num("-2")), 0);
  EXPECT_EQ(num("1.50").compare(num("1.5")), 0);
  // 10^100000 needs about 332193 bits, under the 2^20 limit. The product of four needs about
  // 1328771 bits and exceeds it, while three would not.
  EXPECT_FALSE(num("1e100000").tooLarge());
  EXPECT_TRUE((num("1e100000") * num("1e100000") * num("1e100000") * num("1e100000")).tooLarge());
}

// Number text never follows the process locale, even one with a decimal comma.
TEST(Number, TextIgnoresLocale) {
  // Builds a de_DE locale with localedef in the test temp directory. The test is skipped when the
  // shell command fails.
  std::string dir = testing::TempDir() + "hcl_number_locale";
  // Built once into the temporary directory and reused by later runs.
  std::string command = "test -d '" + dir + "/de_DE.UTF-8' || { mkdir -p '" + dir +
                        "' && localedef -i de_DE -f UTF-8 '" + dir +
                        "/de_DE.UTF-8' >/dev/null 2>&1; }";
  if (std::system(command.c_str()) != 0)
    GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
  // LOCPATH points glibc's locale lookup at the directory built above.
  setenv("LOCPATH", dir.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  // Confirms that the locale really uses a decimal comma, so the checks below prove something.
  EXPECT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(num("1234567.5").toString(), "1234567.5");
  EXPECT_EQ(Number::divide(num("1"), num("8"))->toString(), "0.125");
  // The decimal comma of the locale is still not accepted in number text.
  EXPECT_FALSE(Number::parseDecimal("1,5").has_value());
  // Restores the C locale and the environment so that later tests see the usual settings.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

}  // namespace
}  // namespace hcl
