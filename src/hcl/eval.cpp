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
  explicit Evaluator(Diagnostics& diagnostics) : diagnostics_(diagnostics) {}

  Value eval(const Expression& e) {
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
        return splatItems_.empty() ? Value::unknown() : splatItems_.back();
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
    diagnostics_.push_back(std::move(d));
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
        return textValue(l.text);
      case LiteralKind::Number:
        if (auto n = Number::parseDecimal(l.text))
          return Value::number(std::move(*n));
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
      return textValue(*text);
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
    if (part.kind == ExprKind::Literal && part.as<Literal>().literalKind == LiteralKind::String) {
      text += part.as<Literal>().text;
      return true;
    }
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
        text += v.asString();
        return true;
      case ValueKind::Number:
        text += v.asNumber().toString();
        return true;
      default:
        text += *convertToString(v);
        return true;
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
      if (v.isUnknown())
        return false;
      text += v.asString();
      return true;
    }
    const auto& d = part.as<TemplateFor>();
    Value collection = eval(*d.collection);
    std::vector<Frame> frames;
    if (!iterationFrames(collection, *d.collection, d.keyVar, d.valueVar, frames))
      return false;
    for (Frame& frame : frames) {
      scopes_.push_back(std::move(frame));
      Value v = templateValue(*d.body);
      scopes_.pop_back();
      if (v.isUnknown())
        return false;
      text += v.asString();
    }
    return true;
  }

  // --- references ----------------------------------------------------------------------------

  Value variable(const Variable& v) {
    for (auto frame = scopes_.rbegin(); frame != scopes_.rend(); ++frame) {
      if (!frame->keyName.empty() && frame->keyName == v.name)
        return frame->key;
      if (frame->valueName == v.name)
        return frame->value;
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
          return *found;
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
      return elements[static_cast<size_t>(*position)];
    }
    auto name = convertToString(key);
    if (!name.ok()) {
      error(subject, "Invalid index",
            "An object key must be a string: " + name.error().message() + ".");
      return Value::unknown();
    }
    if (const Value* found = collection.attribute(*name))
      return *found;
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
    Value::Tuple items;
    if (source.kind() == ValueKind::Tuple)
      items = source.asTuple();
    else
      items.push_back(source);  // a single value splats as a one-element tuple
    Value::Tuple results;
    results.reserve(items.size());
    size_t before = diagnostics_.size();
    for (Value& item : items) {
      splatItems_.push_back(std::move(item));
      Value v = eval(*s.each);
      splatItems_.pop_back();
      if (diagnostics_.size() != before)
        return Value::unknown();  // report a failing step once, not once per element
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
        auto same = equal(lhs, rhs);
        if (!same)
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
    if (!checkSize(*result, b))
      return Value::unknown();
    return Value::number(std::move(*result));
  }

  // Equality of two values of identical type and contents; nothing when it depends on an
  // unknown value.
  static std::optional<bool> equal(const Value& a, const Value& b) {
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
          auto same = equal(x[i], y[i]);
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
          auto same = equal(i->second, j->second);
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
    if (n.state != Operand<Number>::State::Ok)
      return Value::unknown();
    return Value::number(n.value.negated());
  }

  Value conditional(const Conditional& c) {
    auto condition = boolOperand(eval(*c.condition), *c.condition, "condition");
    // Both results are evaluated to agree on a type, but only the chosen one's problems count.
    Diagnostics trueProblems, falseProblems;
    Value whenTrue = Evaluator(trueProblems, scopes_, splatItems_).eval(*c.trueResult);
    Value whenFalse = Evaluator(falseProblems, scopes_, splatItems_).eval(*c.falseResult);
    if (condition.state == Operand<bool>::State::Failed)
      return Value::unknown();
    if (condition.state == Operand<bool>::State::Ok) {
      Diagnostics& chosen = condition.value ? trueProblems : falseProblems;
      diagnostics_.insert(diagnostics_.end(), std::make_move_iterator(chosen.begin()),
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
    if (*unified == ValueKind::String && !chosen.isNull() && chosen.kind() != ValueKind::String)
      return Value::string(*convertToString(chosen));
    return chosen;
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
        for (const Value& element : collection.asTuple())
          frames.push_back({keyName, Value::number(Number(i++)), valueName, element});
        return true;
      }
      case ValueKind::Object:
        for (const auto& [key, element] : collection.asObject())
          frames.push_back({keyName, Value::string(key), valueName, element});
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
    size_t before = diagnostics_.size();
    for (Frame& frame : frames) {
      scopes_.push_back(std::move(frame));
      bool stop = !forElement(f, elements, attributes, groups, unknown);
      scopes_.pop_back();
      // One failing element is reported once rather than once per element.
      if (stop || diagnostics_.size() != before)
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
    if (!key)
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

  Evaluator(Diagnostics& diagnostics, const std::vector<Frame>& scopes,
            const std::vector<Value>& splatItems)
      : diagnostics_(diagnostics), scopes_(scopes), splatItems_(splatItems) {}

  Diagnostics& diagnostics_;
  std::vector<Frame> scopes_;
  std::vector<Value> splatItems_;
};

}  // namespace

Value evaluate(const Expression& expr, Diagnostics& diagnostics) {
  return Evaluator(diagnostics).eval(expr);
}

}  // namespace hcl
