// SPDX-License-Identifier: Apache-2.0
// The entry points: a file read whole and parsed, a standalone expression, and the order in
// which their problems are reported.

#include "hcl/parser.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <optional>

#include "base/file.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "hcl/lexer.hpp"
#include "hcl/parser_impl.hpp"

namespace hcl {

Diagnostics Parser::finish() {
  // Lex the rest so that every lexical problem is reported, even after an early stop.
  Lexer& lexer = tokens_.lexer();
  while (lexer.next().type != TokenType::Eof) {
  }
  Diagnostics out = lexer.takeDiagnostics();
  if (out.size() > kMaxLexicalDiagnostics)
    out.resize(kMaxLexicalDiagnostics);  // in file order, so these are the first
  out.insert(out.end(), std::make_move_iterator(syntax_.begin()),
             std::make_move_iterator(syntax_.end()));
  return out;
}

File::File(std::string text, std::string name)
    : filename(std::make_shared<const std::string>(std::move(name))),
      source(std::move(text)),
      positions(filename, source) {}

ParseResult parse(std::string source, std::string filename) {
  return parse(std::move(source), std::move(filename), nullptr);
}

ParseResult parse(std::string source, std::string filename, const BlockSink& sink) {
  // Editors on Windows may start a UTF-8 file with a byte order mark; it is not part of the text.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (source.starts_with(kByteOrderMark))
    source.erase(0, kByteOrderMark.size());
  // A file saved in UTF-16 would give a problem for nearly each of its bytes: it is said once,
  // and the file parsed as empty.
  std::optional<std::string_view> wide = base::wideEncoding(source);
  if (wide)
    source.clear();
  ParseResult result;
  result.file = std::make_unique<File>(std::move(source), std::move(filename));
  Parser parser(result.file->positions, result.file->nodes);
  if (sink)
    parser.streamTo(sink);
  result.file->body = parser.parseFileBody();
  result.diagnostics = parser.finish();
  if (wide) {
    Diagnostic d;
    d.summary = "Invalid character encoding";
    d.detail = "The file is encoded in " + std::string(*wide) + "; save it as UTF-8.";
    d.subject = Range{result.file->filename, Pos{}, Pos{}};
    result.diagnostics.push_back(std::move(d));
  }
  return result;
}

ExpressionResult parseExpression(std::string source, std::string filename) {
  ExpressionResult result;
  result.file = std::make_unique<File>(std::move(source), std::move(filename));
  Parser parser(result.file->positions, result.file->nodes);
  result.expr = parser.parseStandaloneExpression();
  result.diagnostics = parser.finish();
  return result;
}

ParseResult parseFile(const std::string& path) {
  return parseFile(path, kMaxFileSize);
}

ParseResult parseFile(const std::string& path, size_t maxBytes) {
  return parseFile(path, maxBytes, nullptr);
}

ParseResult parseFile(const std::string& path, size_t maxBytes, const BlockSink& sink) {
  std::optional<std::string> data;
  try {
    if (auto read = base::readFile(path, maxBytes, base::FileKinds::AnyReadable))
      data = std::move(*read);
  } catch (const std::bad_alloc&) {
    // A file too large for memory is one that cannot be read.
  }
  if (!data) {
    ParseResult result;
    Diagnostic d;
    d.summary = "Failed to read file";
    d.detail = "The configuration file " + base::quote(path) + " could not be read.";
    result.diagnostics.push_back(std::move(d));
    return result;
  }
  return parse(std::move(*data), path, sink);
}

}  // namespace hcl
