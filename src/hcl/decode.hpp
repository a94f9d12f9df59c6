// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hcl/ast.hpp"
#include "hcl/convert.hpp"
#include "hcl/diagnostic.hpp"

namespace hcl {

/// The type an attribute's value is converted to.
enum class FieldType { String, Int64, Bool, ListOfString, MapOfString };

/// One attribute a body accepts.
struct AttributeSchema {
  std::string name;
  FieldType type;
  bool required = false;
};

struct BodySchema;
class EvalBudget;

/// One block type a body accepts, with the names of its labels and the schema of its body.
struct BlockSchema {
  std::string type;
  std::vector<std::string> labelNames;
  const BodySchema* body;
};

/// What a body may contain; each attribute name and each block type appears once.
struct BodySchema {
  std::vector<AttributeSchema> attributes;
  std::vector<BlockSchema> blocks;
};

/// A converted attribute value; the alternative follows the attribute's FieldType.
using FieldValue = std::variant<std::string, int64_t, bool, std::vector<std::string>, StringMap>;

/// The attributes of one body that evaluated and converted, in file order, found by name. A
/// body has a handful, so a flat list: no node and no copy of the name per attribute. The names
/// are views of the schema's, which must outlive them.
class DecodedAttributes {
 public:
  /// The value of `name`, or nullptr when the body has none.
  const FieldValue* find(std::string_view name) const;
  FieldValue* find(std::string_view name);
  /// The value of `name`, which must be present (std::out_of_range otherwise, as a map's at()).
  const FieldValue& at(std::string_view name) const;
  /// 1 when `name` is present, else 0.
  size_t count(std::string_view name) const { return find(name) ? 1 : 0; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  /// Makes room for `n` attributes.
  void reserve(size_t n) { entries_.reserve(n); }
  /// Adds `name` (a view that must outlive this, and not present yet) with an empty string as
  /// its value, and returns the value to fill in.
  FieldValue& add(std::string_view name);
  /// Removes the attribute added last.
  void dropLast() { entries_.pop_back(); }
  /// The attributes as (name, value) pairs in file order, each name once.
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

 private:
  std::vector<std::pair<std::string_view, FieldValue>> entries_;
};

struct DecodedBlock;

/// The decoded content of one body.
struct DecodedBody {
  DecodedAttributes attributes;
  std::vector<DecodedBlock> blocks;  // file order; only blocks with the right label count
};

/// One accepted block: its type, its labels as written and its decoded body.
struct DecodedBlock {
  std::string type;
  std::vector<std::string> labels;
  DecodedBody body;
};

/// Decodes one body whose blocks may arrive one at a time, before the rest of it (as parse()
/// with a block sink hands them over); the result and the problems are those of decode(). Every
/// expression it evaluates, in nested blocks too, is charged to one EvalBudget, sized for the
/// whole source text the body belongs to.
class BodyDecoder {
 public:
  /// `schema` must outlive the decoder.
  explicit BodyDecoder(const BodySchema& schema);
  /// Decodes one block of the body: the decoded block, or nothing when it is not accepted. Its
  /// problems are held back until finish().
  std::optional<DecodedBlock> block(const Block& block);
  /// Decodes the rest of `body` (its attributes and the blocks it still holds, which come after
  /// those given to block()) and appends every problem of the body to `diagnostics`.
  DecodedBody finish(const Body& body, Diagnostics& diagnostics);

 private:
  const BodySchema& schema_;
  Diagnostics labelProblems_;
  Diagnostics strayBlockProblems_;
  Diagnostics bodyProblems_;
  std::vector<std::string_view> blockTypes_;
  std::shared_ptr<EvalBudget> budget_;  // shared with the decoders of nested bodies

  BodyDecoder(const BodySchema& schema, std::shared_ptr<EvalBudget> budget);
  // The budget, made on first use for the text that `source` covers.
  const std::shared_ptr<EvalBudget>& budget(const Source& source);
};

/// Decodes `body` against `schema`, appending every problem to `diagnostics` (never stops early),
/// with one EvalBudget for the whole body.
DecodedBody decode(const Body& body, const BodySchema& schema, Diagnostics& diagnostics);

}  // namespace hcl
