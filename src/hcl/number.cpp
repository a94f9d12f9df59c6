#include "hcl/number.hpp"

#include <algorithm>
#include <climits>
#include <memory>

namespace hcl {
namespace {

static_assert(sizeof(long) == 8, "int64 conversions go through mpz's long functions");

// Owns an mpz_t for the duration of one computation.
struct Mpz {
  mpz_t z;
  Mpz() { mpz_init(z); }
  ~Mpz() { mpz_clear(z); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The parts of a decimal text: sign, mantissa digits without the point, digits after the
// point and the exponent (saturated, with `exponentOverflow` set beyond the limit).
struct DecimalParts {
  bool negative = false;
  std::string digits;
  size_t fractionDigits = 0;
  long exponent = 0;
  bool exponentOverflow = false;
};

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
  parts.digits.assign(text.substr(start, i - start));
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t fraction = i;
    while (i < text.size() && isDigit(text[i]))
      ++i;
    if (i == fraction)
      return std::nullopt;
    parts.digits.append(text.substr(fraction, i - fraction));
    parts.fractionDigits = i - fraction;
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
      if (exponent <= Number::kMaxDecimalExponent)
        exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exponentStart)
      return std::nullopt;
    if (exponent > Number::kMaxDecimalExponent)
      parts.exponentOverflow = true;
    parts.exponent = negativeExponent ? -exponent : exponent;
  }
  if (i != text.size())
    return std::nullopt;
  return parts;
}

// Digits of |value| * 10^-scale as decimal text without trailing zeros after the point.
std::string placePoint(std::string digits, size_t scale) {
  if (scale == 0)
    return digits;
  if (digits.size() <= scale)
    digits.insert(0, scale - digits.size() + 1, '0');
  digits.insert(digits.size() - scale, 1, '.');
  while (digits.back() == '0')
    digits.pop_back();
  if (digits.back() == '.')
    digits.pop_back();
  return digits;
}

std::string mpzText(const mpz_t z) {
  std::string text(mpz_sizeinbase(z, 10) + 2, '\0');
  mpz_get_str(text.data(), 10, z);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

}  // namespace

Number::Number() {
  mpq_init(q_);
}

Number::Number(int64_t value) {
  mpq_init(q_);
  mpz_set_si(mpq_numref(q_), static_cast<long>(value));
}

Number::~Number() {
  mpq_clear(q_);
}

Number::Number(const Number& other) {
  mpq_init(q_);
  mpq_set(q_, other.q_);
}

Number::Number(Number&& other) noexcept {
  mpq_init(q_);
  mpq_swap(q_, other.q_);
}

Number& Number::operator=(const Number& other) {
  if (this != &other)
    mpq_set(q_, other.q_);
  return *this;
}

Number& Number::operator=(Number&& other) noexcept {
  mpq_swap(q_, other.q_);
  return *this;
}

bool Number::looksDecimal(std::string_view text) {
  return splitDecimal(text).has_value();
}

std::optional<Number> Number::parseDecimal(std::string_view text) {
  auto parts = splitDecimal(text);
  if (!parts)
    return std::nullopt;
  Number result;
  mpz_set_str(mpq_numref(result.q_), parts->digits.c_str(), 10);
  if (mpz_sgn(mpq_numref(result.q_)) == 0)
    return result;
  if (parts->exponentOverflow)
    return std::nullopt;
  long scale = parts->exponent - static_cast<long>(parts->fractionDigits);
  Mpz power;
  mpz_ui_pow_ui(power.z, 10, static_cast<unsigned long>(scale < 0 ? -scale : scale));
  if (scale >= 0)
    mpz_mul(mpq_numref(result.q_), mpq_numref(result.q_), power.z);
  else
    mpz_set(mpq_denref(result.q_), power.z);
  mpq_canonicalize(result.q_);
  if (parts->negative)
    mpq_neg(result.q_, result.q_);
  return result;
}

std::string Number::toString() const {
  Mpz numerator;
  mpz_abs(numerator.z, mpq_numref(q_));
  const mpz_srcptr denominator = mpq_denref(q_);
  std::string sign = mpq_sgn(q_) < 0 ? "-" : "";
  if (mpz_cmp_ui(denominator, 1) == 0)
    return sign + mpzText(numerator.z);

  // A denominator made only of 2s and 5s has a finite expansion with max(twos, fives) places.
  Mpz rest;
  mpz_set(rest.z, denominator);
  size_t twos = mpz_scan1(rest.z, 0);
  mpz_tdiv_q_2exp(rest.z, rest.z, twos);
  Mpz five;
  mpz_set_ui(five.z, 5);
  size_t fives = mpz_remove(rest.z, rest.z, five.z);
  Mpz scaled;
  size_t places;
  if (mpz_cmp_ui(rest.z, 1) == 0) {
    places = std::max(twos, fives);
    mpz_ui_pow_ui(scaled.z, 10, places);
    mpz_mul(scaled.z, scaled.z, numerator.z);
    mpz_divexact(scaled.z, scaled.z, denominator);
  } else {
    Mpz whole;
    mpz_tdiv_q(whole.z, numerator.z, denominator);
    if (mpz_sgn(whole.z) != 0) {
      long wholeDigits = static_cast<long>(mpzText(whole.z).size());
      places = static_cast<size_t>(std::max(0L, kRepeatingDigits - wholeDigits));
    } else {
      long zeros = static_cast<long>(mpz_sizeinbase(denominator, 10)) -
                   static_cast<long>(mpz_sizeinbase(numerator.z, 10));
      places = static_cast<size_t>(kRepeatingDigits + std::max(0L, zeros));
    }
    // Round half up: floor((2 * n * 10^places + d) / (2 * d)).
    mpz_ui_pow_ui(scaled.z, 10, places);
    mpz_mul(scaled.z, scaled.z, numerator.z);
    mpz_mul_2exp(scaled.z, scaled.z, 1);
    mpz_add(scaled.z, scaled.z, denominator);
    Mpz twice;
    mpz_mul_2exp(twice.z, denominator, 1);
    mpz_fdiv_q(scaled.z, scaled.z, twice.z);
  }
  return sign + placePoint(mpzText(scaled.z), places);
}

bool Number::isInteger() const {
  return mpz_cmp_ui(mpq_denref(q_), 1) == 0;
}

std::optional<int64_t> Number::toInt64() const {
  if (!isInteger() || !mpz_fits_slong_p(mpq_numref(q_)))
    return std::nullopt;
  return static_cast<int64_t>(mpz_get_si(mpq_numref(q_)));
}

int Number::sign() const {
  return mpq_sgn(q_);
}

bool Number::tooLarge() const {
  return mpz_sizeinbase(mpq_numref(q_), 2) > kMaxBits ||
         mpz_sizeinbase(mpq_denref(q_), 2) > kMaxBits;
}

int Number::compare(const Number& other) const {
  return mpq_cmp(q_, other.q_);
}

Number operator+(const Number& a, const Number& b) {
  Number result;
  mpq_add(result.q_, a.q_, b.q_);
  return result;
}

Number operator-(const Number& a, const Number& b) {
  Number result;
  mpq_sub(result.q_, a.q_, b.q_);
  return result;
}

Number operator*(const Number& a, const Number& b) {
  Number result;
  mpq_mul(result.q_, a.q_, b.q_);
  return result;
}

Number Number::negated() const {
  Number result;
  mpq_neg(result.q_, q_);
  return result;
}

std::optional<Number> Number::divide(const Number& a, const Number& b) {
  if (b.sign() == 0)
    return std::nullopt;
  Number result;
  mpq_div(result.q_, a.q_, b.q_);
  return result;
}

std::optional<Number> Number::modulo(const Number& a, const Number& b) {
  if (b.sign() == 0)
    return std::nullopt;
  Number quotient;
  mpq_div(quotient.q_, a.q_, b.q_);
  Number truncated;
  mpz_tdiv_q(mpq_numref(truncated.q_), mpq_numref(quotient.q_), mpq_denref(quotient.q_));
  return a - b * truncated;
}

}  // namespace hcl
