// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

#include "hcl/ast.hpp"
#include "hcl/diagnostic.hpp"
#include "hcl/value.hpp"

namespace hcl {

/// How much the for expressions and splats of one file may build, so that a few nested ones in a
/// short file cannot ask for gigabytes or minutes. Inside them, every node evaluated, string and
/// number made, element of a collection, value copied out of a variable or a collection and
/// step of an iteration is charged in bytes; once the budget is spent, they build nothing more.
/// (Outside them every node is evaluated once, so what is built is bounded by the text.)
class EvalBudget {
 public:
  /// What every file may build, however short.
  static constexpr size_t kBaseBytes = size_t{64} << 20;
  /// What each byte of a file adds to its budget, for files with many small for expressions.
  static constexpr size_t kBytesPerSourceByte = 4;

  /// The budget of a file of `sourceBytes` bytes: kBaseBytes plus kBytesPerSourceByte for each.
  static size_t limitFor(size_t sourceBytes);

  explicit EvalBudget(size_t limit) : limit_(limit), left_(limit) {}

  /// Takes `bytes` from the budget; false when fewer are left, and from then on for every
  /// charge, even of nothing.
  bool spend(size_t bytes);
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  size_t left_;
  bool exhausted_ = false;
};

/// Evaluates `expr` with no variables and no functions: literals, templates, operators,
/// conditionals, collections, for expressions, indexing and splats work on literal values, and
/// the iteration symbols of an enclosing for expression are in scope. Every problem (a
/// reference, a call, a wrong operand type, a division by zero, a missing index, ...) is
/// appended to `diagnostics`, and evaluation goes on with an unknown value in place of the part
/// that failed, so one call reports every independent problem. Every string it produces is in
/// Unicode NFC. What its for expressions and splats build is charged to `budget`; the expression
/// that finds the budget spent is reported as "Values too large" and is unknown.
Value evaluate(const Expression& expr, Diagnostics& diagnostics, EvalBudget& budget);

/// evaluate() with a budget of its own, EvalBudget::limitFor the size of `expr`'s source text.
Value evaluate(const Expression& expr, Diagnostics& diagnostics);

}  // namespace hcl
