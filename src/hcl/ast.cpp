// SPDX-License-Identifier: Apache-2.0
#include "hcl/ast.hpp"

namespace hcl {

// Each BinaryOp maps to its spelling as written in source, so diagnostics can quote the operator
// the user typed.
std::string_view binaryOpText(BinaryOp op) {
  switch (op) {
    case BinaryOp::Or:
      return "||";
    case BinaryOp::And:
      return "&&";
    case BinaryOp::Equal:
      return "==";
    case BinaryOp::NotEqual:
      return "!=";
    case BinaryOp::Less:
      return "<";
    case BinaryOp::LessOrEqual:
      return "<=";
    case BinaryOp::Greater:
      return ">";
    case BinaryOp::GreaterOrEqual:
      return ">=";
    case BinaryOp::Add:
      return "+";
    case BinaryOp::Subtract:
      return "-";
    case BinaryOp::Multiply:
      return "*";
    case BinaryOp::Divide:
      return "/";
    case BinaryOp::Modulo:
      return "%";
  }
  // Reached only when `op` holds a value outside the listed enumerators, such as one cast from an
  // integer.
  return "?";
}

// Walks down to the node that holds the leftmost token. For `a.b + c ? x : y`: the Conditional
// moves to its condition, the Binary to its lhs, the GetAttr to its object, and the Variable `a`
// returns its own range.
Range Expression::startRange() const {
  // Iterative descent: the leftmost operand of a long operator chain can be deep.
  const Expression* e = this;
  while (true) {
    switch (e->kind) {
      case ExprKind::Template: {
        const auto& t = e->as<Template>();
        // A template with no parts has no first part to point at, so its whole range is used.
        if (t.parts.empty())
          return e->range();
        e = t.parts.front().get();
        continue;
      }
      // Tuples, objects and for expressions stop at their opening bracket rather than descending
      // into their first item.
      case ExprKind::Tuple:
        return e->rangeOf(e->as<Tuple>().openSpan);
      case ExprKind::Object:
        return e->rangeOf(e->as<Object>().openSpan);
      case ExprKind::For:
        return e->rangeOf(e->as<For>().openSpan);
      case ExprKind::FunctionCall:
        return e->rangeOf(e->as<FunctionCall>().nameSpan);
      case ExprKind::Binary:
        e = e->as<Binary>().lhs.get();
        continue;
      case ExprKind::Conditional:
        e = e->as<Conditional>().condition.get();
        continue;
      // A unary operator is itself the leftmost token, so its range is the answer rather than its
      // operand's.
      case ExprKind::Unary:
        return e->rangeOf(e->as<Unary>().opSpan);
      case ExprKind::GetAttr:
        e = e->as<GetAttr>().object.get();
        continue;
      case ExprKind::Index:
        e = e->as<Index>().collection.get();
        continue;
      case ExprKind::Splat:
        e = e->as<Splat>().collection.get();
        continue;
      // Literals, variables, TemplateWrap, TemplateIf, TemplateFor, SplatItem and Parens all land
      // here; for Parens the range begins at the `(`.
      default:
        return e->range();
    }
  }
}

// Linear search returning the first match; the parser keeps each name once, so that match is the
// only one.
const Attribute* Body::attribute(std::string_view name) const {
  for (const auto& a : attributes)
    if (a.name == name)
      return &a;
  return nullptr;
}

}  // namespace hcl
