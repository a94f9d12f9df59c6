// SPDX-License-Identifier: Apache-2.0
#include "hcl/value.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/quote.hpp"

namespace hcl {
namespace {

// Sorts attributes by name, keeping equal names in their order. Objects are small as a rule:
// their order is found on indices, and then each attribute moves about once, in place (not at
// all when they come sorted).
void sortByName(Value::Object& attributes) {
  // Compares names only, with a strict less-than, so equal names are never reordered among
  // themselves; keepLastOfEachName depends on that to keep the later value.
  auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
  const size_t count = attributes.size();
  // Indices up to 16 fit in a byte; order[k] will name the attribute that belongs at position k.
  uint8_t order[16];
  if (count > std::size(order)) {
    std::stable_sort(attributes.begin(), attributes.end(), before);
    return;
  }
  bool sorted = true;
  // Insertion sort on indices: order[0..i) holds the first i attributes sorted, and attribute i
  // shifts down only past strictly greater names. For names b, a, c this gives order = [1, 0, 2].
  for (size_t i = 0; i < count; ++i) {
    size_t j = i;
    for (; j > 0 && before(attributes[i], attributes[order[j - 1]]); --j)
      order[j] = order[j - 1];
    order[j] = static_cast<uint8_t>(i);
    // Stays true only while each attribute lands at its own index, so input already in order is
    // left untouched.
    sorted = sorted && j == i;
  }
  if (sorted)
    return;
  // Position k takes the attribute at order[k]; each cycle of that permutation is walked once
  // with one attribute held aside.
  for (size_t start = 0; start < count; ++start) {
    if (order[start] == start)
      continue;
    auto held = std::move(attributes[start]);
    size_t k = start;
    // For order [1, 0, 2] at start 0: b is held, a moves into slot 0, then the cycle closes at
    // slot 1, which takes b.
    while (order[k] != start) {
      attributes[k] = std::move(attributes[order[k]]);
      size_t from = order[k];
      // Marks the slot as filled so a later start skips it instead of walking the same cycle
      // again.
      order[k] = static_cast<uint8_t>(k);
      k = from;
    }
    attributes[k] = std::move(held);
    order[k] = static_cast<uint8_t>(k);
  }
}

// Of each run of equal names in sorted attributes, keeps the last.
void keepLastOfEachName(Value::Object& attributes) {
  auto same = [](const auto& a, const auto& b) { return a.first == b.first; };
  // With no two adjacent names equal there is nothing to drop.
  auto first = std::adjacent_find(attributes.begin(), attributes.end(), same);
  if (first == attributes.end())
    return;
  auto kept = first;
  for (auto i = std::next(first); i != attributes.end(); ++i) {
    // A new name advances the write slot; a repeated one overwrites it, so the last value wins.
    // Sorted a=0, a=2, a=3, b=1 ends as a=3, b=1.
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
  return Value(std::in_place_type<UnknownTag>);
}

Value Value::boolean(bool value) {
  return Value(std::in_place_type<bool>, value);
}

Value Value::tuple(Tuple elements) {
  return Value(std::in_place_type<TuplePtr>, std::make_shared<Tuple>(std::move(elements)));
}

Value Value::object(Object attributes) {
  // Sorting must come first, since duplicates are only found when adjacent.
  sortByName(attributes);
  keepLastOfEachName(attributes);
  return Value(std::in_place_type<ObjectPtr>, std::make_shared<Object>(std::move(attributes)));
}

Value::Tuple Value::takeTuple() && {
  TuplePtr& elements = std::get<TuplePtr>(data_);
  // A use count of one means no other value shares the elements, so moving them cannot change
  // anyone else's view.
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
  // Binary search relies on object() having sorted the names; asObject() on a non-object throws
  // std::bad_variant_access.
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
    // These kinds carry no payload, so matching kinds is enough.
    case ValueKind::Unknown:
      return true;
    case ValueKind::String:
      return a.asString() == b.asString();
    case ValueKind::Number:
      return a.asNumber() == b.asNumber();
    case ValueKind::Bool:
      return a.asBool() == b.asBool();
    case ValueKind::Tuple:
      // Vector equality compares element by element through this operator; objects are sorted and
      // deduplicated, so the order they were built in never matters.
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
        // Any size past the opening bracket means an element is already written, so the separator
        // goes before every element but the first.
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
