// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gmp.h>

namespace hcl {

/// An exact rational number: every decimal literal and every 64-bit integer is held without
/// rounding, and sums, differences, products and quotients stay exact.
class Number {
 public:
  /// Decimal exponents beyond this magnitude are refused when text is read, so a short literal
  /// cannot ask for an enormous integer.
  static constexpr long kMaxDecimalExponent = 100000;
  /// Results whose numerator or denominator grow beyond this many bits count as too large.
  static constexpr size_t kMaxBits = size_t{1} << 20;
  /// Significant digits shown for a quotient that has no finite decimal expansion.
  static constexpr int kRepeatingDigits = 50;

  /// Zero.
  Number() = default;
  /// The integer `value`.
  explicit Number(int64_t value);
  // The small case, nearly every number, is handled inline; GMP only for big values.
  ~Number() {
    if (big_)
      clearBig();
  }
  Number(const Number& other);
  Number(Number&& other) noexcept : small_(other.small_), big_(other.big_) {
    if (big_)
      stealBig(other);
  }
  Number& operator=(const Number& other);
  Number& operator=(Number&& other) noexcept;

  /// Reads an optional sign, digits, an optional fraction and an optional exponent, as a whole;
  /// nothing when the text has another shape or its exponent exceeds kMaxDecimalExponent.
  static std::optional<Number> parseDecimal(std::string_view text);
  /// True when `text` has the shape parseDecimal reads (whatever its exponent).
  static bool looksDecimal(std::string_view text);

  /// Decimal text without exponent and without trailing zeros: 22, 1.5, 1000, -7, 0.001.
  /// A value without a finite decimal expansion is rounded to kRepeatingDigits significant digits.
  std::string toString() const;

  /// True when the number has no fractional part.
  bool isInteger() const;
  /// The value when it is a whole number within the signed 64-bit range.
  std::optional<int64_t> toInt64() const;
  /// -1, 0 or 1.
  int sign() const;
  /// True when the numerator or denominator exceeds kMaxBits.
  bool tooLarge() const;
  /// Bytes the value holds outside the object itself: none for a whole number within int64.
  size_t heapBytes() const;

  /// Negative, zero or positive as *this is below, equal to or above `other`.
  int compare(const Number& other) const;
  friend bool operator==(const Number& a, const Number& b) { return a.compare(b) == 0; }

  friend Number operator+(const Number& a, const Number& b);
  friend Number operator-(const Number& a, const Number& b);
  friend Number operator*(const Number& a, const Number& b);
  /// -a.
  Number negated() const;
  /// a / b; nothing when b is zero.
  static std::optional<Number> divide(const Number& a, const Number& b);
  /// The remainder of a / b truncated toward zero (its sign follows a); nothing when b is zero.
  static std::optional<Number> modulo(const Number& a, const Number& b);

 private:
  // Releases the big value (big_ must be set).
  void clearBig();
  // Takes the big value of `other` (whose big_ is set) into this, leaving `other` zero.
  void stealBig(Number& other);
  // Makes this zero, releasing any big value.
  void reset();
  // Loads the value into `out`, which the caller has initialised.
  void load(mpq_t out) const;
  // Takes the value of `q` (leaving it zero), kept small when it is an int64.
  static Number adopt(mpq_t q);

  // Whole numbers within int64, the common case, are held in small_ without allocating; any
  // other value lives in q_, which is initialised only then (big_ true).
  int64_t small_ = 0;
  bool big_ = false;
  mpq_t q_;
};

}  // namespace hcl
