// SPDX-License-Identifier: Apache-2.0
#include "hcl/decode.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/edit_distance.hpp"
#include "base/quote.hpp"
#include "hcl/convert.hpp"
#include "hcl/eval.hpp"

namespace hcl {
namespace {

void report(Diagnostics& diagnostics, Range subject, std::string summary, std::string detail) {
  Diagnostic d;
  d.summary = std::move(summary);
  d.detail = std::move(detail);
  d.subject = std::move(subject);
  diagnostics.push_back(std::move(d));
}

// The first of `candidates` (already in the order to try) within edit distance 2 of `name`.
std::string suggestion(std::string_view name, const std::vector<std::string_view>& candidates) {
  for (std::string_view candidate : candidates)
    if (base::editDistanceRunes(name, candidate) <= 2)
      return " Did you mean " + base::quote(candidate) + "?";
  return "";
}

const AttributeSchema* findAttribute(const BodySchema& schema, std::string_view name) {
  for (const AttributeSchema& a : schema.attributes)
    if (a.name == name)
      return &a;
  return nullptr;
}

// As findAttribute, searching from entry `next` round to it and setting `next` past a match:
// bodies mostly list their attributes in the schema's order, so the first try tends to match.
const AttributeSchema* findAttribute(const BodySchema& schema, std::string_view name,
                                     size_t& next) {
  const size_t count = schema.attributes.size();
  for (size_t tried = 0; tried < count; ++tried) {
    size_t i = (next + tried) % count;
    if (schema.attributes[i].name == name) {
      next = i + 1;
      return &schema.attributes[i];
    }
  }
  return nullptr;
}

const BlockSchema* findBlock(const BodySchema& schema, std::string_view type) {
  for (const BlockSchema& b : schema.blocks)
    if (b.type == type)
      return &b;
  return nullptr;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty())
      text += ", ";
    text += name;
  }
  return text;
}

// Checks a block's labels against its schema; false (after reporting) when the count is wrong.
bool labelsFit(const Block& block, const BlockSchema& schema, Diagnostics& diagnostics) {
  size_t want = schema.labelNames.size();
  size_t have = block.labels.size();
  if (have < want) {
    report(diagnostics, block.openBraceRange(),
           "Missing " + schema.labelNames[have] + " for " + block.type,
           "All " + block.type + " blocks must have " + std::to_string(want) + " labels (" +
               joined(schema.labelNames) + ").");
    return false;
  }
  if (have > want) {
    std::string detail = want == 0 ? "No labels are expected for " + block.type + " blocks."
                                   : "Only " + std::to_string(want) + " labels (" +
                                         joined(schema.labelNames) + ") are expected for " +
                                         block.type + " blocks.";
    report(diagnostics, block.labelRange(want), "Extraneous label for " + block.type,
           std::move(detail));
    return false;
  }
  return true;
}

// Converts an evaluated value to `type` into `field`; the Error's message is the reason it
// cannot be. (An out-parameter rather than a Result<FieldValue>: GCC 12 reports a false
// maybe-uninitialized warning for a variant nested in a variant when optimising.)
base::Status convertField(Value&& value, FieldType type, FieldValue& field) {
  // A string for a string field is the common case; move it rather than copy it.
  if (type == FieldType::String && value.kind() == ValueKind::String) {
    field = std::move(value).takeString();
    return base::Status::success();
  }
  auto store = [&field](auto result) -> base::Status {
    if (!result.ok())
      return result.error();
    field = std::move(*result);
    return base::Status::success();
  };
  switch (type) {
    case FieldType::String:
      return store(convertToString(value));
    case FieldType::Int64:
      return store(convertToInt64(value));
    case FieldType::Bool:
      return store(convertToBool(value));
    case FieldType::ListOfString:
      return store(convertToStringList(std::move(value)));
    case FieldType::MapOfString:
      return store(convertToStringMap(std::move(value)));
  }
  return base::Error("unsupported field type");
}

}  // namespace

const FieldValue* DecodedAttributes::find(std::string_view name) const {
  for (const auto& [key, value] : entries_)
    if (key == name)
      return &value;
  return nullptr;
}

FieldValue* DecodedAttributes::find(std::string_view name) {
  return const_cast<FieldValue*>(std::as_const(*this).find(name));
}

const FieldValue& DecodedAttributes::at(std::string_view name) const {
  if (const FieldValue* value = find(name))
    return *value;
  throw std::out_of_range("no decoded attribute " + base::quote(name));
}

FieldValue& DecodedAttributes::add(std::string_view name) {
  return entries_
      .emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple())
      .second;
}

BodyDecoder::BodyDecoder(const BodySchema& schema) : schema_(schema) {}

BodyDecoder::BodyDecoder(const BodySchema& schema, std::shared_ptr<EvalBudget> budget)
    : schema_(schema), budget_(std::move(budget)) {}

const std::shared_ptr<EvalBudget>& BodyDecoder::budget(const Source& source) {
  if (!budget_)
    budget_ = std::make_shared<EvalBudget>(EvalBudget::limitFor(source.text().size()));
  return budget_;
}

std::optional<DecodedBlock> BodyDecoder::block(const Block& block) {
  const BlockSchema* blockSchema = findBlock(schema_, block.type);
  if (!blockSchema) {
    if (blockTypes_.empty()) {
      for (const BlockSchema& b : schema_.blocks)
        blockTypes_.push_back(b.type);
      std::sort(blockTypes_.begin(), blockTypes_.end());
    }
    std::string hint = suggestion(block.type, blockTypes_);
    if (hint.empty() && findAttribute(schema_, block.type))
      hint = " Did you mean to define argument " + base::quote(block.type) +
             "? If so, use the equals sign to assign it a value.";
    report(strayBlockProblems_, block.typeRange(), "Unsupported block type",
           "Blocks of type " + base::quote(block.type) + " are not expected here." + hint);
    return std::nullopt;
  }
  if (!labelsFit(block, *blockSchema, labelProblems_))
    return std::nullopt;
  DecodedBlock out;
  out.type = block.type;
  out.labels.reserve(block.labels.size());
  for (const Label& label : block.labels)
    out.labels.push_back(label.value);
  if (block.body) {
    static const BodySchema kEmpty;
    BodyDecoder nested(blockSchema->body ? *blockSchema->body : kEmpty,
                       budget(*block.body->source));
    out.body = nested.finish(*block.body, bodyProblems_);
  }
  return out;
}

DecodedBody BodyDecoder::finish(const Body& body, Diagnostics& diagnostics) {
  DecodedBody decoded;
  decoded.blocks.reserve(body.blocks.size());
  for (const Block& b : body.blocks)
    if (std::optional<DecodedBlock> out = block(b))
      decoded.blocks.push_back(std::move(*out));
  // Problems come out grouped as if the whole body were decoded at once: missing attributes,
  // label counts, stray attributes, stray blocks, attribute values, then the blocks' bodies.
  // Each attribute's schema entry, looked up once for all the passes below.
  // (A body of a few attributes, the rule, needs no allocation for it.)
  const AttributeSchema* few[16];
  std::vector<const AttributeSchema*> many;
  const AttributeSchema** schemaOf = few;
  if (body.attributes.size() > std::size(few)) {
    many.resize(body.attributes.size());
    schemaOf = many.data();
  }
  size_t next = 0;
  for (size_t i = 0; i < body.attributes.size(); ++i)
    schemaOf[i] = findAttribute(schema_, body.attributes[i].name, next);
  auto isSet = [&](const AttributeSchema& a) {
    return std::find(schemaOf, schemaOf + body.attributes.size(), &a) !=
           schemaOf + body.attributes.size();
  };
  for (const AttributeSchema& a : schema_.attributes) {
    if (a.required && !isSet(a))
      report(diagnostics, body.missingItemRange(), "Missing required argument",
             "The argument " + base::quote(a.name) + " is required, but no definition was found.");
  }
  auto append = [&diagnostics](Diagnostics& from) {
    diagnostics.insert(diagnostics.end(), std::make_move_iterator(from.begin()),
                       std::make_move_iterator(from.end()));
    from.clear();
  };
  append(labelProblems_);
  // Suggestions for a stray attribute come from the schema's attributes this body has not set;
  // the list is built only when a body has a stray attribute.
  std::vector<std::string_view> unsetAttributes;
  bool unsetListed = false;
  for (size_t i = 0; i < body.attributes.size(); ++i) {
    const Attribute& attribute = body.attributes[i];
    if (schemaOf[i])
      continue;
    if (!unsetListed) {
      for (const AttributeSchema& a : schema_.attributes)
        if (!isSet(a))
          unsetAttributes.push_back(a.name);
      std::sort(unsetAttributes.begin(), unsetAttributes.end());
      unsetListed = true;
    }
    std::string hint = suggestion(attribute.name, unsetAttributes);
    if (hint.empty() && findBlock(schema_, attribute.name))
      hint = " Did you mean to define a block of type " + base::quote(attribute.name) + "?";
    report(diagnostics, attribute.nameRange(), "Unsupported argument",
           "An argument named " + base::quote(attribute.name) + " is not expected here." + hint);
  }
  append(strayBlockProblems_);
  decoded.attributes.reserve(std::min(body.attributes.size(), schema_.attributes.size()));
  for (size_t i = 0; i < body.attributes.size(); ++i) {
    const Attribute& attribute = body.attributes[i];
    const AttributeSchema* attributeSchema = schemaOf[i];
    if (!attributeSchema || !attribute.expr)
      continue;
    size_t before = diagnostics.size();
    Value value = evaluate(*attribute.expr, diagnostics, *budget(*body.source));
    bool evaluated = diagnostics.size() == before;
    // Converted in its place in the result, and dropped again unless it converted and
    // evaluated cleanly: a value that converted despite a problem inside it (an indexed-away
    // failure) is not stored.
    FieldValue& field = decoded.attributes.add(attributeSchema->name);
    base::Status converted = convertField(std::move(value), attributeSchema->type, field);
    if (!converted.ok() || !evaluated)
      decoded.attributes.dropLast();
    if (!converted.ok())
      report(diagnostics, attribute.expr->startRange(), "Unsuitable value type",
             "Unsuitable value: " + converted.error().message());
  }
  append(bodyProblems_);
  return decoded;
}

DecodedBody decode(const Body& body, const BodySchema& schema, Diagnostics& diagnostics) {
  return BodyDecoder(schema).finish(body, diagnostics);
}

}  // namespace hcl
