// SPDX-License-Identifier: Apache-2.0
#include "hcl/convert.hpp"

#include <gtest/gtest.h>

namespace hcl {
namespace {

// The parse result is dereferenced unchecked, so every text passed here must be a valid decimal.
// "-7" parses to a negative number.
Value num(const char* text) {
  return Value::number(*Number::parseDecimal(text));
}
Value str(const char* text) {
  return Value::string(text);
}
Value tup(Value::Tuple elements) {
  return Value::tuple(std::move(elements));
}
Value obj(Value::Object attributes) {
  return Value::object(std::move(attributes));
}

const char* kWhole =
    "value must be a whole number, between -9223372036854775808 and 9223372036854775807";

// A string field takes strings, numbers as decimal text and bools as words.
TEST(Convert, ToString) {
  // `out` holds either the converted text or the expected error, with errors written as "error: "
  // plus the message.
  struct Case {
    Value in;
    std::string out;
  } cases[] = {
      {str("web"), "web"},
      {str(""), ""},
      {num("22"), "22"},
      {num("1.50"), "1.5"},
      {num("1e3"), "1000"},
      {num("-7"), "-7"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::null(), "error: null value is not allowed"},
      {Value::unknown(), "error: value must be known"},
      {tup({str("a")}), "error: string required"},
      {obj({{"a", str("b")}}), "error: string required"},
  };
  for (const auto& c : cases) {
    auto r = convertToString(c.in);
    // The "error: " prefix keeps a failure from matching a case whose converted text happens to
    // equal a message.
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().message(), c.out) << c.in.debugString();
  }
}

// An integer field takes whole numbers in range and decimal strings with such values.
TEST(Convert, ToInt64) {
  // The cases pin both int64 limits and the first values beyond them. They also show that
  // "0e999999999" reads as zero while "1e999999999" fails.
  struct Case {
    Value in;
    std::string out;
  } cases[] = {
      {num("22"), "22"},
      {num("22.0"), "22"},
      {num("-1"), "-1"},
      {num("70000"), "70000"},
      {num("9223372036854775807"), "9223372036854775807"},
      {num("-9223372036854775808"), "-9223372036854775808"},
      {num("9223372036854775808"), kWhole},
      {num("-9223372036854775809"), kWhole},
      {num("22.5"), kWhole},
      {str("2222"), "2222"},
      {str("22.0"), "22"},
      {str("+22"), "22"},
      {str("-2.2e1"), "-22"},
      {str("9223372036854775807"), "9223372036854775807"},
      {str("9223372036854775808"), kWhole},
      {str("22.5"), kWhole},
      {str("1e999999999"), kWhole},
      {str("0e999999999"), "0"},
      {str("abc"), "a number is required"},
      {str(""), "a number is required"},
      {str(" 22"), "a number is required"},
      {str("22."), "a number is required"},
      {str("0x16"), "a number is required"},
      {Value::boolean(true), "number required"},
      {tup({}), "number required"},
      {obj({}), "number required"},
      {Value::null(), "null value is not allowed"},
      {Value::unknown(), "value must be known"},
  };
  for (const auto& c : cases) {
    auto r = convertToInt64(c.in);
    // No prefix is needed here: a successful result prints as digits, which never equals any of
    // the messages.
    EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error().message(), c.out) << c.in.debugString();
  }
}

// A bool field takes bools and the strings true, 1, false and 0; near misses get a hint.
TEST(Convert, ToBool) {
  struct Case {
    Value in;
    std::string out;
  } cases[] = {
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {str("true"), "true"},
      {str("1"), "true"},
      {str("false"), "false"},
      {str("0"), "false"},
      {str("True"), R"(a bool is required; to convert from string, use lowercase "true")"},
      {str("FALSE"), R"(a bool is required; to convert from string, use lowercase "false")"},
      {str("yes"), "a bool is required"},
      {str(""), "a bool is required"},
      {num("1"), "bool required"},
      {tup({}), "bool required"},
      {obj({}), "bool required"},
      {Value::null(), "null value is not allowed"},
      {Value::unknown(), "value must be known"},
  };
  for (const auto& c : cases) {
    auto r = convertToBool(c.in);
    // A success prints as "true" or "false", which never collides with an error message.
    EXPECT_EQ(r.ok() ? (*r ? "true" : "false") : r.error().message(), c.out) << c.in.debugString();
  }
}

// A list field takes tuples element by element; null is an empty list.
TEST(Convert, ToStringList) {
  // Each element is joined with a trailing comma, so an empty list and null both give "". A list
  // holding one empty string would give "," instead.
  struct Case {
    Value in;
    std::string out;
  } cases[] = {
      {tup({str("web1"), str("db1")}), "web1,db1,"},
      {tup({str("web1"), num("2"), Value::boolean(true)}), "web1,2,true,"},
      {tup({}), ""},
      {Value::null(), ""},
      {tup({str("web1"), tup({str("db1")})}), "element 1: string required"},
      {tup({str("a"), Value::null()}), "element 1: null value is not allowed"},
      {tup({str("a"), Value::unknown()}), "value must be known"},
      {str("web1"), "list of string required"},
      {num("1"), "list of string required"},
      {Value::boolean(false), "list of string required"},
      {obj({{"web", str("x")}}), "list of string required"},
      {Value::unknown(), "value must be known"},
  };
  for (const auto& c : cases) {
    // A value about to be dropped converts alike, and one still held elsewhere stays intact.
    const std::string before = c.in.debugString();
    // Each case runs through both the const& overload and the rvalue overload on a copy; both must
    // give the same outcome.
    for (auto r : {convertToStringList(c.in), convertToStringList(Value(c.in))}) {
      std::string joined;
      if (r.ok())
        for (const auto& s : *r)
          joined += s + ",";
      EXPECT_EQ(r.ok() ? joined : r.error().message(), c.out) << c.in.debugString();
    }
    // The input's debug text must be unchanged, proving the const& overload moved nothing out of
    // it.
    EXPECT_EQ(c.in.debugString(), before);
  }
}

// A map field takes objects value by value; null is an empty map.
TEST(Convert, ToStringMap) {
  // The first case is built as role, primary, n but expects n, primary, role. The map follows the
  // object's name order without any sorting of its own.
  struct Case {
    Value in;
    std::string out;
  } cases[] = {
      {obj({{"role", str("web")}, {"primary", Value::boolean(true)}, {"n", num("1.50")}}),
       "n=1.5,primary=true,role=web,"},
      {obj({}), ""},
      {Value::null(), ""},
      {obj({{"role", tup({str("web")})}}), R"(element "role": string required)"},
      {obj({{"a b", Value::null()}}), R"(element "a b": null value is not allowed)"},
      {obj({{"a", Value::unknown()}}), "value must be known"},
      {tup({str("web")}), "map of string required"},
      {str("x"), "map of string required"},
      {num("1"), "map of string required"},
      {Value::boolean(true), "map of string required"},
  };
  for (const auto& c : cases) {
    // A value about to be dropped converts alike, and one still held elsewhere stays intact.
    const std::string before = c.in.debugString();
    // As with lists, both overloads are checked, since the map conversion also moves strings out
    // of the rvalue.
    for (auto r : {convertToStringMap(c.in), convertToStringMap(Value(c.in))}) {
      std::string joined;
      if (r.ok())
        for (const auto& [k, v] : *r)
          joined += k + "=" + v + ",";
      EXPECT_EQ(r.ok() ? joined : r.error().message(), c.out) << c.in.debugString();
    }
    // The input's debug text must be unchanged, proving the const& overload moved nothing out of
    // it.
    EXPECT_EQ(c.in.debugString(), before);
  }
}

}  // namespace
}  // namespace hcl
