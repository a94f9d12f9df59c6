// The entry points: a file read whole and parsed, a standalone expression, and the order in
// which their problems are reported.

#include "hcl/parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>
#include <optional>

#include "base/quote.hpp"
#include "hcl/lexer.hpp"
#include "hcl/parser_impl.hpp"

namespace hcl {

Diagnostics Parser::finish() {
  // Lex the rest so that every lexical problem is reported, even after an early stop.
  Lexer& lexer = tokens_.lexer();
  while (lexer.next().type != TokenType::Eof) {
  }
  Diagnostics out = lexer.takeDiagnostics();
  if (out.size() > kMaxLexicalDiagnostics) {
    out.resize(kMaxLexicalDiagnostics);  // in file order, so these are the first
  }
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
  if (source.starts_with(kByteOrderMark)) {
    source.erase(0, kByteOrderMark.size());
  }
  ParseResult result;
  result.file = std::make_unique<File>(std::move(source), std::move(filename));
  Parser parser(result.file->positions, result.file->nodes);
  if (sink) {
    parser.streamTo(sink);
  }
  result.file->body = parser.parseFileBody();
  result.diagnostics = parser.finish();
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

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole content of `path`, or nothing when it cannot be read as a file.
std::optional<std::string> readWhole(const std::string& path, size_t maxBytes) {
  // Non-blocking open so a FIFO without a writer cannot hang us; reads block again below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::nullopt;
  }
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
      return std::nullopt;
    }
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (static_cast<size_t>(n) > maxBytes - data.size()) {
      return std::nullopt;  // an endless device or a file that grew past the limit
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

ParseResult parseFile(const std::string& path) {
  return parseFile(path, kMaxFileSize);
}

ParseResult parseFile(const std::string& path, size_t maxBytes) {
  return parseFile(path, maxBytes, nullptr);
}

ParseResult parseFile(const std::string& path, size_t maxBytes, const BlockSink& sink) {
  std::optional<std::string> data;
  try {
    data = readWhole(path, maxBytes);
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
