// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hcl/number.hpp"

namespace hcl {

enum class ValueKind { Null, Unknown, String, Number, Bool, Tuple, Object };

/// The word for a kind in messages: "null", "unknown", "string", "number", "bool", "tuple",
/// "object".
std::string_view kindName(ValueKind kind);

/// An immutable HCL value. Tuples and objects share their elements, so copies are cheap.
class Value {
 public:
  using Tuple = std::vector<Value>;
  /// Object attributes as (name, value) pairs. Value::object() sorts them by name (byte-wise)
  /// and keeps the last of a repeated name, so insertion order never matters; a flat list,
  /// since objects are small and mostly built once and read through.
  using Object = std::vector<std::pair<std::string, Value>>;

  /// null.
  Value() = default;
  static Value null() { return Value(); }
  /// A value not known at evaluation time, of any type.
  static Value unknown();
  static Value string(std::string&& text) {
    return Value(std::in_place_type<std::string>, std::move(text));
  }
  /// A string made in place from `text`, with no intermediate string to move.
  static Value string(std::string_view text) {
    return Value(std::in_place_type<std::string>, text);
  }
  static Value string(const char* text) { return string(std::string_view(text)); }
  static Value number(Number&& number) {
    return Value(std::in_place_type<Number>, std::move(number));
  }
  static Value boolean(bool value);
  static Value tuple(Tuple elements);
  /// An object of `attributes`, sorted by name; of a repeated name the later value is kept.
  static Value object(Object attributes);

  ValueKind kind() const { return static_cast<ValueKind>(data_.index()); }
  bool isNull() const { return kind() == ValueKind::Null; }
  bool isUnknown() const { return kind() == ValueKind::Unknown; }
  /// True when neither the value nor anything inside it is unknown.
  bool isWhollyKnown() const;

  /// The payload of the matching kind; calling the wrong one is a programming error.
  const std::string& asString() const { return std::get<std::string>(data_); }
  /// The string payload moved out of a value about to be dropped.
  std::string takeString() && { return std::move(std::get<std::string>(data_)); }
  const Number& asNumber() const { return std::get<Number>(data_); }
  bool asBool() const { return std::get<bool>(data_); }
  const Tuple& asTuple() const { return *std::get<TuplePtr>(data_); }
  /// The elements of a tuple about to be dropped: moved out when no other value shares them,
  /// else copied.
  Tuple takeTuple() &&;
  /// An object's attributes, sorted by name, each name once.
  const Object& asObject() const { return *std::get<ObjectPtr>(data_); }
  /// The attributes of an object about to be dropped: moved out when no other value shares
  /// them, else copied.
  Object takeObject() &&;
  /// The attribute `name` of an object, or nullptr.
  const Value* attribute(std::string_view name) const;

  /// Structural equality: same kind and equal contents (two unknowns count as equal here).
  friend bool operator==(const Value& a, const Value& b);

  /// A compact HCL-like rendering for messages and tests: "a", 1.5, true, null, [1, 2],
  /// {a = 1}, (unknown).
  std::string debugString() const;

 private:
  struct NullTag {};
  struct UnknownTag {};
  // A value holding the alternative T, made in place.
  template <class T, class... Args>
  explicit Value(std::in_place_type_t<T> type, Args&&... args)
      : data_(type, std::forward<Args>(args)...) {}
  // Shared, and never changed once made; only a value that alone holds them may move them out.
  using TuplePtr = std::shared_ptr<Tuple>;
  using ObjectPtr = std::shared_ptr<Object>;
  std::variant<NullTag, UnknownTag, std::string, Number, bool, TuplePtr, ObjectPtr> data_;
};

}  // namespace hcl
