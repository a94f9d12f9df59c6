#include "hcl/value.hpp"

#include <algorithm>
#include <iterator>

#include "base/quote.hpp"

namespace hcl {
namespace {

// Sorts attributes by name, keeping equal names in their order. Objects are small as a rule:
// an insertion sort moves nothing when they come sorted and allocates nothing when they do not.
void sortByName(Value::Object& attributes) {
  auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (attributes.size() > 16) {
    std::stable_sort(attributes.begin(), attributes.end(), before);
    return;
  }
  for (size_t i = 1; i < attributes.size(); ++i) {
    if (!before(attributes[i], attributes[i - 1]))
      continue;
    auto item = std::move(attributes[i]);
    size_t j = i;
    for (; j > 0 && before(item, attributes[j - 1]); --j)
      attributes[j] = std::move(attributes[j - 1]);
    attributes[j] = std::move(item);
  }
}

// Of each run of equal names in sorted attributes, keeps the last.
void keepLastOfEachName(Value::Object& attributes) {
  auto same = [](const auto& a, const auto& b) { return a.first == b.first; };
  auto first = std::adjacent_find(attributes.begin(), attributes.end(), same);
  if (first == attributes.end())
    return;
  auto kept = first;
  for (auto i = std::next(first); i != attributes.end(); ++i) {
    if (!same(*kept, *i))
      ++kept;
    if (kept != i)
      *kept = std::move(*i);
  }
  attributes.erase(std::next(kept), attributes.end());
}

}  // namespace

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
  v.data_ = std::make_shared<Tuple>(std::move(elements));
  return v;
}

Value Value::object(Object attributes) {
  sortByName(attributes);
  keepLastOfEachName(attributes);
  Value v;
  v.data_ = std::make_shared<Object>(std::move(attributes));
  return v;
}

Value::Tuple Value::takeTuple() && {
  TuplePtr& elements = std::get<TuplePtr>(data_);
  if (elements.use_count() == 1)
    return std::move(*elements);
  return *elements;
}

Value::Object Value::takeObject() && {
  ObjectPtr& attributes = std::get<ObjectPtr>(data_);
  if (attributes.use_count() == 1)
    return std::move(*attributes);
  return *attributes;
}

const Value* Value::attribute(std::string_view name) const {
  const Object& attributes = asObject();
  auto found = std::lower_bound(attributes.begin(), attributes.end(), name,
                                [](const auto& a, std::string_view n) { return a.first < n; });
  if (found == attributes.end() || found->first != name)
    return nullptr;
  return &found->second;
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
