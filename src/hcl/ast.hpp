// SPDX-License-Identifier: Apache-2.0
#pragma once

// Syntax tree of the native syntax. Every node records its byte span and the Source that turns
// spans into line/column ranges; a tree is valid only while the File that owns it lives.
//
// Expression nodes live in an Arena (the File's, or a top-level Block's own) and are released
// with it, never one by one: a node holds plain views, so it has nothing to destroy. Names and
// literal text are views into the source text, or into the same arena where the text had to be
// rewritten (escapes, stripped indentation, joined heredoc lines).
//
// Decisions made at parse time, so evaluation need not redo them:
// - Escapes in quoted strings are already resolved: a literal part holds the final text.
// - Strip markers (`~`) have already removed the adjacent white space from literal parts.
// - Heredocs introduced by `<<-` have their common leading spaces already removed; every
//   heredoc becomes a Template whose literal text keeps its line feeds (a CR LF in the file
//   stays as written).
// - `$${` and `%%{` are already turned into `${` and `%{` in literal text.
// - Literal text is NOT Unicode-normalised; that is left to evaluation.
// - A quoted string or heredoc that is one interpolation and nothing else ("${x}") is a
//   TemplateWrap, whose value is the inner value unconverted; every other template is a
//   Template whose parts are concatenated as strings. An empty quoted string is a Template
//   with one empty literal part.
// - A bare identifier used as an object key is a string Literal holding the name; `true`,
//   `false` and `null` as keys are the keyword literals; a key in parentheses is an ordinary
//   expression.
// - The legacy index `a.0` is an Index whose key is a number Literal.
// - In a splat, the steps after `.*` or `[*]` form `Splat::each`, an expression whose innermost
//   source is a SplatItem standing for the current element.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hcl/arena.hpp"
#include "hcl/diagnostic.hpp"
#include "hcl/source.hpp"

namespace hcl {

enum class ExprKind {
  Literal,       // number, bool, null or string text
  Template,      // quoted string or heredoc: parts concatenated as strings
  TemplateWrap,  // "${x}" alone: the value of x, unconverted
  TemplateIf,    // %{ if c }...%{ else }...%{ endif } inside a template
  TemplateFor,   // %{ for k, v in c }...%{ endfor } inside a template
  Variable,      // a name used as a value
  GetAttr,       // source.name
  Index,         // source[key], source.0
  Splat,         // source.*.a or source[*].a[0]
  SplatItem,     // the current element inside Splat::each
  FunctionCall,  // name(args) or name(args...)
  Conditional,   // c ? a : b
  Binary,        // a op b
  Unary,         // !a, -a
  Tuple,         // [a, b]
  Object,        // {k = v, k2: v2}
  For,           // [for ...] or {for ...}
  Parens,        // (a)
};

/// A reference to a node in an arena; it owns nothing, so copying and dropping it are free.
template <class T>
class NodePtr {
 public:
  NodePtr() = default;
  NodePtr(std::nullptr_t) {}  // NOLINT: null converts as for a plain pointer
  explicit NodePtr(T* node) : node_(node) {}
  /// A node of a derived type converts to a reference to its base.
  template <class U>
  requires std::is_convertible_v<U*, T*> NodePtr(NodePtr<U> other)
      : node_(other.get()) {}  // NOLINT: as for a plain pointer

  /// The node, or nullptr.
  T* get() const { return node_; }
  T& operator*() const { return *node_; }
  T* operator->() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  T* node_ = nullptr;
};

/// Base of every expression node; `kind` tells which derived type it is.
struct Expression {
  explicit Expression(ExprKind k) : kind(k) {}
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;

  const ExprKind kind;
  Span span;                       // the whole expression
  const Source* source = nullptr;  // owner of the text that `span` refers to

  /// The range of the whole expression.
  Range range() const { return source->range(span); }
  /// The range that a problem with the expression's value points at: a literal's own range,
  /// a template's first part, a tuple's `[`, an object's `{`, a call's name, and so on.
  Range startRange() const;
  /// The range of `s` in this expression's source.
  Range rangeOf(Span s) const { return source->range(s); }

  /// This node as its derived type T (T::kKind must equal `kind`).
  template <class T>
  const T& as() const {
    return static_cast<const T&>(*this);
  }
};

using ExprPtr = NodePtr<Expression>;

enum class LiteralKind { Null, Bool, Number, String };

/// A literal. Number: `text` is the number as written (e.g. "1e3", "0.50"), with a leading '-'
/// when a minus sign stood right before it ("-7" is one literal). String: `text` is the final
/// text of a template literal part or of a bare object key.
struct Literal : Expression {
  static constexpr ExprKind kKind = ExprKind::Literal;
  Literal() : Expression(kKind) {}
  LiteralKind literalKind = LiteralKind::Null;
  bool boolValue = false;
  std::string_view text;
};

/// Parts are string Literals, interpolated expressions, TemplateIf and TemplateFor, in order.
struct Template : Expression {
  static constexpr ExprKind kKind = ExprKind::Template;
  Template() : Expression(kKind) {}
  std::span<ExprPtr> parts;
  bool heredoc = false;
};

/// A template that is one interpolation only; its value is `inner`'s value as it is.
struct TemplateWrap : Expression {
  static constexpr ExprKind kKind = ExprKind::TemplateWrap;
  TemplateWrap() : Expression(kKind) {}
  ExprPtr inner;
};

/// `%{ if condition }` thenPart `%{ else }` elsePart `%{ endif }`; elsePart may be null.
struct TemplateIf : Expression {
  static constexpr ExprKind kKind = ExprKind::TemplateIf;
  TemplateIf() : Expression(kKind) {}
  ExprPtr condition;
  NodePtr<Template> thenPart;
  NodePtr<Template> elsePart;
};

/// `%{ for keyVar, valueVar in collection }` body `%{ endfor }`; keyVar empty when absent.
struct TemplateFor : Expression {
  static constexpr ExprKind kKind = ExprKind::TemplateFor;
  TemplateFor() : Expression(kKind) {}
  std::string_view keyVar;
  Span keyVarSpan;
  std::string_view valueVar;
  Span valueVarSpan;
  ExprPtr collection;
  NodePtr<Template> body;
};

/// A variable reference; `span` is the name alone.
struct Variable : Expression {
  static constexpr ExprKind kKind = ExprKind::Variable;
  Variable() : Expression(kKind) {}
  std::string_view name;
};

/// `object.name`.
struct GetAttr : Expression {
  static constexpr ExprKind kKind = ExprKind::GetAttr;
  GetAttr() : Expression(kKind) {}
  ExprPtr object;
  std::string_view name;
  Span stepSpan;  // from the dot to the end of the name
};

/// `collection[key]`, or the legacy `collection.0` (then `legacy` is true).
struct Index : Expression {
  static constexpr ExprKind kKind = ExprKind::Index;
  Index() : Expression(kKind) {}
  ExprPtr collection;
  ExprPtr key;
  Span bracketSpan;  // from `[` to `]`, or the `.0`
  bool legacy = false;
};

/// `collection.*` steps or `collection[*]` steps. `each` is evaluated per element with SplatItem
/// bound to it; with no steps, `each` is a bare SplatItem.
struct Splat : Expression {
  static constexpr ExprKind kKind = ExprKind::Splat;
  Splat() : Expression(kKind) {}
  ExprPtr collection;
  ExprPtr each;
  Span markerSpan;    // `.*` or `[*]`
  bool full = false;  // true for [*]
};

/// The element currently visited by the enclosing Splat.
struct SplatItem : Expression {
  static constexpr ExprKind kKind = ExprKind::SplatItem;
  SplatItem() : Expression(kKind) {}
};

/// `name(args)`; `expandFinal` when the last argument is followed by `...`.
struct FunctionCall : Expression {
  static constexpr ExprKind kKind = ExprKind::FunctionCall;
  FunctionCall() : Expression(kKind) {}
  std::string_view name;
  Span nameSpan;
  std::span<ExprPtr> args;
  bool expandFinal = false;
  Span openParenSpan;
  Span closeParenSpan;
};

/// `condition ? trueResult : falseResult`.
struct Conditional : Expression {
  static constexpr ExprKind kKind = ExprKind::Conditional;
  Conditional() : Expression(kKind) {}
  ExprPtr condition;
  ExprPtr trueResult;
  ExprPtr falseResult;
};

enum class BinaryOp {
  Or,
  And,
  Equal,
  NotEqual,
  Less,
  LessOrEqual,
  Greater,
  GreaterOrEqual,
  Add,
  Subtract,
  Multiply,
  Divide,
  Modulo,
};

/// The operator as written ("&&", "+", ...).
std::string_view binaryOpText(BinaryOp op);

/// `lhs op rhs`.
struct Binary : Expression {
  static constexpr ExprKind kKind = ExprKind::Binary;
  Binary() : Expression(kKind) {}
  BinaryOp op = BinaryOp::Add;
  ExprPtr lhs;
  ExprPtr rhs;
  Span opSpan;
};

enum class UnaryOp { Not, Negate };

/// `!operand` or `-operand`.
struct Unary : Expression {
  static constexpr ExprKind kKind = ExprKind::Unary;
  Unary() : Expression(kKind) {}
  UnaryOp op = UnaryOp::Not;
  ExprPtr operand;
  Span opSpan;
};

/// `[items...]`.
struct Tuple : Expression {
  static constexpr ExprKind kKind = ExprKind::Tuple;
  Tuple() : Expression(kKind) {}
  std::span<ExprPtr> items;
  Span openSpan;  // the `[`
};

/// One `key = value` (or `key: value`) of an object constructor.
struct ObjectItem {
  ExprPtr key;
  ExprPtr value;
};

/// `{ key = value, ... }`, items in file order (a repeated key is left to evaluation).
struct Object : Expression {
  static constexpr ExprKind kKind = ExprKind::Object;
  Object() : Expression(kKind) {}
  std::span<ObjectItem> items;
  Span openSpan;  // the `{`
};

/// `[for k, v in collection: value if condition]` or
/// `{for k, v in collection: key => value... if condition}`.
struct For : Expression {
  static constexpr ExprKind kKind = ExprKind::For;
  For() : Expression(kKind) {}
  std::string_view keyVar;  // empty when only one name is given
  Span keyVarSpan;
  std::string_view valueVar;
  Span valueVarSpan;
  ExprPtr collection;
  ExprPtr key;  // null for the tuple form
  ExprPtr value;
  ExprPtr condition;      // null without `if`
  bool grouping = false;  // `...` after the value (object form only)
  Span openSpan;          // `[` or `{`
  Span closeSpan;         // `]` or `}`
};

/// `(inner)`.
struct Parens : Expression {
  static constexpr ExprKind kKind = ExprKind::Parens;
  Parens() : Expression(kKind) {}
  ExprPtr inner;
};

struct Body;

/// `name = expr`.
struct Attribute {
  std::string name;
  ExprPtr expr;
  Span span;  // from the name to the end of the expression
  Span nameSpan;
  Span equalsSpan;
  const Source* source = nullptr;

  Range range() const { return source->range(span); }
  Range nameRange() const { return source->range(nameSpan); }
};

/// One block label, quoted or bare, with its text (escapes resolved).
struct Label {
  std::string value;
  Span span;  // including the quotes of a quoted label
};

/// `type label... { body }`.
struct Block {
  // A top-level block may own the arena that its expressions live in, so that it can be handed
  // on and outlive the parse; otherwise they live in the File's. Declared first: freed last.
  std::unique_ptr<Arena> arena;
  std::string type;
  Span typeSpan;
  std::vector<Label> labels;
  std::unique_ptr<Body> body;
  Span openBraceSpan;
  Span closeBraceSpan;
  const Source* source = nullptr;

  Range typeRange() const { return source->range(typeSpan); }
  Range openBraceRange() const { return source->range(openBraceSpan); }
  Range labelRange(size_t i) const { return source->range(labels[i].span); }
  /// From the type name to the closing brace.
  Range range() const { return source->range(typeSpan.begin, closeBraceSpan.end); }
};

/// Attributes and blocks, each list in file order. An attribute name appears at most once:
/// the parser reports a repeat and keeps the first.
struct Body {
  std::vector<Attribute> attributes;
  std::vector<Block> blocks;
  Span span;  // a block's body starts at its `{`; the file's body is the whole file
  const Source* source = nullptr;

  /// The attribute called `name`, or nullptr.
  const Attribute* attribute(std::string_view name) const;
  Range range() const { return source->range(span); }
  /// Where a missing attribute is reported: zero width at the start of the body.
  Range missingItemRange() const { return source->range(span.begin, span.begin); }
};

}  // namespace hcl
