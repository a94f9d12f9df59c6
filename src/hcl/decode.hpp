#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  // Present attributes that evaluated and converted; found by any kind of string.
  std::map<std::string, FieldValue, std::less<>> attributes;
  std::vector<DecodedBlock> blocks;  // file order; only blocks with the right label count
};

/// One accepted block: its type, its labels as written and its decoded body.
struct DecodedBlock {
  std::string type;
  std::vector<std::string> labels;
  DecodedBody body;
};

/// Decodes one body whose blocks may arrive one at a time, before the rest of it (as parse()
/// with a block sink hands them over); the result and the problems are those of decode().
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
};

/// Decodes `body` against `schema`, appending every problem to `diagnostics` (never stops early).
DecodedBody decode(const Body& body, const BodySchema& schema, Diagnostics& diagnostics);

}  // namespace hcl
