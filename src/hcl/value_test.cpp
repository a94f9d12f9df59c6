// SPDX-License-Identifier: Apache-2.0
#include "hcl/value.hpp"

#include <gtest/gtest.h>

#include "hcl/unicode.hpp"

namespace hcl {
namespace {

Value n(int64_t v) {
  return Value::number(Number(v));
}

// Equality is structural; object key order never matters and numbers compare by value.
TEST(Value, EqualityIsStructural) {
  Value::Object ab{{"a", n(1)}, {"b", Value::string("x")}};
  Value::Object ba;
  ba.emplace_back("b", Value::string("x"));
  ba.emplace_back("a", n(1));
  EXPECT_EQ(Value::object(ab), Value::object(ba));
  EXPECT_EQ(Value::number(*Number::parseDecimal("1.50")),
            Value::number(*Number::parseDecimal("1.5")));
  EXPECT_EQ(Value::tuple({n(1), Value::null()}), Value::tuple({n(1), Value::null()}));
  EXPECT_NE(Value::tuple({n(1)}), Value::tuple({n(1), n(1)}));
  EXPECT_NE(Value::string("1"), n(1));
  EXPECT_NE(Value::null(), Value::unknown());
  EXPECT_NE(Value::boolean(true), Value::boolean(false));
}

// An object's attributes come out sorted by name, a repeated name keeping its later value,
// whether the object is small or large.
TEST(Value, ObjectSortsByNameAndKeepsLaterValue) {
  struct Case {
    std::vector<std::string> keys;  // the value of each is its position
    std::string out;
  } cases[] = {
      {{}, "{}"},
      {{"b", "a", "c"}, R"({"a" = 1, "b" = 0, "c" = 2})"},
      {{"c", "a", "b"}, R"({"a" = 1, "b" = 2, "c" = 0})"},
      {{"role", "env", "rack", "shard", "note"},
       R"({"env" = 1, "note" = 4, "rack" = 2, "role" = 0, "shard" = 3})"},
      {{"a", "b", "a", "a"}, R"({"a" = 3, "b" = 1})"},
      {{"b", "b", "a"}, R"({"a" = 2, "b" = 1})"},
      {{"q", "p", "o", "n", "m", "l", "k", "j", "i", "h", "g", "f", "e", "d", "c", "b", "a", "a",
        "q"},
       R"({"a" = 17, "b" = 15, "c" = 14, "d" = 13, "e" = 12, "f" = 11, "g" = 10, "h" = 9, )"
       R"("i" = 8, "j" = 7, "k" = 6, "l" = 5, "m" = 4, "n" = 3, "o" = 2, "p" = 1, "q" = 18})"},
  };
  for (const auto& c : cases) {
    Value::Object attributes;
    for (size_t i = 0; i < c.keys.size(); ++i)
      attributes.emplace_back(c.keys[i], n(static_cast<int64_t>(i)));
    Value object = Value::object(std::move(attributes));
    EXPECT_EQ(object.debugString(), c.out);
    for (const auto& [key, value] : object.asObject())
      EXPECT_EQ(object.attribute(key), &value) << key;
    EXPECT_EQ(object.attribute("zz"), nullptr);
  }
}

// Taking the elements out of a value moves them only when no other value shares them.
TEST(Value, TakingSharedElementsCopies) {
  Value tuple = Value::tuple({Value::string("a long string that is not inline")});
  Value shared = tuple;
  Value::Tuple taken = std::move(tuple).takeTuple();
  EXPECT_EQ(taken[0].asString(), "a long string that is not inline");
  EXPECT_EQ(shared.asTuple()[0].asString(), "a long string that is not inline");
  Value object = Value::object({{"k", Value::string("a long string that is not inline")}});
  Value alsoShared = object;
  Value::Object attributes = std::move(object).takeObject();
  EXPECT_EQ(attributes[0].second.asString(), "a long string that is not inline");
  EXPECT_EQ(alsoShared.attribute("k")->asString(), "a long string that is not inline");
}

// Unknown anywhere inside a value makes it not wholly known.
TEST(Value, KnownnessLooksInside) {
  EXPECT_TRUE(Value::tuple({n(1), Value::object({{"a", Value::null()}})}).isWhollyKnown());
  EXPECT_FALSE(Value::unknown().isWhollyKnown());
  EXPECT_FALSE(Value::tuple({n(1), Value::object({{"a", Value::unknown()}})}).isWhollyKnown());
}

TEST(Value, DebugStringShowsEveryKind) {
  Value v = Value::tuple({Value::string("a\"b"), n(-7), Value::boolean(true), Value::null(),
                          Value::unknown(), Value::object({{"k", Value::tuple({})}})});
  EXPECT_EQ(v.debugString(), R"(["a\"b", -7, true, null, (unknown), {"k" = []}])");
  EXPECT_EQ(kindName(v.kind()), "tuple");
  EXPECT_EQ(kindName(ValueKind::Object), "object");
}

// Text is composed to NFC; invalid UTF-8 passes through unchanged.
TEST(Unicode, NormalisesToNFC) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"e\xcc\x81", "\xc3\xa9"},                     // e + combining acute
      {"\xc3\xa9", "\xc3\xa9"},                      // already composed
      {"\xc3\xa9\xcc\x81", "\xc3\xa9\xcc\x81"},      // e-acute + acute: no composite exists
      {"\xc5\x8d\xcc\x80", "\xe1\xb9\x91"},          // o-macron + grave composes
      {"\xea\xb0\x80", "\xea\xb0\x80"},              // Hangul syllable stays
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},  // Hangul jamo compose
      {"A\xcc\x8a", "\xc3\x85"},                     // A + ring above
      {"\xe2\x84\xab", "\xc3\x85"},                  // angstrom sign is a singleton
      {"\xef\xac\x81", "\xef\xac\x81"},              // ligature fi is kept (not NFKC)
      {"\xff"
       "e\xcc\x81",
       "\xff"
       "e\xcc\x81"},                                                    // invalid byte: unchanged
      {std::string("a\0e\xcc\x81", 5), std::string("a\0\xc3\xa9", 4)},  // NUL is kept
      {"", ""},
      {"abcdefghe\xcc\x81", "abcdefgh\xc3\xa9"},  // past the first eight ASCII bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(toNFC(c.in), c.out) << c.in;
  // The quick check never passes text that normalisation would change.
  for (const auto& c : cases)
    if (isComposedAlready(c.in))
      EXPECT_EQ(c.in, c.out) << c.in;
  EXPECT_TRUE(isComposedAlready("plain ascii, caf\xc3\xa9 \xc3\xbc"));
  EXPECT_FALSE(isComposedAlready("abcdefghe\xcc\x81"));
}

}  // namespace
}  // namespace hcl
