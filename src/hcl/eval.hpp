#pragma once

#include "hcl/ast.hpp"
#include "hcl/diagnostic.hpp"
#include "hcl/value.hpp"

namespace hcl {

/// Evaluates `expr` with no variables and no functions: literals, templates, operators,
/// conditionals, collections, for expressions, indexing and splats work on literal values, and
/// the iteration symbols of an enclosing for expression are in scope. Every problem (a
/// reference, a call, a wrong operand type, a division by zero, a missing index, ...) is
/// appended to `diagnostics`, and evaluation goes on with an unknown value in place of the part
/// that failed, so one call reports every independent problem. Every string it produces is in
/// Unicode NFC.
Value evaluate(const Expression& expr, Diagnostics& diagnostics);

}  // namespace hcl
