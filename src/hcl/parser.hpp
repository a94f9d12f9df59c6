// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "hcl/ast.hpp"
#include "hcl/diagnostic.hpp"
#include "hcl/source.hpp"

namespace hcl {

/// One parsed file: its text, the positions table over it and its body. Neither copied nor
/// moved, because every node of the body points at `positions` and into `source`.
struct File {
  File(std::string text, std::string name);
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::shared_ptr<const std::string> filename;
  std::string source;
  Source positions;
  Arena nodes;                 // expressions not kept in a block's own arena
  std::unique_ptr<Body> body;  // never null after parse(), possibly partial after errors
};

/// A parsed file and every lexical and syntax problem, lexical ones first.
struct ParseResult {
  std::unique_ptr<File> file;  // non-null whenever the bytes were read
  Diagnostics diagnostics;
};

/// Deepest nesting of brackets, braces, parentheses and templates that parse() accepts.
inline constexpr int kMaxNestingDepth = 500;

/// Parses `source` as one body; `filename` labels every range. A UTF-8 byte order mark at the
/// start is dropped from the text; a text in UTF-16 is one "Invalid character encoding" that
/// names the encoding, and an empty body.
ParseResult parse(std::string source, std::string filename);

/// Receives a finished top-level block that the parser does not keep.
using BlockSink = std::function<void(Block&&)>;

/// parse() that hands each top-level block to `sink` (when set) as soon as it is complete,
/// instead of keeping it in the body, for as long as no problem of any kind has been found;
/// from the first problem on, blocks stay in the body. The blocks handed over come before those
/// kept, in file order. Lets a caller consume a large file without holding its whole tree. A
/// block handed over owns the arena of its expressions; it stays valid as long as the File does
/// when the sink moves it away, and is dropped once the sink returns otherwise.
ParseResult parse(std::string source, std::string filename, const BlockSink& sink);

/// A standalone expression, parsed with the file that its nodes point into.
struct ExpressionResult {
  std::unique_ptr<File> file;
  ExprPtr expr;  // null only when nothing could be parsed
  Diagnostics diagnostics;
};

/// Parses `source` as one expression (newlines allowed around it); for tools and tests.
ExpressionResult parseExpression(std::string source, std::string filename);

/// Largest file that parseFile() reads; anything longer (say /dev/zero) is a read failure.
inline constexpr size_t kMaxFileSize = size_t{1} << 30;

/// Reads the whole file and parses it. A read failure (directory, no permission, vanished,
/// more than kMaxFileSize bytes, anything) yields one error diagnostic without subject:
/// "Failed to read file".
ParseResult parseFile(const std::string& path);

/// parseFile() with a size limit of `maxBytes` instead of kMaxFileSize.
ParseResult parseFile(const std::string& path, size_t maxBytes);

/// parseFile() that hands top-level blocks to `sink` as parse() with a sink does.
ParseResult parseFile(const std::string& path, size_t maxBytes, const BlockSink& sink);

}  // namespace hcl
