#include "hcl/value.hpp"

#include "base/quote.hpp"

namespace hcl {

std::string_view kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Unknown:
      return "unknown";
    case ValueKind::String:
      return "string";
    case ValueKind::Number:
      return "number";
    case ValueKind::Bool:
      return "bool";
    case ValueKind::Tuple:
      return "tuple";
    case ValueKind::Object:
      return "object";
  }
  return "unknown";
}

Value Value::unknown() {
  Value v;
  v.data_ = UnknownTag{};
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.data_ = std::move(text);
  return v;
}

Value Value::number(Number number) {
  Value v;
  v.data_ = std::move(number);
  return v;
}

Value Value::boolean(bool value) {
  Value v;
  v.data_ = value;
  return v;
}

Value Value::tuple(Tuple elements) {
  Value v;
  v.data_ = std::make_shared<const Tuple>(std::move(elements));
  return v;
}

Value Value::object(Object attributes) {
  Value v;
  v.data_ = std::make_shared<const Object>(std::move(attributes));
  return v;
}

bool Value::isWhollyKnown() const {
  switch (kind()) {
    case ValueKind::Unknown:
      return false;
    case ValueKind::Tuple:
      for (const Value& element : asTuple())
        if (!element.isWhollyKnown())
          return false;
      return true;
    case ValueKind::Object:
      for (const auto& [key, element] : asObject())
        if (!element.isWhollyKnown())
          return false;
      return true;
    default:
      return true;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind())
    return false;
  switch (a.kind()) {
    case ValueKind::Null:
    case ValueKind::Unknown:
      return true;
    case ValueKind::String:
      return a.asString() == b.asString();
    case ValueKind::Number:
      return a.asNumber() == b.asNumber();
    case ValueKind::Bool:
      return a.asBool() == b.asBool();
    case ValueKind::Tuple:
      return a.asTuple() == b.asTuple();
    case ValueKind::Object:
      return a.asObject() == b.asObject();
  }
  return false;
}

std::string Value::debugString() const {
  switch (kind()) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Unknown:
      return "(unknown)";
    case ValueKind::String:
      return base::quote(asString());
    case ValueKind::Number:
      return asNumber().toString();
    case ValueKind::Bool:
      return asBool() ? "true" : "false";
    case ValueKind::Tuple: {
      std::string text = "[";
      for (const Value& element : asTuple()) {
        if (text.size() > 1)
          text += ", ";
        text += element.debugString();
      }
      return text + "]";
    }
    case ValueKind::Object: {
      std::string text = "{";
      for (const auto& [key, element] : asObject()) {
        if (text.size() > 1)
          text += ", ";
        text += base::quote(key) + " = " + element.debugString();
      }
      return text + "}";
    }
  }
  return "";
}

}  // namespace hcl
