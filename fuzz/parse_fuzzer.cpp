// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the parser, the expression parser and the schema decoder, and checks
// the promises that callers rely on: a file and a body always come back, and every reported
// range lies inside the input with its start before its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hcl/decode.hpp"
#include "hcl/parser.hpp"

namespace {

const hcl::BodySchema& schema() {
  static const hcl::BodySchema action{
      {
          {"command", hcl::FieldType::String, false},
          {"parallel", hcl::FieldType::Bool, false},
          {"servers", hcl::FieldType::ListOfString, false},
          {"timeout", hcl::FieldType::Int64, false},
      },
      {},
  };
  static const hcl::BodySchema server{
      {
          {"host", hcl::FieldType::String, true},
          {"port", hcl::FieldType::Int64, false},
          {"parallel", hcl::FieldType::Bool, false},
          {"names", hcl::FieldType::ListOfString, false},
          {"tags", hcl::FieldType::MapOfString, false},
      },
      {},
  };
  static const hcl::BodySchema top{
      {},
      {
          {"server", {"name"}, &server},
          {"action", {"name"}, &action},
      },
  };
  return top;
}

void checkRanges(const hcl::Diagnostics& diags, size_t size) {
  for (const auto& d : diags) {
    if (!d.subject)
      std::abort();  // only a read failure has no place
    const hcl::Range& r = *d.subject;
    if (r.start.byte > r.end.byte || r.end.byte > size || r.start.line < 1 || r.start.column < 1 ||
        r.end.line < r.start.line)
      std::abort();
  }
}

bool sameProblems(const hcl::Diagnostics& a, const hcl::Diagnostics& b) {
  if (a.size() != b.size())
    return false;
  return a.empty() || hcl::render(a) == hcl::render(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  hcl::ParseResult parsed = hcl::parse(text, "fuzz.hcl");
  if (!parsed.file || !parsed.file->body)
    std::abort();
  checkRanges(parsed.diagnostics, size);
  (void)hcl::render(parsed.diagnostics);

  // Decoding runs on partial bodies too: they must be well-formed even after syntax errors.
  hcl::Diagnostics decoded;
  (void)hcl::decode(*parsed.file->body, schema(), decoded);
  checkRanges(decoded, size);
  (void)hcl::render(decoded);

  // Block by block, as a large configuration is loaded: the parse reports the same problems,
  // and for a file that parsed the decoder reports the same problems as for the whole body.
  hcl::BodyDecoder streaming(schema());
  hcl::ParseResult streamed =
      hcl::parse(text, "fuzz.hcl", [&](hcl::Block&& block) { (void)streaming.block(block); });
  if (!streamed.file || !streamed.file->body ||
      sameProblems(streamed.diagnostics, parsed.diagnostics) == false)
    std::abort();
  hcl::Diagnostics streamedDecoded;
  (void)streaming.finish(*streamed.file->body, streamedDecoded);
  if (!hcl::hasErrors(parsed.diagnostics) && !sameProblems(streamedDecoded, decoded))
    std::abort();

  hcl::ExpressionResult expr = hcl::parseExpression(text, "fuzz.hcl");
  checkRanges(expr.diagnostics, size);
  if (expr.expr)
    (void)expr.expr->startRange();
  return 0;
}
