// SPDX-License-Identifier: Apache-2.0
#include "hcl/number.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>

namespace hcl {
namespace {

// GMP's "si" functions take a long, which is 32 bits on Windows; these take any int64.
void setInt64(mpz_t z, int64_t value) {
  // The magnitude comes from unsigned negation, so INT64_MIN gives 2^63, which still fits in
  // uint64 where negating the signed value would overflow.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Imports one native-endian 64-bit word as the magnitude, so the full int64 range is accepted
  // whatever the width of long.
  mpz_import(z, 1, -1, sizeof magnitude, 0, 0, &magnitude);
  if (value < 0)
    mpz_neg(z, z);
}

// Gives nothing when |z| needs more than 64 bits or lies outside the int64 range. Otherwise it
// returns the value, with -2^63 as the one value whose magnitude exceeds INT64_MAX.
std::optional<int64_t> getInt64(const mpz_t z) {
  if (mpz_sizeinbase(z, 2) > 64)
    return std::nullopt;
  uint64_t magnitude = 0;
  // mpz_export writes only |z| and writes nothing for zero, which is why magnitude starts at 0.
  mpz_export(&magnitude, nullptr, -1, sizeof magnitude, 0, 0, z);
  constexpr uint64_t kLargest = static_cast<uint64_t>(INT64_MAX);
  if (mpz_sgn(z) >= 0)
    return magnitude <= kLargest ? std::optional<int64_t>(static_cast<int64_t>(magnitude))
                                 : std::nullopt;
  // The most negative int64 has no positive counterpart; unsigned negation reaches it.
  if (magnitude > kLargest + 1)
    return std::nullopt;
  // For z = -2^63 the magnitude is 2^63, and its unsigned negation is 2^63 again, which converts
  // to INT64_MIN.
  return static_cast<int64_t>(0 - magnitude);
}

// Owns an mpz_t for the duration of one computation.
struct Mpz {
  mpz_t z;
  Mpz() { mpz_init(z); }
  ~Mpz() { mpz_clear(z); }
  // Copying would let two destructors clear the same GMP value, so copies are deleted.
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

// Owns an mpq_t for the duration of one computation.
struct Mpq {
  mpq_t q;
  Mpq() { mpq_init(q); }
  ~Mpq() { mpq_clear(q); }
  Mpq(const Mpq&) = delete;
  Mpq& operator=(const Mpq&) = delete;
};

// Compares the byte against '0'..'9' only, so the process locale never changes what counts as a
// digit.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The parts of a decimal text: sign, mantissa digits without the point, digits after the
// point and the exponent (saturated, with `exponentOverflow` set beyond the limit).
struct DecimalParts {
  bool negative = false;
  std::string_view integer;
  std::string_view fraction;
  // Once the limit is passed, digits stop accumulating. The stored magnitude then stays above
  // kMaxDecimalExponent but no larger than 1000009, so a long cannot overflow.
  long exponent = 0;
  bool exponentOverflow = false;
};

// Accepts [+-]digits[.digits][(e|E)[+-]digits] as the entire text. ".5" and "1." are refused
// because each part with digits needs at least one digit.
std::optional<DecimalParts> splitDecimal(std::string_view text) {
  DecimalParts parts;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    parts.negative = text[i] == '-';
    ++i;
  }
  size_t start = i;
  while (i < text.size() && isDigit(text[i]))
    ++i;
  if (i == start)
    return std::nullopt;
  parts.integer = text.substr(start, i - start);
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t fraction = i;
    while (i < text.size() && isDigit(text[i]))
      ++i;
    if (i == fraction)
      return std::nullopt;
    parts.fraction = text.substr(fraction, i - fraction);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negativeExponent = text[i] == '-';
      ++i;
    }
    size_t exponentStart = i;
    long exponent = 0;
    while (i < text.size() && isDigit(text[i])) {
      // Extra exponent digits are still consumed after the limit so that the whole-text check
      // below sees them.
      if (exponent <= Number::kMaxDecimalExponent)
        exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exponentStart)
      return std::nullopt;
    // Overflow is only flagged here, not refused, so looksDecimal still accepts "1e100001".
    // parseDecimal decides, and a zero mantissa is exempt.
    if (exponent > Number::kMaxDecimalExponent)
      parts.exponentOverflow = true;
    parts.exponent = negativeExponent ? -exponent : exponent;
  }
  // Trailing text such as the space in "1 " makes the whole text invalid.
  if (i != text.size())
    return std::nullopt;
  return parts;
}

// The value of an optional '-' and up to 18 digits, the shape of most literals, read in one
// pass; nothing for any other text.
std::optional<int64_t> plainInteger(std::string_view text) {
  // A leading '+' is not taken here, so "+7" falls through to splitDecimal. 18 digits top out at
  // 999999999999999999, which is below INT64_MAX, so the loop cannot overflow.
  size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == start || text.size() - start > 18)
    return std::nullopt;
  int64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (!isDigit(text[i]))
      return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return start ? -value : value;
}

// Digits of |value| * 10^-scale as decimal text without trailing zeros after the point.
std::string placePoint(std::string digits, size_t scale) {
  if (scale == 0)
    return digits;
  // Pads with zeros so that at least one digit comes before the point: "125" at scale 3 becomes
  // "0125" and then "0.125".
  if (digits.size() <= scale)
    digits.insert(0, scale - digits.size() + 1, '0');
  digits.insert(digits.size() - scale, 1, '.');
  // A point was just inserted, so this loop stops at the point at the latest. For example, "1.500"
  // becomes "1.5".
  while (digits.back() == '0')
    digits.pop_back();
  if (digits.back() == '.')
    digits.pop_back();
  return digits;
}

std::string mpzText(const mpz_t z) {
  // mpz_sizeinbase may overestimate by one digit. The extra two bytes hold a sign and the
  // terminating NUL, and the resize below trims the string to what mpz_get_str wrote.
  std::string text(mpz_sizeinbase(z, 10) + 2, '\0');
  mpz_get_str(text.data(), 10, z);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

}  // namespace

Number::Number(int64_t value) : small_(value) {}

void Number::clearBig() {
  mpq_clear(q_);
}

// q_ is initialised only when the source is big, which keeps the invariant that q_ is live exactly
// when big_ is set.
Number::Number(const Number& other) : small_(other.small_), big_(other.big_) {
  if (big_) {
    mpq_init(q_);
    mpq_set(q_, other.q_);
  }
}

// The move constructor has already copied big_ = true. Initialising q_ and swapping hands other a
// fresh zero, which reset() then clears.
void Number::stealBig(Number& other) {
  mpq_init(q_);
  mpq_swap(q_, other.q_);
  other.reset();
}

// Copies first and then move-assigns, so that initialising and clearing q_ is handled in one
// place.
Number& Number::operator=(const Number& other) {
  if (this != &other) {
    Number copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Number& Number::operator=(Number&& other) noexcept {
  if (this == &other)
    return *this;
  if (other.big_) {
    // A small value has no live q_, so it must be initialised before the swap.
    if (!big_)
      mpq_init(q_);
    mpq_swap(q_, other.q_);
    big_ = true;
    other.reset();
  } else {
    if (big_)
      mpq_clear(q_);
    big_ = false;
    small_ = other.small_;
  }
  return *this;
}

void Number::reset() {
  if (big_)
    mpq_clear(q_);
  big_ = false;
  small_ = 0;
}

// A small value is loaded as small_/1, which is already canonical.
void Number::load(mpq_t out) const {
  if (big_) {
    mpq_set(out, q_);
    return;
  }
  setInt64(mpq_numref(out), small_);
  mpz_set_ui(mpq_denref(out), 1);
}

// Expects q in canonical form, as GMP arithmetic leaves it. For example, 6/1 stays small, while
// 2^63/1 and 1/3 move into q_. In the small case q is left for its owner to clear.
Number Number::adopt(mpq_t q) {
  Number result;
  if (mpz_cmp_ui(mpq_denref(q), 1) == 0) {
    if (std::optional<int64_t> whole = getInt64(mpq_numref(q))) {
      result.small_ = *whole;
      return result;
    }
  }
  result.big_ = true;
  mpq_init(result.q_);
  mpq_swap(result.q_, q);
  return result;
}

bool Number::looksDecimal(std::string_view text) {
  return splitDecimal(text).has_value();
}

std::optional<Number> Number::parseDecimal(std::string_view text) {
  // Fast path for plain integers of up to 18 digits: no splitting and no GMP.
  if (auto value = plainInteger(text))
    return Number(*value);
  auto parts = splitDecimal(text);
  if (!parts)
    return std::nullopt;
  // Up to 18 digits of a plain integer always fit in int64.
  if (parts->fraction.empty() && parts->exponent == 0 && parts->integer.size() <= 18) {
    int64_t value = 0;
    // At most 18 digits that splitDecimal has already checked, so from_chars cannot fail or
    // overflow.
    std::from_chars(parts->integer.data(), parts->integer.data() + parts->integer.size(), value);
    return Number(parts->negative ? -value : value);
  }
  std::string digits;
  digits.reserve(parts->integer.size() + parts->fraction.size());
  digits.append(parts->integer).append(parts->fraction);
  Mpq q;
  mpz_set_str(mpq_numref(q.q), digits.c_str(), 10);
  // Zero is checked before exponent overflow, so "0e999999999" reads as 0 instead of being
  // refused.
  if (mpz_sgn(mpq_numref(q.q)) == 0)
    return Number();
  if (parts->exponentOverflow)
    return std::nullopt;
  // For "12.5e-3", the digits "125" give a fraction of length 1 and an exponent of -3, so the
  // scale is -4. That yields 125/10000, which canonicalises to 1/80.
  long scale = parts->exponent - static_cast<long>(parts->fraction.size());
  Mpz power;
  mpz_ui_pow_ui(power.z, 10, static_cast<unsigned long>(scale < 0 ? -scale : scale));
  if (scale >= 0)
    mpz_mul(mpq_numref(q.q), mpq_numref(q.q), power.z);
  else
    mpz_set(mpq_denref(q.q), power.z);
  // Removing common factors lets adopt see whole numbers: "22.0" gives 220/10, then 22/1, which is
  // stored small.
  mpq_canonicalize(q.q);
  if (parts->negative)
    mpq_neg(q.q, q.q);
  return adopt(q.q);
}

std::string Number::toString() const {
  if (!big_) {
    // INT64_MIN needs 20 characters, so 24 is enough. to_chars ignores the locale.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, small_).ptr;
    return std::string(buffer, end);
  }
  Mpz numerator;
  // Works on |n| and prepends the sign, so rounding is the same on both sides: -2/3 ends in
  // ...667.
  mpz_abs(numerator.z, mpq_numref(q_));
  const mpz_srcptr denominator = mpq_denref(q_);
  std::string sign = mpq_sgn(q_) < 0 ? "-" : "";
  if (mpz_cmp_ui(denominator, 1) == 0)
    return sign + mpzText(numerator.z);

  // A denominator made only of 2s and 5s has a finite expansion with max(twos, fives) places.
  Mpz rest;
  mpz_set(rest.z, denominator);
  // The number of trailing zero bits of the positive denominator is its count of factor 2.
  size_t twos = mpz_scan1(rest.z, 0);
  mpz_tdiv_q_2exp(rest.z, rest.z, twos);
  Mpz five;
  mpz_set_ui(five.z, 5);
  size_t fives = mpz_remove(rest.z, rest.z, five.z);
  Mpz scaled;
  size_t places;
  // Finite expansion: for 1/8, twos = 3 and fives = 0, so places = 3 and 10^3 * 1 / 8 = 125
  // exactly, which prints as "0.125".
  if (mpz_cmp_ui(rest.z, 1) == 0) {
    places = std::max(twos, fives);
    mpz_ui_pow_ui(scaled.z, 10, places);
    mpz_mul(scaled.z, scaled.z, numerator.z);
    mpz_divexact(scaled.z, scaled.z, denominator);
  } else {
    Mpz whole;
    mpz_tdiv_q(whole.z, numerator.z, denominator);
    if (mpz_sgn(whole.z) != 0) {
      // Significant digits are shared with the whole part: 200/3 has the whole part 66, so 2
      // digits leave 48 places. A whole part of 50 or more digits gets none.
      long wholeDigits = static_cast<long>(mpzText(whole.z).size());
      places = static_cast<size_t>(std::max(0L, kRepeatingDigits - wholeDigits));
    } else {
      // For a value below 1, the digit counts estimate how many zeros follow the point, so that
      // about kRepeatingDigits significant digits come after them.
      long zeros = static_cast<long>(mpz_sizeinbase(denominator, 10)) -
                   static_cast<long>(mpz_sizeinbase(numerator.z, 10));
      places = static_cast<size_t>(kRepeatingDigits + std::max(0L, zeros));
    }
    // Round half up: floor((2 * n * 10^places + d) / (2 * d)).
    mpz_ui_pow_ui(scaled.z, 10, places);
    mpz_mul(scaled.z, scaled.z, numerator.z);
    // Doubling the numerator and adding d before floor-dividing by 2d adds one half, which rounds
    // half up.
    mpz_mul_2exp(scaled.z, scaled.z, 1);
    mpz_add(scaled.z, scaled.z, denominator);
    Mpz twice;
    mpz_mul_2exp(twice.z, denominator, 1);
    mpz_fdiv_q(scaled.z, scaled.z, twice.z);
  }
  // Trailing zeros from the scaling or the rounding are removed by placePoint.
  return sign + placePoint(mpzText(scaled.z), places);
}

bool Number::isInteger() const {
  // A big value with denominator 1 is a whole number outside the int64 range.
  return !big_ || mpz_cmp_ui(mpq_denref(q_), 1) == 0;
}

std::optional<int64_t> Number::toInt64() const {
  // A big value is never a whole number within int64: adopt() keeps those small.
  if (big_)
    return std::nullopt;
  return small_;
}

int Number::sign() const {
  if (!big_)
    return small_ < 0 ? -1 : small_ > 0 ? 1 : 0;
  return mpq_sgn(q_);
}

bool Number::tooLarge() const {
  // A small value is never too large. For a big one, the bit length of either the numerator or the
  // denominator is checked.
  return big_ && (mpz_sizeinbase(mpq_numref(q_), 2) > kMaxBits ||
                  mpz_sizeinbase(mpq_denref(q_), 2) > kMaxBits);
}

size_t Number::heapBytes() const {
  if (!big_)
    return 0;
  // mpz_size counts limbs in use, not allocated capacity, so this is the size of the value rather
  // than the memory reserved.
  return (mpz_size(mpq_numref(q_)) + mpz_size(mpq_denref(q_))) * sizeof(mp_limb_t);
}

int Number::compare(const Number& other) const {
  if (!big_ && !other.big_)
    return small_ < other.small_ ? -1 : small_ > other.small_ ? 1 : 0;
  // When either side is big, both are loaded into temporary rationals, which costs allocations.
  Mpq a, b;
  load(a.q);
  other.load(b.q);
  return mpq_cmp(a.q, b.q);
}

Number operator+(const Number& a, const Number& b) {
  int64_t sum;
  // The compiler builtin reports int64 overflow. For example, INT64_MAX + 1 takes the exact
  // rational path and becomes big.
  if (!a.big_ && !b.big_ && !__builtin_add_overflow(a.small_, b.small_, &sum))
    return Number(sum);
  Mpq x, y;
  a.load(x.q);
  b.load(y.q);
  mpq_add(x.q, x.q, y.q);
  // adopt brings results back to small when they fit, so (INT64_MAX + 1) - 1 is small again.
  return Number::adopt(x.q);
}

Number operator-(const Number& a, const Number& b) {
  int64_t difference;
  if (!a.big_ && !b.big_ && !__builtin_sub_overflow(a.small_, b.small_, &difference))
    return Number(difference);
  Mpq x, y;
  a.load(x.q);
  b.load(y.q);
  mpq_sub(x.q, x.q, y.q);
  return Number::adopt(x.q);
}

Number operator*(const Number& a, const Number& b) {
  int64_t product;
  if (!a.big_ && !b.big_ && !__builtin_mul_overflow(a.small_, b.small_, &product))
    return Number(product);
  Mpq x, y;
  a.load(x.q);
  b.load(y.q);
  mpq_mul(x.q, x.q, y.q);
  return Number::adopt(x.q);
}

Number Number::negated() const {
  // Negating INT64_MIN would overflow, so it goes through GMP and yields 2^63 as a big value.
  if (!big_ && small_ != INT64_MIN)
    return Number(-small_);
  Mpq x;
  load(x.q);
  mpq_neg(x.q, x.q);
  return adopt(x.q);
}

std::optional<Number> Number::divide(const Number& a, const Number& b) {
  if (b.sign() == 0)
    return std::nullopt;
  // The fast path runs only for exact small quotients. b != -1 keeps INT64_MIN / -1 and INT64_MIN
  // % -1 out. b is nonzero after the check above, and inexact cases such as 1/3 become rationals.
  if (!a.big_ && !b.big_ && b.small_ != -1 && a.small_ % b.small_ == 0)
    return Number(a.small_ / b.small_);
  Mpq x, y;
  a.load(x.q);
  b.load(y.q);
  mpq_div(x.q, x.q, y.q);
  return adopt(x.q);
}

std::optional<Number> Number::modulo(const Number& a, const Number& b) {
  if (b.sign() == 0)
    return std::nullopt;
  if (!a.big_ && !b.big_)
    return Number(b.small_ == -1 ? 0 : a.small_ % b.small_);  // INT64_MIN % -1 would trap
  Mpq x, y;
  a.load(x.q);
  b.load(y.q);
  Mpq quotient;
  mpq_div(quotient.q, x.q, y.q);
  Mpq truncated;
  // Computes a - trunc(a/b) * b. For 5.5 % 2, the quotient is 11/4, which truncates to 2, and 5.5
  // - 4 = 1.5. The truncated value's denominator is still 1 from initialisation.
  mpz_tdiv_q(mpq_numref(truncated.q), mpq_numref(quotient.q), mpq_denref(quotient.q));
  mpq_mul(truncated.q, truncated.q, y.q);
  mpq_sub(x.q, x.q, truncated.q);
  return adopt(x.q);
}

}  // namespace hcl
