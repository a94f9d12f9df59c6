// SPDX-License-Identifier: Apache-2.0
#include "hcl/eval.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/edit_distance.hpp"
#include "base/quote.hpp"
#include "hcl/convert.hpp"
#include "hcl/unicode.hpp"

namespace hcl {
namespace {

// An operand after its type check: a value to use, unknown (no problem, but no result
// either), or a problem that has been reported.
template <class T>
struct Operand {
  enum class State { Ok, Unknown, Failed } state = State::Failed;
  T value{};
};

// A string value of `text` in NFC; text that is composed already, the rule, is copied once,
// straight into the value.
Value textValue(std::string_view text) {
  return isComposedAlready(text) ? Value::string(text) : Value::string(toNFC(std::string(text)));
}

// As textValue(std::string_view), for text built up here.
Value textValue(std::string&& text) {
  if (!isComposedAlready(text))
    text = toNFC(std::move(text));
  return Value::string(std::move(text));
}

// The text of an expression that is plain text (a string literal, or a template of one literal
// part, as quoted text without interpolations is), or nullptr.
const std::string_view* plainText(const Expression& e) {
  const Expression* text = &e;
  if (e.kind == ExprKind::Template) {
    const auto& parts = e.as<Template>().parts;
    if (parts.size() != 1)
      return nullptr;
    text = parts[0].get();
  }
  if (text->kind != ExprKind::Literal || text->as<Literal>().literalKind != LiteralKind::String)
    return nullptr;
  return &text->as<Literal>().text;
}

// What a value costs where it is made, copied or stored: the value itself and the text or digits
// it holds. A tuple's or object's elements are shared, and were charged when they were built.
size_t footprint(const Value& v) {
  switch (v.kind()) {
    case ValueKind::String:
      return sizeof(Value) + v.asString().size();
    case ValueKind::Number:
      return sizeof(Value) + v.asNumber().heapBytes();
    default:
      return sizeof(Value);
  }
}

// An object's attributes while a for expression builds it, found by key as they come.
using KeyedValues = std::map<std::string, Value, std::less<>>;

// The names one for expression (or template for directive) binds for one element.
struct Frame {
  std::string_view keyName;
  Value key;
  std::string_view valueName;
  Value value;
};

class Evaluator {
 public:
  Evaluator(Diagnostics& diagnostics, EvalBudget& budget)
      : diagnostics_(&diagnostics), budget_(budget) {}

  Value eval(const Expression& e) {
    // Inside for expressions and splats each node is charged as the value it makes, which also
    // bounds the time taken by work that makes nothing lasting.
    if (!spend(sizeof(Value), e))
      return Value::unknown();
    switch (e.kind) {
      case ExprKind::Literal:
        return literal(e.as<Literal>());
      case ExprKind::Template:
        return templateValue(e.as<Template>());
      case ExprKind::TemplateWrap:
        return eval(*e.as<TemplateWrap>().inner);
      case ExprKind::TemplateIf:
      case ExprKind::TemplateFor: {
        // Directives only occur inside a template, which handles them; evaluate one alone as
        // the string it contributes.
        std::string text;
        return appendDirective(e, text) ? textValue(std::move(text)) : Value::unknown();
      }
      case ExprKind::Variable:
        return variable(e.as<Variable>());
      case ExprKind::GetAttr:
        return getAttr(e.as<GetAttr>());
      case ExprKind::Index:
        return index(e.as<Index>());
      case ExprKind::Splat:
        return splat(e.as<Splat>());
      case ExprKind::SplatItem:
        return splatItems_.empty() ? Value::unknown() : copyOf(splatItems_.back(), e);
      case ExprKind::FunctionCall:
        error(e.range(), "Function calls not allowed", "Functions may not be called here.");
        return Value::unknown();
      case ExprKind::Conditional:
        return conditional(e.as<Conditional>());
      case ExprKind::Binary:
        return binaryChain(e.as<Binary>());
      case ExprKind::Unary:
        return unary(e.as<Unary>());
      case ExprKind::Tuple:
        return tuple(e.as<Tuple>());
      case ExprKind::Object:
        return object(e.as<Object>());
      case ExprKind::For:
        return forExpr(e.as<For>());
      case ExprKind::Parens:
        return eval(*e.as<Parens>().inner);
    }
    return Value::unknown();
  }

 private:
  void error(Range subject, std::string summary, std::string detail) {
    Diagnostic d;
    d.summary = std::move(summary);
    d.detail = std::move(detail);
    d.subject = std::move(subject);
    diagnostics_->push_back(std::move(d));
  }

  // Charges `bytes`, built for `e` inside a for expression or splat, to the budget; false once
  // it is spent. Outside them every node is evaluated once, so what is built is bounded by the
  // text already and costs nothing; inside them it multiplies.
  bool spend(size_t bytes, const Expression& e) { return iterating_ == 0 || charge(bytes, e); }

  // Charges `bytes` for `e` wherever it is; false once the budget is spent. The first expression
  // that finds it spent is reported, the rest of this evaluation fails silently.
  bool charge(size_t bytes, const Expression& e) {
    if (budget_.spend(bytes))
      return true;
    if (!reported_) {
      reported_ = true;
      constexpr size_t kMiB = size_t{1} << 20;
      size_t limit = budget_.limit();
      error(e.range(), "Values too large",
            "The for expressions and splats of this file would build more than " +
                (limit >= kMiB ? std::to_string(limit / kMiB) + " MiB"
                               : std::to_string(limit) + " bytes") +
                " of values, the limit for a file of its size.");
    }
    return false;
  }

  // A copy of `v` for `e`; unknown when the budget cannot pay for it.
  Value copyOf(const Value& v, const Expression& e) {
    return spend(footprint(v), e) ? v : Value::unknown();
  }

  // Appends `piece`, made for `e`, to template text; false when the budget cannot pay for it.
  bool append(std::string& text, std::string_view piece, const Expression& e) {
    if (!spend(piece.size(), e))
      return false;
    text += piece;
    return true;
  }

  // A string value of `text` for `e`, charged; unknown when the budget cannot pay for it.
  Value chargedText(std::string_view text, const Expression& e) {
    return spend(sizeof(Value) + text.size(), e) ? textValue(text) : Value::unknown();
  }

  bool checkSize(const Number& n, const Expression& e) {
    if (!n.tooLarge())
      return true;
    error(e.range(), "Number too large",
          "The result of this operation has too many digits to be represented.");
    return false;
  }

  Value literal(const Literal& l) {
    switch (l.literalKind) {
      case LiteralKind::Null:
        return Value::null();
      case LiteralKind::Bool:
        return Value::boolean(l.boolValue);
      case LiteralKind::String:
        return chargedText(l.text, l);
      case LiteralKind::Number:
        if (auto n = Number::parseDecimal(l.text))
          return spend(sizeof(Value) + n->heapBytes(), l) ? Value::number(std::move(*n))
                                                          : Value::unknown();
        error(l.range(), "Invalid number literal",
              Number::looksDecimal(l.text)
                  ? "The number " + std::string(l.text) + " has an exponent beyond " +
                        std::to_string(Number::kMaxDecimalExponent) + " and cannot be represented."
                  : "The text " + base::quote(l.text) + " is not a decimal number.");
        return Value::unknown();
    }
    return Value::unknown();
  }

  // --- templates ---------------------------------------------------------------------------

  Value templateValue(const Template& t) {
    // Plain quoted text, the most common template, is one literal part.
    if (const std::string_view* text = plainText(t))
      return chargedText(*text, t);
    // Text whose literal parts alone are too long to be held inline gets room for them and a
    // short value (such as a number) per interpolation, so it is built in one allocation as a
    // rule; shorter text starts inline, where a short result stays.
    size_t literalSize = 0;
    size_t interpolations = 0;
    for (const ExprPtr& part : t.parts)
      if (part->kind == ExprKind::Literal)
        literalSize += part->as<Literal>().text.size();
      else
        ++interpolations;
    std::string text;
    if (literalSize > text.capacity())
      text.reserve(literalSize + 8 * interpolations);
    bool known = true;
    for (const ExprPtr& part : t.parts)
      known = appendPart(*part, text) && known;
    return known ? textValue(std::move(text)) : Value::unknown();
  }

  // Appends one template part as text; false when the part is unknown or failed.
  bool appendPart(const Expression& part, std::string& text) {
    if (part.kind == ExprKind::Literal && part.as<Literal>().literalKind == LiteralKind::String)
      return append(text, part.as<Literal>().text, part);
    if (part.kind == ExprKind::TemplateIf || part.kind == ExprKind::TemplateFor)
      return appendDirective(part, text);
    Value v = eval(part);
    switch (v.kind()) {
      case ValueKind::Unknown:
        return false;
      case ValueKind::Null:
        error(part.range(), "Invalid template interpolation value",
              "The expression result is null. A null value cannot be included in a string "
              "template.");
        return false;
      case ValueKind::Tuple:
      case ValueKind::Object:
        error(part.range(), "Invalid template interpolation value",
              "A " + std::string(kindName(v.kind())) +
                  " value cannot be included in a string template: string required.");
        return false;
      case ValueKind::String:
        return append(text, v.asString(), part);
      case ValueKind::Number:
        return append(text, v.asNumber().toString(), part);
      default:
        return append(text, *convertToString(v), part);
    }
  }

  bool appendDirective(const Expression& part, std::string& text) {
    if (part.kind == ExprKind::TemplateIf) {
      const auto& d = part.as<TemplateIf>();
      auto condition = boolOperand(eval(*d.condition), *d.condition, "condition");
      if (condition.state != Operand<bool>::State::Ok)
        return false;
      const Template* chosen = condition.value ? d.thenPart.get() : d.elsePart.get();
      if (!chosen)
        return true;
      Value v = templateValue(*chosen);
      return !v.isUnknown() && append(text, v.asString(), *chosen);
    }
    const auto& d = part.as<TemplateFor>();
    Value collection = eval(*d.collection);
    std::vector<Frame> frames;
    if (!iterationFrames(collection, *d.collection, d.keyVar, d.valueVar, frames))
      return false;
    for (Frame& frame : frames) {
      scopes_.push_back(std::move(frame));
      ++iterating_;
      Value v = templateValue(*d.body);
      scopes_.pop_back();
      --iterating_;
      if (v.isUnknown() || !append(text, v.asString(), *d.body))
        return false;
    }
    return true;
  }

  // --- references ----------------------------------------------------------------------------

  Value variable(const Variable& v) {
    for (auto frame = scopes_.rbegin(); frame != scopes_.rend(); ++frame) {
      if (!frame->keyName.empty() && frame->keyName == v.name)
        return copyOf(frame->key, v);
      if (frame->valueName == v.name)
        return copyOf(frame->value, v);
    }
    if (scopes_.empty()) {
      error(v.range(), "Variables not allowed", "Variables may not be used here.");
      return Value::unknown();
    }
    std::string suggestion;
    for (auto frame = scopes_.rbegin(); frame != scopes_.rend() && suggestion.empty(); ++frame) {
      for (std::string_view name : {frame->keyName, frame->valueName}) {
        if (!name.empty() && base::editDistanceRunes(v.name, name) <= 2) {
          suggestion = " Did you mean " + base::quote(name) + "?";
          break;
        }
      }
    }
    error(v.range(), "Unknown variable",
          "There is no variable named " + base::quote(v.name) + "." + suggestion);
    return Value::unknown();
  }

  Value getAttr(const GetAttr& g) {
    Value object = eval(*g.object);
    Range subject = g.rangeOf(g.stepSpan);
    switch (object.kind()) {
      case ValueKind::Unknown:
        return object;
      case ValueKind::Null:
        error(subject, "Attempt to get attribute from null value",
              "This value is null, so it does not have any attributes.");
        return Value::unknown();
      case ValueKind::Object: {
        if (const Value* found = object.attribute(g.name))
          return copyOf(*found, g);
        error(subject, "Unsupported attribute",
              "This object does not have an attribute named " + base::quote(g.name) + ".");
        return Value::unknown();
      }
      default:
        error(subject, "Unsupported attribute",
              "A " + std::string(kindName(object.kind())) + " value does not have attributes.");
        return Value::unknown();
    }
  }

  Value index(const Index& x) {
    Value collection = eval(*x.collection);
    Value key = eval(*x.key);
    Range subject = x.rangeOf(x.bracketSpan);
    if (collection.kind() == ValueKind::Null) {
      error(subject, "Attempt to index null value",
            "This value is null, so it does not have any indices.");
      return Value::unknown();
    }
    if (collection.kind() != ValueKind::Unknown && collection.kind() != ValueKind::Tuple &&
        collection.kind() != ValueKind::Object) {
      error(subject, "Invalid index",
            "A " + std::string(kindName(collection.kind())) + " value does not have indices.");
      return Value::unknown();
    }
    if (key.isNull()) {
      error(subject, "Invalid index", "The index value is null.");
      return Value::unknown();
    }
    if (collection.isUnknown() || key.isUnknown())
      return Value::unknown();
    if (collection.kind() == ValueKind::Tuple) {
      const auto& elements = collection.asTuple();
      auto position = convertToInt64(key);
      if (!position.ok()) {
        error(subject, "Invalid index",
              "A tuple index must be a whole number: " + position.error().message() + ".");
        return Value::unknown();
      }
      if (*position < 0 || static_cast<uint64_t>(*position) >= elements.size()) {
        error(subject, "Invalid index",
              "Index " + std::to_string(*position) + " is out of range for a tuple of " +
                  std::to_string(elements.size()) + " element(s).");
        return Value::unknown();
      }
      return copyOf(elements[static_cast<size_t>(*position)], x);
    }
    auto name = convertToString(key);
    if (!name.ok()) {
      error(subject, "Invalid index",
            "An object key must be a string: " + name.error().message() + ".");
      return Value::unknown();
    }
    if (const Value* found = collection.attribute(*name))
      return copyOf(*found, x);
    error(subject, "Invalid index",
          "This object does not have an element with the key " + base::quote(*name) + ".");
    return Value::unknown();
  }

  Value splat(const Splat& s) {
    Value source = eval(*s.collection);
    if (source.isUnknown())
      return source;
    if (source.isNull())
      return Value::tuple({});
    Value::Tuple single;
    if (source.kind() != ValueKind::Tuple)
      single.push_back(std::move(source));  // a single value splats as a one-element tuple
    const Value::Tuple& items = single.empty() ? source.asTuple() : single;
    if (!spend(sizeof(Value) * items.size(), s))
      return Value::unknown();
    Value::Tuple results;
    results.reserve(items.size());
    size_t before = diagnostics_->size();
    for (const Value& item : items) {
      if (!spend(footprint(item), s))
        return Value::unknown();
      splatItems_.push_back(item);
      ++iterating_;
      Value v = eval(*s.each);
      splatItems_.pop_back();
      --iterating_;
      // A failing step is reported once, not once per element.
      if (diagnostics_->size() != before || !charge(0, s))
        return Value::unknown();
      results.push_back(std::move(v));
    }
    return Value::tuple(std::move(results));
  }

  // --- operators -----------------------------------------------------------------------------

  Operand<Number> numberOperand(const Value& v, const Expression& e, std::string_view role) {
    Operand<Number> result;
    if (v.isUnknown()) {
      result.state = Operand<Number>::State::Unknown;
      return result;
    }
    std::string reason;
    if (v.kind() == ValueKind::Number) {
      result.value = v.asNumber();
      result.state = Operand<Number>::State::Ok;
      return result;
    }
    if (v.kind() == ValueKind::String) {
      // A decimal string stands for its number, as in conversion to a number field.
      if (auto n = Number::parseDecimal(v.asString())) {
        result.value = std::move(*n);
        result.state = Operand<Number>::State::Ok;
        return result;
      }
      reason = "a number is required";
    } else if (v.isNull()) {
      reason = "null value is not allowed";
    } else {
      reason = "number required";
    }
    error(e.range(), "Invalid operand",
          "Unsuitable value for " + std::string(role) + ": " + reason + ".");
    return result;
  }

  Operand<bool> boolOperand(const Value& v, const Expression& e, std::string_view role) {
    Operand<bool> result;
    if (v.isUnknown()) {
      result.state = Operand<bool>::State::Unknown;
      return result;
    }
    auto b = convertToBool(v);
    if (!b.ok()) {
      bool condition = role == "condition";
      error(e.range(), condition ? "Invalid condition" : "Invalid operand",
            "Unsuitable value for " + std::string(role) + ": " + b.error().message() + ".");
      return result;
    }
    result.value = *b;
    result.state = Operand<bool>::State::Ok;
    return result;
  }

  // Evaluates a left-leaning chain of binary operators without recursing down its spine, so a
  // long chain such as 1 + 1 + ... + 1 cannot exhaust the stack.
  Value binaryChain(const Binary& top) {
    size_t length = 0;
    const Expression* leftmost = &top;
    for (; leftmost->kind == ExprKind::Binary; leftmost = leftmost->as<Binary>().lhs.get())
      ++length;
    // The operators innermost first; a short chain, the rule, needs no allocation for them.
    const Binary* few[8];
    std::vector<const Binary*> many;
    const Binary** spine = few;
    if (length > std::size(few)) {
      many.resize(length);
      spine = many.data();
    }
    size_t i = length;
    for (const Expression* node = &top; node != leftmost; node = node->as<Binary>().lhs.get())
      spine[--i] = &node->as<Binary>();
    Value acc = eval(*leftmost);
    for (i = 0; i < length; ++i)
      acc = binary(*spine[i], std::move(acc), eval(*spine[i]->rhs));
    return acc;
  }

  Value binary(const Binary& b, Value lhs, Value rhs) {
    using S = Operand<Number>::State;
    switch (b.op) {
      case BinaryOp::Equal:
      case BinaryOp::NotEqual: {
        size_t compared = 0;
        auto same = equal(lhs, rhs, compared);
        if (!same || !spend(sizeof(Value) * compared, b))
          return Value::unknown();
        return Value::boolean(b.op == BinaryOp::Equal ? *same : !*same);
      }
      case BinaryOp::And:
      case BinaryOp::Or: {
        auto l = boolOperand(lhs, *b.lhs, "left operand");
        auto r = boolOperand(rhs, *b.rhs, "right operand");
        using B = Operand<bool>::State;
        if (l.state == B::Failed || r.state == B::Failed)
          return Value::unknown();
        // An unknown operand makes the result unknown even where the other one would settle
        // it, so a failed reference always surfaces as an unknown value.
        if (l.state == B::Unknown || r.state == B::Unknown)
          return Value::unknown();
        return Value::boolean(b.op == BinaryOp::And ? l.value && r.value : l.value || r.value);
      }
      default:
        break;
    }
    // Two numbers, the rule, are used where they are rather than copied into operands.
    if (lhs.kind() == ValueKind::Number && rhs.kind() == ValueKind::Number)
      return arithmetic(b, lhs.asNumber(), rhs.asNumber());
    auto l = numberOperand(lhs, *b.lhs, "left operand");
    auto r = numberOperand(rhs, *b.rhs, "right operand");
    if (l.state == S::Failed || r.state == S::Failed)
      return Value::unknown();
    if (l.state == S::Unknown || r.state == S::Unknown)
      return Value::unknown();
    return arithmetic(b, l.value, r.value);
  }

  // A comparison or arithmetic operator applied to two numbers.
  Value arithmetic(const Binary& b, const Number& x, const Number& y) {
    std::optional<Number> result;
    switch (b.op) {
      case BinaryOp::Less:
        return Value::boolean(x.compare(y) < 0);
      case BinaryOp::LessOrEqual:
        return Value::boolean(x.compare(y) <= 0);
      case BinaryOp::Greater:
        return Value::boolean(x.compare(y) > 0);
      case BinaryOp::GreaterOrEqual:
        return Value::boolean(x.compare(y) >= 0);
      case BinaryOp::Add:
        result = x + y;
        break;
      case BinaryOp::Subtract:
        result = x - y;
        break;
      case BinaryOp::Multiply:
        result = x * y;
        break;
      case BinaryOp::Divide:
      case BinaryOp::Modulo:
        result = b.op == BinaryOp::Divide ? Number::divide(x, y) : Number::modulo(x, y);
        if (!result) {
          error(b.rhs->range(), "Division by zero",
                std::string("The right operand of \"") + std::string(binaryOpText(b.op)) +
                    "\" is zero, so the result is not a number.");
          return Value::unknown();
        }
        break;
      default:
        return Value::unknown();
    }
    if (!checkSize(*result, b) || !spend(sizeof(Value) + result->heapBytes(), b))
      return Value::unknown();
    return Value::number(std::move(*result));
  }

  // Equality of two values of identical type and contents; nothing when it depends on an
  // unknown value. `compared` counts the pairs of elements looked at, the work to charge.
  static std::optional<bool> equal(const Value& a, const Value& b, size_t& compared) {
    ++compared;
    if (a.isUnknown() || b.isUnknown())
      return std::nullopt;
    if (a.kind() != b.kind())
      return false;
    switch (a.kind()) {
      case ValueKind::Tuple: {
        const auto& x = a.asTuple();
        const auto& y = b.asTuple();
        if (x.size() != y.size())
          return false;
        bool unknown = false;
        for (size_t i = 0; i < x.size(); ++i) {
          auto same = equal(x[i], y[i], compared);
          if (same && !*same)
            return false;
          unknown = unknown || !same;
        }
        return unknown ? std::nullopt : std::optional<bool>(true);
      }
      case ValueKind::Object: {
        const auto& x = a.asObject();
        const auto& y = b.asObject();
        if (x.size() != y.size())
          return false;
        bool unknown = false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
          if (i->first != j->first)
            return false;
          auto same = equal(i->second, j->second, compared);
          if (same && !*same)
            return false;
          unknown = unknown || !same;
        }
        return unknown ? std::nullopt : std::optional<bool>(true);
      }
      default:
        return a == b;
    }
  }

  Value unary(const Unary& u) {
    Value operand = eval(*u.operand);
    if (u.op == UnaryOp::Not) {
      auto b = boolOperand(operand, *u.operand, "unary operand");
      if (b.state != Operand<bool>::State::Ok)
        return Value::unknown();
      return Value::boolean(!b.value);
    }
    auto n = numberOperand(operand, *u.operand, "unary operand");
    if (n.state != Operand<Number>::State::Ok || !spend(sizeof(Value) + n.value.heapBytes(), u))
      return Value::unknown();
    return Value::number(n.value.negated());
  }

  Value conditional(const Conditional& c) {
    auto condition = boolOperand(eval(*c.condition), *c.condition, "condition");
    // Both results are evaluated to agree on a type, but only the chosen one's problems count.
    Diagnostics trueProblems, falseProblems;
    bool trueReported = false, falseReported = false;
    Value whenTrue = evalApart(*c.trueResult, trueProblems, trueReported);
    Value whenFalse = evalApart(*c.falseResult, falseProblems, falseReported);
    if (condition.state == Operand<bool>::State::Failed)
      return Value::unknown();
    if (condition.state == Operand<bool>::State::Ok) {
      Diagnostics& chosen = condition.value ? trueProblems : falseProblems;
      reported_ = reported_ || (condition.value ? trueReported : falseReported);
      diagnostics_->insert(diagnostics_->end(), std::make_move_iterator(chosen.begin()),
                           std::make_move_iterator(chosen.end()));
      if (!chosen.empty())
        return Value::unknown();
    }
    auto unified = unifiedKind(whenTrue, whenFalse);
    if (!unified) {
      error(c.range(), "Inconsistent conditional result types",
            "The true and false results must have consistent types: the true result is " +
                std::string(kindName(whenTrue.kind())) + " and the false result is " +
                std::string(kindName(whenFalse.kind())) + ".");
      return Value::unknown();
    }
    if (condition.state == Operand<bool>::State::Unknown)
      return Value::unknown();
    Value chosen = condition.value ? std::move(whenTrue) : std::move(whenFalse);
    if (*unified == ValueKind::String && !chosen.isNull() && chosen.kind() != ValueKind::String) {
      std::string text = *convertToString(chosen);
      return spend(sizeof(Value) + text.size(), c) ? Value::string(std::move(text))
                                                   : Value::unknown();
    }
    return chosen;
  }

  // The value of `e` with its problems collected in `problems` rather than reported, and
  // `reported` set when one of them is the spent budget.
  Value evalApart(const Expression& e, Diagnostics& problems, bool& reported) {
    Diagnostics* outer = diagnostics_;
    bool outerReported = reported_;
    diagnostics_ = &problems;
    Value v = eval(e);
    reported = reported_ && !outerReported;
    diagnostics_ = outer;
    reported_ = outerReported;
    return v;
  }

  // The kind both results of a conditional share: equal kinds, null or unknown on either side,
  // or a string with a number or bool (which then becomes text). Nothing when they conflict.
  static std::optional<ValueKind> unifiedKind(const Value& a, const Value& b) {
    ValueKind x = a.kind(), y = b.kind();
    auto loose = [](ValueKind k) { return k == ValueKind::Null || k == ValueKind::Unknown; };
    if (loose(x))
      return y;
    if (loose(y) || x == y)
      return x;
    auto primitive = [](ValueKind k) {
      return k == ValueKind::String || k == ValueKind::Number || k == ValueKind::Bool;
    };
    if (primitive(x) && primitive(y) && (x == ValueKind::String || y == ValueKind::String))
      return ValueKind::String;
    return std::nullopt;
  }

  // --- collections ---------------------------------------------------------------------------

  Value tuple(const Tuple& t) {
    if (!spend(sizeof(Value) * t.items.size(), t))
      return Value::unknown();
    Value::Tuple elements;
    elements.reserve(t.items.size());
    for (const ExprPtr& item : t.items)
      elements.push_back(eval(*item));
    return Value::tuple(std::move(elements));
  }

  // The text of an object key; nothing (after reporting) when it cannot be one, or when it is
  // unknown (`unknown` set).
  std::optional<std::string> keyText(Value key, const Expression& e, bool& unknown) {
    if (key.kind() == ValueKind::String)
      return std::move(key).takeString();
    if (key.isUnknown()) {
      unknown = true;
      return std::nullopt;
    }
    if (key.isNull()) {
      error(e.range(), "Invalid object key", "An object key cannot be null.");
      return std::nullopt;
    }
    auto text = convertToString(key);
    if (!text.ok()) {
      error(e.range(), "Invalid object key",
            "An object key must be a string: " + text.error().message() + ".");
      return std::nullopt;
    }
    return std::move(*text);
  }

  Value object(const Object& o) {
    Value::Object attributes;
    attributes.reserve(o.items.size());
    bool unknown = false;
    bool failed = false;
    for (const ObjectItem& item : o.items) {
      // A key written as a name or as plain text, the rule, is made in place in the attribute.
      const std::string_view* plainKey = plainText(*item.key);
      if (!spend(sizeof(Value::Object::value_type) + (plainKey ? plainKey->size() : 0), *item.key))
        return Value::unknown();
      if (plainKey && isComposedAlready(*plainKey)) {
        attributes.emplace_back(std::piecewise_construct, std::forward_as_tuple(*plainKey),
                                std::forward_as_tuple(eval(*item.value)));
        continue;
      }
      auto key = keyText(eval(*item.key), *item.key, unknown);
      Value value = eval(*item.value);
      if (!key) {
        failed = failed || !unknown;
        continue;
      }
      attributes.emplace_back(std::move(*key), std::move(value));  // Value::object keeps the later
    }
    if (unknown || failed)
      return Value::unknown();
    return Value::object(std::move(attributes));
  }

  // The bindings for each element of `collection` (tuple: index and element; object: key and
  // value, in key order). False after reporting a collection that cannot be iterated, or when
  // it is unknown.
  bool iterationFrames(const Value& collection, const Expression& e, std::string_view keyName,
                       std::string_view valueName, std::vector<Frame>& frames) {
    switch (collection.kind()) {
      case ValueKind::Unknown:
        return false;
      case ValueKind::Tuple: {
        int64_t i = 0;
        for (const Value& element : collection.asTuple()) {
          if (!spend(sizeof(Frame) + footprint(element), e))
            return false;
          frames.push_back({keyName, Value::number(Number(i++)), valueName, element});
        }
        return true;
      }
      case ValueKind::Object:
        for (const auto& [key, element] : collection.asObject()) {
          if (!spend(sizeof(Frame) + key.size() + footprint(element), e))
            return false;
          frames.push_back({keyName, Value::string(key), valueName, element});
        }
        return true;
      case ValueKind::Null:
        error(e.range(), "Iteration over null value",
              "A null value cannot be used as the collection of a for expression.");
        return false;
      default:
        error(e.range(), "Iteration over non-iterable value",
              "A " + std::string(kindName(collection.kind())) +
                  " value cannot be used as the collection of a for expression: a tuple or "
                  "object is required.");
        return false;
    }
  }

  Value forExpr(const For& f) {
    Value collection = eval(*f.collection);
    std::vector<Frame> frames;
    if (!iterationFrames(collection, *f.collection, f.keyVar, f.valueVar, frames))
      return Value::unknown();
    Value::Tuple elements;
    KeyedValues attributes;
    std::map<std::string, Value::Tuple, std::less<>> groups;
    bool unknown = false;
    size_t before = diagnostics_->size();
    for (Frame& frame : frames) {
      scopes_.push_back(std::move(frame));
      ++iterating_;
      bool stop = !forElement(f, elements, attributes, groups, unknown);
      scopes_.pop_back();
      --iterating_;
      // One failing element is reported once rather than once per element.
      if (stop || diagnostics_->size() != before || !charge(0, f))
        return Value::unknown();
    }
    if (unknown)
      return Value::unknown();
    if (!f.key)
      return Value::tuple(std::move(elements));
    if (f.grouping)
      for (auto& [key, values] : groups)
        attributes.emplace(key, Value::tuple(std::move(values)));
    Value::Object object;
    object.reserve(attributes.size());
    for (auto& [key, value] : attributes)
      object.emplace_back(key, std::move(value));
    return Value::object(std::move(object));
  }

  // Evaluates one element of a for expression; false after a problem that ends the loop.
  bool forElement(const For& f, Value::Tuple& elements, KeyedValues& attributes,
                  std::map<std::string, Value::Tuple, std::less<>>& groups, bool& unknown) {
    if (f.condition) {
      Value condition = eval(*f.condition);
      if (condition.isNull()) {
        error(f.condition->range(), "Invalid for condition",
              "The condition of a for expression cannot be null.");
        return false;
      }
      auto keep = boolOperand(condition, *f.condition, "condition");
      if (keep.state == Operand<bool>::State::Failed)
        return false;
      if (keep.state == Operand<bool>::State::Unknown) {
        unknown = true;
        return true;
      }
      if (!keep.value)
        return true;
    }
    if (!f.key) {
      if (!spend(sizeof(Value), f))
        return false;
      elements.push_back(eval(*f.value));
      return true;
    }
    bool keyUnknown = false;
    auto key = keyText(eval(*f.key), *f.key, keyUnknown);
    Value value = eval(*f.value);
    if (keyUnknown) {
      unknown = true;
      return true;
    }
    // A key is held in the map's node and again in the object made from it.
    if (!key || !spend(2 * (sizeof(Value::Object::value_type) + key->size()), f))
      return false;
    if (f.grouping) {
      groups[*key].push_back(std::move(value));
      return true;
    }
    if (attributes.count(*key)) {
      error(f.key->range(), "Duplicate object key",
            "Two elements produce the key " + base::quote(*key) +
                " in this for expression. To collect every value of a key in a tuple, put an "
                "ellipsis (...) after the value expression.");
      return false;
    }
    attributes.emplace(std::move(*key), std::move(value));
    return true;
  }

  Diagnostics* diagnostics_;  // where problems go: the caller's, or a conditional branch's
  EvalBudget& budget_;
  bool reported_ = false;  // the spent budget has been reported to diagnostics_
  size_t iterating_ = 0;   // how many for expressions and splats are being iterated
  std::vector<Frame> scopes_;
  std::vector<Value> splatItems_;
};

}  // namespace

size_t EvalBudget::limitFor(size_t sourceBytes) {
  return kBaseBytes + kBytesPerSourceByte * sourceBytes;
}

bool EvalBudget::spend(size_t bytes) {
  if (exhausted_ || bytes > left_) {
    exhausted_ = true;
    return false;
  }
  left_ -= bytes;
  return true;
}

Value evaluate(const Expression& expr, Diagnostics& diagnostics, EvalBudget& budget) {
  return Evaluator(diagnostics, budget).eval(expr);
}

Value evaluate(const Expression& expr, Diagnostics& diagnostics) {
  EvalBudget budget(EvalBudget::limitFor(expr.source->text().size()));
  return evaluate(expr, diagnostics, budget);
}

}  // namespace hcl
