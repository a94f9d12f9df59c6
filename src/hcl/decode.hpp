#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "hcl/ast.hpp"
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

/// One block type a body accepts, with the names of its labels and the schema of its body.
struct BlockSchema {
  std::string type;
  std::vector<std::string> labelNames;
  const BodySchema* body;
};

/// What a body may contain.
struct BodySchema {
  std::vector<AttributeSchema> attributes;
  std::vector<BlockSchema> blocks;
};

/// A converted attribute value; the alternative follows the attribute's FieldType.
using FieldValue = std::variant<std::string, int64_t, bool, std::vector<std::string>,
                                std::map<std::string, std::string>>;

struct DecodedBlock;

/// The decoded content of one body.
struct DecodedBody {
  std::map<std::string, FieldValue> attributes;  // present attributes that evaluated and converted
  std::vector<DecodedBlock> blocks;  // file order; only blocks with the right label count
};

/// One accepted block: its type, its labels as written and its decoded body.
struct DecodedBlock {
  std::string type;
  std::vector<std::string> labels;
  DecodedBody body;
};

/// Decodes `body` against `schema`, appending every problem to `diagnostics` (never stops early).
DecodedBody decode(const Body& body, const BodySchema& schema, Diagnostics& diagnostics);

}  // namespace hcl
