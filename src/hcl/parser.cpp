#include "hcl/parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <unordered_map>

#include "base/heap.hpp"
#include "base/quote.hpp"
#include "hcl/lexer.hpp"

namespace hcl {

namespace {

constexpr std::string_view kDetailEquals =
    "An argument or block definition is required here. To set an argument, use the equals sign "
    "\"=\" to introduce the argument value.";
constexpr std::string_view kDetailItem = "An argument or block definition is required here.";
constexpr std::string_view kDetailBlockSameLine =
    "A block definition must have block content delimited by \"{\" and \"}\", starting on the "
    "same line as the block header.";
constexpr std::string_view kDetailBlockEquals =
    "The equals sign \"=\" indicates an argument definition, and must not be used when defining "
    "a block.";
constexpr std::string_view kDetailBlockLabel =
    "Either a quoted string block label or an opening brace (\"{\") is expected here.";
constexpr std::string_view kDetailArgNewline = "An argument definition must end with a newline.";

// Binding strength of a binary operator token, 0 when the token is none.
int binaryLevel(TokenType t) {
  switch (t) {
    case TokenType::Or:
      return 1;
    case TokenType::And:
      return 2;
    case TokenType::EqualOp:
    case TokenType::NotEqual:
      return 3;
    case TokenType::LessThan:
    case TokenType::LessThanEq:
    case TokenType::GreaterThan:
    case TokenType::GreaterThanEq:
      return 4;
    case TokenType::Plus:
    case TokenType::Minus:
      return 5;
    case TokenType::Star:
    case TokenType::Slash:
    case TokenType::Percent:
      return 6;
    default:
      return 0;
  }
}

BinaryOp binaryOp(TokenType t) {
  switch (t) {
    case TokenType::Or:
      return BinaryOp::Or;
    case TokenType::And:
      return BinaryOp::And;
    case TokenType::EqualOp:
      return BinaryOp::Equal;
    case TokenType::NotEqual:
      return BinaryOp::NotEqual;
    case TokenType::LessThan:
      return BinaryOp::Less;
    case TokenType::LessThanEq:
      return BinaryOp::LessOrEqual;
    case TokenType::GreaterThan:
      return BinaryOp::Greater;
    case TokenType::GreaterThanEq:
      return BinaryOp::GreaterOrEqual;
    case TokenType::Plus:
      return BinaryOp::Add;
    case TokenType::Minus:
      return BinaryOp::Subtract;
    case TokenType::Star:
      return BinaryOp::Multiply;
    case TokenType::Slash:
      return BinaryOp::Divide;
    default:
      return BinaryOp::Modulo;
  }
}

TokenType openerOf(TokenType closer) {
  switch (closer) {
    case TokenType::CBrace:
      return TokenType::OBrace;
    case TokenType::CBrack:
      return TokenType::OBrack;
    case TokenType::CParen:
      return TokenType::OParen;
    case TokenType::CQuote:
      return TokenType::OQuote;
    case TokenType::CHeredoc:
      return TokenType::OHeredoc;
    default:
      return TokenType::TemplateInterp;
  }
}

bool isOpener(TokenType t) {
  switch (t) {
    case TokenType::OBrace:
    case TokenType::OBrack:
    case TokenType::OParen:
    case TokenType::OQuote:
    case TokenType::OHeredoc:
    case TokenType::TemplateInterp:
    case TokenType::TemplateControl:
      return true;
    default:
      return false;
  }
}

bool isCloser(TokenType t) {
  switch (t) {
    case TokenType::CBrace:
    case TokenType::CBrack:
    case TokenType::CParen:
    case TokenType::CQuote:
    case TokenType::CHeredoc:
    case TokenType::TemplateSeqEnd:
      return true;
    default:
      return false;
  }
}

enum class Keyword { None, True, False, Null };

// Which literal keyword `name` is. Fixed-size comparisons, which compile to a load and a compare:
// every name of a body goes through here.
Keyword literalKeyword(std::string_view name) {
  if (name.size() == 4) {
    if (std::memcmp(name.data(), "true", 4) == 0) {
      return Keyword::True;
    }
    if (std::memcmp(name.data(), "null", 4) == 0) {
      return Keyword::Null;
    }
  } else if (name.size() == 5 && std::memcmp(name.data(), "false", 5) == 0) {
    return Keyword::False;
  }
  return Keyword::None;
}

// Length of the white-space code point ending just before `end`, or 0.
size_t spaceBefore(std::string_view s, size_t end);
// Length of the white-space code point starting at `pos`, or 0.
size_t spaceAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) {
    return 0;
  }
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  }
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + pos,
                                        static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) {
    return 0;
  }
  utf8proc_category_t cat = utf8proc_category(cp);
  bool space = cp == 0x85 || cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
               cat == UTF8PROC_CATEGORY_ZP;
  return space ? static_cast<size_t>(n) : 0;
}

size_t spaceBefore(std::string_view s, size_t end) {
  // A code point is at most four bytes; find the one that ends exactly at `end`.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    size_t start = end - len;
    if (len > 1 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      continue;
    }
    size_t n = spaceAt(s, start);
    return n == len ? n : 0;
  }
  return 0;
}

struct Indent {
  size_t chars = 0;
  size_t bytes = 0;
};

// The leading white space of a heredoc line (not its line end), up to `limit` characters.
Indent indentOf(std::string_view s, size_t limit = std::string::npos) {
  Indent in;
  while (in.chars < limit && in.bytes < s.size() && s[in.bytes] != '\n' && s[in.bytes] != '\r') {
    size_t n = spaceAt(s, in.bytes);
    if (n == 0) {
      break;
    }
    in.bytes += n;
    ++in.chars;
  }
  return in;
}

void trimLeft(std::string_view& s) {
  size_t p = 0;
  while (size_t n = spaceAt(s, p)) {
    p += n;
  }
  s.remove_prefix(p);
}

void trimRight(std::string_view& s) {
  size_t end = s.size();
  while (size_t n = spaceBefore(s, end)) {
    end -= n;
  }
  s.remove_suffix(s.size() - end);
}

// Drops what was pushed onto a scratch stack after it was made, on every way out of a scope:
// nested constructs share the stacks, each above the one that encloses it.
template <class Stack>
class StackMark {
 public:
  explicit StackMark(Stack& stack) : stack_(stack), begin_(stack.size()) {}
  ~StackMark() { stack_.resize(begin_); }
  StackMark(const StackMark&) = delete;
  StackMark& operator=(const StackMark&) = delete;
  size_t begin() const { return begin_; }

 private:
  Stack& stack_;
  size_t begin_;
};

// Finds an earlier attribute of one body by name: a scan while the body is small, a hash map
// once it is large, so that huge bodies stay linear without costing small ones an allocation.
class AttributeIndex {
 public:
  AttributeIndex(const Body& body, std::string_view text) : body_(body), text_(text) {}

  const Attribute* find(std::string_view name) {
    const auto& attrs = body_.attributes;
    if (attrs.size() < kScanLimit) {
      for (const auto& a : attrs) {
        if (a.name == name) {
          return &a;
        }
      }
      return nullptr;
    }
    for (; indexed_ < attrs.size(); ++indexed_) {
      // Keys point into the source text, which outlives the index.
      Span n = attrs[indexed_].nameSpan;
      map_.emplace(text_.substr(n.begin, n.end - n.begin), indexed_);
    }
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &attrs[it->second];
  }

 private:
  static constexpr size_t kScanLimit = 16;
  const Body& body_;
  std::string_view text_;
  std::unordered_map<std::string_view, size_t> map_;
  size_t indexed_ = 0;
};

class Parser {
 public:
  // Nodes go to `nodes` unless a top-level block gets an arena of its own.
  Parser(const Source& source, Arena& nodes)
      : src_(source),
        text_(source.text()),
        lexer_(source),
        arena_(&nodes),
        ring_(2 * kLexAhead),
        mask_(ring_.size() - 1) {}
  // Top-level blocks go to `sink` while the file is clean. The encoding is checked up front then,
  // so that no block with bad UTF-8 in it is handed over.
  void streamTo(const BlockSink& sink) {
    sink_ = &sink;
    utf8_ = checkUtf8(src_);
  }

  std::unique_ptr<Body> parseFileBody();
  ExprPtr parseStandaloneExpression();
  // Lexical diagnostics (sorted by place) followed by syntax diagnostics.
  Diagnostics finish();

 private:
  // ---- tokens ----
  // Lookahead lives in a ring of a power-of-two size that grows only when a long run of skipped
  // line ends needs it: reading the next token is an index and a mask.
  // The lexer depends on nothing the parser does, so it runs a few tokens ahead in batches.
  [[gnu::always_inline]] Token& raw(size_t i) {
    if (i >= count_) [[unlikely]] {
      fill(i);
    }
    return ring_[(head_ + i) & mask_];
  }
  // Lexes until more than `i` tokens are buffered, and a few more unless the input ended; kept
  // out of line so that raw() stays small.
  [[gnu::noinline]] void fill(size_t i) {
    size_t want = std::max(i + 1, kLexAhead);
    while (count_ < want) {
      if (count_ > mask_) {  // full: mask_ is the ring's size less one
        grow();
      }
      // Lexed straight into its slot, without a temporary to copy.
      Token& t = *new (&ring_[(head_ + count_) & mask_]) Token(lexer_.next());
      ++count_;
      if (t.type == TokenType::Eof && count_ > i) {
        break;
      }
    }
  }
  static constexpr size_t kLexAhead = 16;
  void grow() {
    std::vector<Token> bigger(ring_.size() * 2);
    for (size_t k = 0; k < count_; ++k) {
      bigger[k] = ring_[(head_ + k) & mask_];
    }
    ring_ = std::move(bigger);
    head_ = 0;
    mask_ = ring_.size() - 1;
  }
  [[gnu::always_inline]] void popFront() {
    head_ = (head_ + 1) & mask_;
    --count_;
  }
  bool newlinesMatter() const { return !skipNewlines_; }
  // The k-th token ahead, skipping line ends where they do not matter.
  [[gnu::noinline]] Token peekAt(size_t k) {
    if (!skipNewlines_) {
      return raw(k);
    }
    for (size_t i = 0;; ++i) {
      Token& t = raw(i);
      if (t.type == TokenType::Newline) {
        continue;
      }
      if (k == 0) {
        return t;
      }
      --k;
    }
  }
  [[gnu::always_inline]] Token peek() {
    const Token& t = raw(0);
    if (t.type != TokenType::Newline || !skipNewlines_) [[likely]] {
      return t;
    }
    return peekAt(0);
  }
  [[gnu::always_inline]] Token next() {
    bool skip = !newlinesMatter();
    while (true) {
      Token t = raw(0);
      if (t.type != TokenType::Eof) {
        popFront();
      }
      if (skip && t.type == TokenType::Newline) {
        continue;
      }
      lastEnd_ = t.end;
      return t;
    }
  }
  [[gnu::always_inline]] Token peekRaw() { return raw(0); }
  [[gnu::always_inline]] Token nextRaw() {
    Token t = raw(0);
    if (t.type != TokenType::Eof) {
      popFront();
    }
    lastEnd_ = t.end;
    return t;
  }
  std::string_view textOf(const Token& t) const { return t.text(text_); }
  bool isKeyword(const Token& t, std::string_view word) const {
    return t.type == TokenType::Ident && textOf(t) == word;
  }

  struct NewlineScope {
    NewlineScope(Parser& p, bool matter) : p_(p), before_(p.skipNewlines_) {
      p_.skipNewlines_ = !matter;
    }
    ~NewlineScope() { p_.skipNewlines_ = before_; }
    NewlineScope(const NewlineScope&) = delete;
    NewlineScope& operator=(const NewlineScope&) = delete;
    Parser& p_;
    bool before_;
  };

  // Counts one level of nesting for as long as it lives; false once the limit is passed.
  struct DepthGuard {
    DepthGuard(Parser& p, Span at) : p_(p) {
      ++p_.depth_;
      ok = p_.depth_ <= kMaxNestingDepth && !p_.aborted_;
      if (!ok) {
        p_.tooDeep(at);
      }
    }
    ~DepthGuard() { --p_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    Parser& p_;
    bool ok = true;
  };

  // ---- diagnostics ----
  void error(Span subject, std::string_view summary, std::string detail) {
    if (recovery_) {
      return;
    }
    recovery_ = true;
    add(subject, summary, std::move(detail));
  }
  void add(Span subject, std::string_view summary, std::string detail) {
    Diagnostic d;
    d.summary = std::string(summary);
    d.detail = std::move(detail);
    d.subject = src_.range(subject);
    syntax_.push_back(std::move(d));
  }
  void tooDeep(Span at) {
    if (!aborted_) {
      error(at, "Nesting too deep",
            "Brackets, braces, blocks and templates may be nested at most " +
                std::to_string(kMaxNestingDepth) + " levels deep.");
    }
    aborted_ = true;
  }

  // Reports a construct left open at the end of the input; true when `t` is that end.
  bool unclosedAtEof(const Token& t, const Token& open, std::string_view what,
                     std::string_view closer) {
    if (t.type != TokenType::Eof) {
      return false;
    }
    error(open.span(), "Unclosed " + std::string(what),
          "There is no " + std::string(closer) + " for this " + std::string(what) +
              " before the end of the file.");
    return true;
  }

  // No problem of any kind found in the input before byte `upTo`. (The lexer may have run
  // ahead; its problems come in file order.)
  bool clean(size_t upTo) const {
    const Diagnostics& lexical = lexer_.diagnostics();
    return syntax_.empty() && (lexical.empty() || lexical.front().subject->start.byte >= upTo) &&
           (!utf8_ || utf8_->empty());
  }

  // ---- recovery ----
  void recoverTo(TokenType closer);
  void recoverAfterBodyItem();

  // ---- structure ----
  void parseBodyItems(Body& body, bool inBlock);
  void parseBodyItem(Body& body, AttributeIndex& seen);
  void parseAttribute(const Token& ident, Body& body, AttributeIndex& seen, bool singleLine);
  void parseBlock(const Token& ident, Body& body);
  // Keeps the memory of a block the sink let go of for the next one.
  void recycle(Block& block);
  bool parseQuotedLabel(Label& label);

  // ---- expressions ----
  template <class T>
  NodePtr<T> node(Span span) {
    T* n = arena_->make<T>();
    n->span = span;
    n->source = &src_;
    return NodePtr<T>(n);
  }
  // The items from `begin` to the top of `stack`, copied into the arena.
  template <class T>
  std::span<T> take(std::vector<T>& stack, size_t begin) {
    return arena_->copy(std::span<const T>(stack.data() + begin, stack.size() - begin));
  }
  // Quoted-template literal text with its escapes resolved: the source text itself unless
  // something had to be rewritten.
  std::string_view quotedText(const Token& t) {
    return t.rewritten ? arena_->copy(unescapeQuoted(textOf(t))) : textOf(t);
  }
  std::string_view heredocText(const Token& t) {
    return t.rewritten ? arena_->copy(unescapeHeredoc(textOf(t))) : textOf(t);
  }
  ExprPtr parseExpression();
  ExprPtr parseBinary(int minLevel);
  ExprPtr parseUnary();
  ExprPtr parseTerm();
  ExprPtr parsePostfix(ExprPtr term);
  ExprPtr parseSplat(ExprPtr source, Span marker, bool full);
  ExprPtr parseFunctionCall(const Token& name);
  // How a comma-separated list of expressions names itself and its closer in messages.
  struct ListWords {
    const char* what;    // "tuple"
    const char* closer;  // "closing bracket"
    const char* separatorSummary;
    const char* separatorDetail;
  };
  bool parseExpressionList(const Token& open, TokenType close, const ListWords& words,
                           bool* expanded);
  ExprPtr parseParens();
  ExprPtr parseTuple();
  ExprPtr parseObject();
  ExprPtr parseFor(const Token& open, bool object);
  ExprPtr parseQuotedTemplate();
  ExprPtr plainQuotedString(const Token& open);
  ExprPtr parseHeredoc();

  struct TemplateItem {
    enum Kind { Lit, Interp, If, Else, EndIf, For, EndFor };
    Kind kind = Lit;
    Span span;
    std::string_view text;     // Lit
    ExprPtr expr;              // Interp, If condition, For collection
    bool stripBefore = false;  // `~` right after the opening `${` or `%{`
    bool stripAfter = false;   // `~` right before the closing `}`
    bool lineStart = false;    // heredoc: the item starts a line
    std::string_view keyVar;
    Span keyVarSpan;
    std::string_view valueVar;
    Span valueVarSpan;
  };

  // One template being assembled: the top-level one, or the body of an open directive.
  struct TemplateFrame {
    NodePtr<Template> tmpl;
    TemplateItem* opener = nullptr;  // the directive's item; null for the top level
    size_t partsBegin = 0;           // where this template's parts start on exprStack_
    NodePtr<Template> thenPart;      // an if's first branch once its else is seen
    NodePtr<Literal> openText;       // the last part when it is template text
    bool textJoined = false;         // openText's text is being gathered in joined_
  };
  bool parseTemplateSequence(const Token& start);
  ExprPtr assembleTemplate(size_t begin, Span whole, bool heredoc);
  void appendText(TemplateFrame& frame, const TemplateItem& item);
  void closeText(TemplateFrame& frame);

  const Source& src_;
  std::string_view text_;
  Lexer lexer_;
  Arena* arena_;
  // A sunk block's arena, body and label list, emptied and kept for the next block so that
  // their memory is reused rather than allocated again.
  std::unique_ptr<Arena> spareArena_;
  std::unique_ptr<Body> spareBody_;
  std::vector<Label> spareLabels_;
  // Scratch stacks shared by nested constructs; see StackMark.
  std::vector<ExprPtr> exprStack_;
  std::vector<ObjectItem> objectItems_;
  std::vector<TemplateItem> templateItems_;
  std::vector<TemplateFrame> templateFrames_;
  std::string joined_;  // heredoc lines of one literal run that are not adjacent in memory
  std::vector<Token> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t mask_ = 0;
  bool skipNewlines_ = false;  // set by the innermost NewlineScope
  const BlockSink* sink_ = nullptr;
  const Body* fileBody_ = nullptr;
  std::optional<Diagnostics> utf8_;
  size_t lastEnd_ = 0;
  int depth_ = 0;
  bool recovery_ = false;
  bool aborted_ = false;
  Diagnostics syntax_;
};

// Skips to just after the `closer` that matches the current nesting, or to the end of input.
void Parser::recoverTo(TokenType closer) {
  if (aborted_) {
    return;
  }
  recovery_ = true;
  TokenType opener = openerOf(closer);
  int nest = 0;
  while (true) {
    Token t = nextRaw();
    TokenType ty = t.type;
    if (closer == TokenType::TemplateSeqEnd && ty == TokenType::TemplateControl) {
      ty = TokenType::TemplateInterp;
    }
    if (ty == TokenType::Eof) {
      return;
    }
    if (ty == opener) {
      ++nest;
    } else if (ty == closer) {
      if (nest == 0) {
        return;
      }
      --nest;
    }
  }
}

// Skips to the start of the next body item: past the next line end outside any brackets, or to
// the closing brace of the enclosing block (left unread).
void Parser::recoverAfterBodyItem() {
  if (aborted_) {
    return;
  }
  recovery_ = true;
  int nest = 0;
  while (true) {
    Token t = peekRaw();
    if (t.type == TokenType::Eof) {
      return;
    }
    if (nest == 0 && t.type == TokenType::CBrace) {
      return;
    }
    nextRaw();
    if (t.type == TokenType::Newline && nest == 0) {
      return;
    }
    if (isOpener(t.type)) {
      ++nest;
    } else if (isCloser(t.type) && nest > 0) {
      --nest;
    }
  }
}

std::unique_ptr<Body> Parser::parseFileBody() {
  auto body = std::make_unique<Body>();
  body->source = &src_;
  body->span = Span{0, text_.size()};
  NewlineScope nl(*this, true);
  fileBody_ = body.get();
  parseBodyItems(*body, false);
  return body;
}

void Parser::parseBodyItems(Body& body, bool inBlock) {
  AttributeIndex seen(body, text_);
  while (!aborted_) {
    Token t = peekRaw();
    switch (t.type) {
      case TokenType::Newline:
        nextRaw();
        continue;
      case TokenType::Eof:
        return;
      case TokenType::CBrace:
        if (inBlock) {
          return;
        }
        nextRaw();
        error(t.span(), "Argument or block definition required", std::string(kDetailItem));
        continue;
      case TokenType::Ident:
        parseBodyItem(body, seen);
        continue;
      default:
        error(t.span(), "Argument or block definition required", std::string(kDetailItem));
        recoverAfterBodyItem();
        continue;
    }
  }
}

void Parser::parseBodyItem(Body& body, AttributeIndex& seen) {
  Token ident = nextRaw();
  Token t = peekRaw();
  switch (t.type) {
    case TokenType::Equal:
      parseAttribute(ident, body, seen, false);
      return;
    case TokenType::OQuote:
    case TokenType::Ident:
    case TokenType::OBrace:
      parseBlock(ident, body);
      return;
    default:
      error(ident.span(), "Argument or block definition required", std::string(kDetailEquals));
      recoverAfterBodyItem();
  }
}

void Parser::parseAttribute(const Token& ident, Body& body, AttributeIndex& seen, bool singleLine) {
  Token eq = nextRaw();
  std::string_view name = textOf(ident);
  const Attribute* previous = seen.find(name);
  bool redefined = previous != nullptr;
  if (redefined) {
    // Reported even while recovering: it is a problem of the body, not of the token stream.
    const Attribute& first = *previous;
    add(ident.span(), "Attribute redefined",
        "The argument " + base::quote(name) + " was already set at " +
            renderRange(first.nameRange()) + ". Each argument may be set only once.");
  }
  ExprPtr expr = parseExpression();
  if (!expr) {
    if (!singleLine) {
      recoverAfterBodyItem();
    }
    return;
  }
  if (!singleLine) {
    Token end = peekRaw();
    if (end.type == TokenType::Newline) {
      nextRaw();
    } else if (end.type != TokenType::Eof) {
      bool labelLike =
          expr->kind == ExprKind::Variable ||
          (expr->kind == ExprKind::Template && expr->as<Template>().parts.size() == 1 &&
           expr->as<Template>().parts[0]->kind == ExprKind::Literal);
      if (end.type == TokenType::OBrace && labelLike) {
        error(eq.span(), "Invalid block definition", std::string(kDetailBlockEquals));
      } else if (end.type == TokenType::Comma) {
        error(end.span(), "Unexpected comma after argument",
              "Argument definitions must be separated by newlines, not commas. " +
                  std::string(kDetailArgNewline));
      } else {
        error(end.span(), "Missing newline after argument", std::string(kDetailArgNewline));
      }
      recoverAfterBodyItem();
    }
  }
  if (redefined) {
    return;  // the first definition stays in force
  }
  Attribute attr;
  attr.name = std::string(name);
  attr.nameSpan = ident.span();
  attr.equalsSpan = eq.span();
  attr.span = Span{ident.begin, expr->span.end};
  attr.expr = std::move(expr);
  attr.source = &src_;
  body.attributes.push_back(std::move(attr));
}

bool Parser::parseQuotedLabel(Label& label) {
  Token open = nextRaw();
  std::string value;
  while (true) {
    Token t = nextRaw();
    switch (t.type) {
      case TokenType::QuotedLit:
        if (t.rewritten) {
          value += unescapeQuoted(textOf(t));
        } else {
          value += textOf(t);
        }
        continue;
      case TokenType::CQuote:
        label.value = std::move(value);
        label.span = Span{open.begin, t.end};
        return true;
      case TokenType::TemplateInterp:
      case TokenType::TemplateControl:
        error(t.span(), "Invalid block label",
              "A block label is a plain string: it may not contain interpolations or directives. "
              "To write \"${\" or \"%{\" literally, double the first character.");
        recoverTo(TokenType::TemplateSeqEnd);
        recoverTo(TokenType::CQuote);
        return false;
      default:
        error(open.span(), "Unterminated string",
              "There is no closing quote for this string before the end of the line; a quoted "
              "string must end on the line where it starts.");
        return false;
    }
  }
}

void Parser::recycle(Block& block) {
  if (block.body) {
    block.body->attributes.clear();
    block.body->blocks.clear();
    spareBody_ = std::move(block.body);
  }
  block.labels.clear();
  spareLabels_ = std::move(block.labels);
  block.arena->reset();
  spareArena_ = std::move(block.arena);
}

void Parser::parseBlock(const Token& ident, Body& body) {
  Block block;
  block.labels = std::move(spareLabels_);
  spareLabels_.clear();  // moved-from: valid, but nothing says empty
  block.type = std::string(textOf(ident));
  block.typeSpan = ident.span();
  block.source = &src_;
  while (true) {
    Token t = peekRaw();
    if (t.type == TokenType::OBrace) {
      break;
    }
    if (t.type == TokenType::OQuote) {
      Label label;
      if (!parseQuotedLabel(label)) {
        recoverAfterBodyItem();
        return;
      }
      block.labels.push_back(std::move(label));
      continue;
    }
    if (t.type == TokenType::Ident) {
      nextRaw();
      block.labels.push_back(Label{std::string(textOf(t)), t.span()});
      continue;
    }
    if (t.type == TokenType::Equal) {
      error(t.span(), "Invalid block definition", std::string(kDetailBlockEquals));
    } else if (t.type == TokenType::Newline) {
      error(t.span(), "Invalid block definition", std::string(kDetailBlockSameLine));
    } else {
      error(t.span(), "Invalid block definition", std::string(kDetailBlockLabel));
    }
    recoverAfterBodyItem();
    return;
  }
  Token open = nextRaw();
  DepthGuard depth(*this, open.span());
  if (!depth.ok) {
    return;
  }
  // A top-level block that may go to the sink keeps its expressions in an arena of its own, so
  // that it can be handed over whole and its memory reused once the sink is done with it.
  struct ArenaScope {
    ArenaScope(Parser& p) : p_(p), outer_(p.arena_) {}
    ~ArenaScope() { p_.arena_ = outer_; }
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;
    Parser& p_;
    Arena* outer_;
  } arenaScope(*this);
  if (sink_ && &body == fileBody_ && clean(open.end)) {
    block.arena = spareArena_ ? std::move(spareArena_) : std::make_unique<Arena>();
    arena_ = block.arena.get();
  }
  block.openBraceSpan = open.span();
  std::unique_ptr<Body> inner = std::move(spareBody_);
  if (!inner) {
    inner = std::make_unique<Body>();
    inner->attributes.reserve(8);
  }
  inner->source = &src_;
  Token t = peekRaw();
  if (t.type == TokenType::Newline) {
    parseBodyItems(*inner, true);
  } else if (t.type != TokenType::CBrace && t.type != TokenType::Eof) {
    // A one-line block holds at most one argument.
    AttributeIndex seen(*inner, text_);
    if (t.type == TokenType::Ident && raw(1).type == TokenType::Equal) {
      Token name = nextRaw();
      parseAttribute(name, *inner, seen, true);
    } else {
      error(t.span(), "Invalid single-argument block definition",
            "A block written on one line may contain only one argument definition. Put nested "
            "blocks and further arguments on lines of their own.");
      recoverAfterBodyItem();
    }
    Token close = peekRaw();
    if (close.type != TokenType::CBrace && close.type != TokenType::Eof) {
      error(close.span(), "Invalid single-argument block definition",
            "A block written on one line may contain only one argument definition, followed by "
            "the closing brace.");
      recoverAfterBodyItem();
      parseBodyItems(*inner, true);
    }
  }
  if (aborted_) {
    return;
  }
  Token close = peekRaw();
  if (close.type != TokenType::CBrace) {
    error(open.span(), "Unclosed configuration block",
          "There is no closing brace for this block before the end of the file. This may be "
          "caused by incorrect brace nesting elsewhere in this file.");
    inner->span = Span{open.begin, text_.size()};
    block.closeBraceSpan = Span{text_.size(), text_.size()};
    block.body = std::move(inner);
    body.blocks.push_back(std::move(block));
    return;
  }
  nextRaw();
  block.closeBraceSpan = close.span();
  inner->span = Span{open.begin, close.end};
  block.body = std::move(inner);
  if (sink_ && &body == fileBody_ && clean(close.end)) {
    (*sink_)(std::move(block));
    if (block.arena) {
      // The sink did not keep the block: nothing refers to its nodes any more.
      recycle(block);
    }
  } else {
    body.blocks.push_back(std::move(block));
  }
  Token after = peekRaw();
  if (after.type == TokenType::Newline) {
    nextRaw();
  } else if (after.type != TokenType::Eof) {
    error(after.span(), "Missing newline after block definition",
          "A block definition must end with a newline.");
    recoverAfterBodyItem();
  }
}

// ---- expressions ----

ExprPtr Parser::parseExpression() {
  ExprPtr condition = parseBinary(1);
  if (!condition || peek().type != TokenType::Question) {
    return condition;
  }
  Token q = next();
  DepthGuard depth(*this, q.span());
  if (!depth.ok) {
    return nullptr;
  }
  ExprPtr yes = parseExpression();
  if (!yes) {
    return nullptr;
  }
  Token colon = peek();
  if (colon.type != TokenType::Colon) {
    error(colon.span(), "Missing false expression in conditional",
          "A conditional needs a colon (\":\") and a result for when the condition is false.");
    return nullptr;
  }
  next();
  ExprPtr no = parseExpression();
  if (!no) {
    return nullptr;
  }
  auto c = node<Conditional>(Span{condition->span.begin, no->span.end});
  c->condition = std::move(condition);
  c->trueResult = std::move(yes);
  c->falseResult = std::move(no);
  return c;
}

ExprPtr Parser::parseBinary(int minLevel) {
  TokenType first = peek().type;
  ExprPtr lhs = first == TokenType::Minus || first == TokenType::Bang ? parseUnary() : parseTerm();
  if (!lhs) {
    return nullptr;
  }
  // Each operator in a chain deepens the tree by one, so it counts as nesting.
  int chain = 0;
  ExprPtr result;
  while (true) {
    Token op = peek();
    int level = binaryLevel(op.type);
    if (level == 0 || level < minLevel) {
      result = std::move(lhs);
      break;
    }
    next();
    ++chain;
    ++depth_;
    if (depth_ > kMaxNestingDepth) {
      tooDeep(op.span());
    }
    ExprPtr rhs = aborted_ ? nullptr : parseBinary(level + 1);
    if (!rhs) {
      break;
    }
    auto b = node<Binary>(Span{lhs->span.begin, rhs->span.end});
    b->op = binaryOp(op.type);
    b->opSpan = op.span();
    b->lhs = std::move(lhs);
    b->rhs = std::move(rhs);
    lhs = std::move(b);
  }
  depth_ -= chain;
  return result;
}

ExprPtr Parser::parseUnary() {
  Token t = peek();
  if (t.type != TokenType::Minus && t.type != TokenType::Bang) {
    return parseTerm();
  }
  next();
  DepthGuard depth(*this, t.span());
  if (!depth.ok) {
    return nullptr;
  }
  ExprPtr operand = parseUnary();
  if (!operand) {
    return nullptr;
  }
  if (t.type == TokenType::Minus && operand->kind == ExprKind::Literal) {
    auto& lit = static_cast<Literal&>(*operand);
    if (lit.literalKind == LiteralKind::Number && lit.text[0] != '-') {
      // A negative number is one literal, so it reports and converts as written.
      if (t.end == lit.span.begin) {
        lit.text = text_.substr(t.begin, lit.span.end - t.begin);
      } else {
        std::string joined = "-";
        joined += lit.text;
        lit.text = arena_->copy(joined);
      }
      lit.span.begin = t.begin;
      return operand;
    }
  }
  auto u = node<Unary>(Span{t.begin, operand->span.end});
  u->op = t.type == TokenType::Minus ? UnaryOp::Negate : UnaryOp::Not;
  u->opSpan = t.span();
  u->operand = std::move(operand);
  return u;
}

ExprPtr Parser::parseTerm() {
  Token t = peek();
  ExprPtr term;
  switch (t.type) {
    case TokenType::NumberLit: {
      next();
      auto lit = node<Literal>(t.span());
      lit->literalKind = LiteralKind::Number;
      lit->text = textOf(t);
      term = std::move(lit);
      break;
    }
    case TokenType::Ident: {
      next();
      if (peek().type == TokenType::OParen) {
        term = parseFunctionCall(t);
        break;
      }
      std::string_view name = textOf(t);
      Keyword word = literalKeyword(name);
      if (word == Keyword::True || word == Keyword::False) {
        auto lit = node<Literal>(t.span());
        lit->literalKind = LiteralKind::Bool;
        lit->boolValue = word == Keyword::True;
        term = std::move(lit);
      } else if (word == Keyword::Null) {
        term = node<Literal>(t.span());
      } else {
        auto v = node<Variable>(t.span());
        v->name = name;
        term = std::move(v);
      }
      break;
    }
    case TokenType::OParen:
      term = parseParens();
      break;
    case TokenType::OBrack:
      term = parseTuple();
      break;
    case TokenType::OBrace:
      term = parseObject();
      break;
    case TokenType::OQuote:
      term = parseQuotedTemplate();
      break;
    case TokenType::OHeredoc:
      term = parseHeredoc();
      break;
    default:
      error(t.span(), "Invalid expression",
            "An expression is expected here, but there is " +
                (t.type == TokenType::Eof ? std::string("the end of the file")
                                          : "a " + std::string(tokenTypeName(t.type))) +
                ".");
      return nullptr;
  }
  if (!term) {
    return nullptr;
  }
  TokenType after = peek().type;
  if (after != TokenType::Dot && after != TokenType::OBrack) {
    return term;  // most terms have no attribute access or index after them
  }
  return parsePostfix(std::move(term));
}

ExprPtr Parser::parsePostfix(ExprPtr term) {
  int chain = 0;
  ExprPtr result;
  while (true) {
    Token t = peek();
    bool step = false;
    if (t.type == TokenType::Dot) {
      step = true;
    } else if (t.type == TokenType::OBrack) {
      step = true;
    }
    if (!step) {
      result = std::move(term);
      break;
    }
    ++chain;
    ++depth_;
    if (depth_ > kMaxNestingDepth) {
      tooDeep(t.span());
      break;
    }
    if (t.type == TokenType::Dot) {
      Token n1 = peekAt(1);
      if (n1.type == TokenType::Ident) {
        next();
        next();
        auto g = node<GetAttr>(Span{term->span.begin, n1.end});
        g->name = textOf(n1);
        g->nameSpan = n1.span();
        g->object = std::move(term);
        term = std::move(g);
        continue;
      }
      if (n1.type == TokenType::NumberLit) {
        next();
        next();
        std::string_view digits = textOf(n1);
        if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
          error(n1.span(), "Invalid legacy index syntax",
                "An index written after a dot takes a whole number only; write chained indexes "
                "with brackets, as in [0][1].");
          break;
        }
        auto key = node<Literal>(n1.span());
        key->literalKind = LiteralKind::Number;
        key->text = digits;
        auto ix = node<Index>(Span{term->span.begin, n1.end});
        ix->bracketSpan = Span{t.begin, n1.end};
        ix->legacy = true;
        ix->collection = std::move(term);
        ix->key = std::move(key);
        term = std::move(ix);
        continue;
      }
      if (n1.type == TokenType::Star) {
        next();
        next();
        term = parseSplat(std::move(term), Span{t.begin, n1.end}, false);
        if (!term) {
          break;
        }
        continue;
      }
      next();
      error(n1.span(), "Invalid attribute name", "An attribute name is expected after the dot.");
      break;
    }
    // An opening bracket: a full splat or an index.
    if (peekAt(1).type == TokenType::Star && peekAt(2).type == TokenType::CBrack) {
      next();
      next();
      Token close = next();
      term = parseSplat(std::move(term), Span{t.begin, close.end}, true);
      if (!term) {
        break;
      }
      continue;
    }
    next();
    ExprPtr key;
    {
      NewlineScope nl(*this, false);
      key = parseExpression();
      if (!key) {
        recoverTo(TokenType::CBrack);
        break;
      }
      Token close = peek();
      if (close.type != TokenType::CBrack) {
        error(close.span(), "Missing close bracket on index",
              "The index operator must end with a closing bracket (\"]\").");
        recoverTo(TokenType::CBrack);
        break;
      }
      next();
    }
    auto ix = node<Index>(Span{term->span.begin, lastEnd_});
    ix->bracketSpan = Span{t.begin, lastEnd_};
    ix->collection = std::move(term);
    ix->key = std::move(key);
    term = std::move(ix);
  }
  depth_ -= chain;
  return result;
}

ExprPtr Parser::parseSplat(ExprPtr source, Span marker, bool full) {
  ExprPtr each = node<SplatItem>(marker);
  while (true) {
    Token t = peek();
    if (t.type == TokenType::Dot) {
      Token n1 = peekAt(1);
      if (n1.type == TokenType::Ident) {
        next();
        next();
        auto g = node<GetAttr>(Span{marker.begin, n1.end});
        g->name = textOf(n1);
        g->nameSpan = n1.span();
        g->object = std::move(each);
        each = std::move(g);
        continue;
      }
      if (n1.type == TokenType::NumberLit &&
          textOf(n1).find_first_not_of("0123456789") == std::string_view::npos) {
        next();
        next();
        auto key = node<Literal>(n1.span());
        key->literalKind = LiteralKind::Number;
        key->text = textOf(n1);
        auto ix = node<Index>(Span{marker.begin, n1.end});
        ix->bracketSpan = Span{t.begin, n1.end};
        ix->legacy = true;
        ix->collection = std::move(each);
        ix->key = std::move(key);
        each = std::move(ix);
        continue;
      }
      break;  // another splat or an error: left to the caller
    }
    if (full && t.type == TokenType::OBrack && peekAt(1).type != TokenType::Star) {
      next();
      NewlineScope nl(*this, false);
      ExprPtr key = parseExpression();
      if (!key) {
        recoverTo(TokenType::CBrack);
        return nullptr;
      }
      Token close = peek();
      if (close.type != TokenType::CBrack) {
        error(close.span(), "Missing close bracket on index",
              "The index operator must end with a closing bracket (\"]\").");
        recoverTo(TokenType::CBrack);
        return nullptr;
      }
      next();
      auto ix = node<Index>(Span{marker.begin, close.end});
      ix->bracketSpan = Span{t.begin, close.end};
      ix->collection = std::move(each);
      ix->key = std::move(key);
      each = std::move(ix);
      continue;
    }
    break;
  }
  auto s = node<Splat>(Span{source->span.begin, std::max(marker.end, each->span.end)});
  s->markerSpan = marker;
  s->full = full;
  s->collection = std::move(source);
  s->each = std::move(each);
  return s;
}

ExprPtr Parser::parseFunctionCall(const Token& name) {
  static constexpr ListWords kArguments{
      "function call", "closing parenthesis", "Missing argument separator",
      "A comma (\",\") must separate the arguments of a function call, and a closing "
      "parenthesis (\")\") must end them."};
  Token open = next();
  DepthGuard depth(*this, open.span());
  if (!depth.ok) {
    return nullptr;
  }
  NewlineScope nl(*this, false);
  auto call = node<FunctionCall>(name.span());
  call->name = textOf(name);
  call->nameSpan = name.span();
  call->openParenSpan = open.span();
  StackMark args(exprStack_);
  if (!parseExpressionList(open, TokenType::CParen, kArguments, &call->expandFinal)) {
    return nullptr;
  }
  Token close = next();
  call->args = take(exprStack_, args.begin());
  call->closeParenSpan = close.span();
  call->span = Span{name.begin, close.end};
  return call;
}

// Parses expressions separated by commas onto the expression stack, up to `close`, which it
// leaves for the caller. With `expanded`, "..." may follow the last expression and sets it.
// False once an error has been reported (recovered to `close`).
bool Parser::parseExpressionList(const Token& open, TokenType close, const ListWords& words,
                                 bool* expanded) {
  while (true) {
    Token t = peek();
    if (t.type == close) {
      return true;
    }
    if (unclosedAtEof(t, open, words.what, words.closer)) {
      return false;
    }
    ExprPtr item = parseExpression();
    if (!item) {
      recoverTo(close);
      return false;
    }
    exprStack_.push_back(item);
    t = peek();
    if (expanded && t.type == TokenType::Ellipsis) {
      next();
      *expanded = true;
      t = peek();
      if (t.type != close) {
        error(t.span(), "Missing closing parenthesis",
              "An expanded argument (\"...\") must be the last argument of the call.");
        recoverTo(close);
        return false;
      }
      return true;
    }
    if (t.type == TokenType::Comma) {
      next();
      continue;
    }
    if (t.type == close) {
      return true;
    }
    if (unclosedAtEof(t, open, words.what, words.closer)) {
      return false;
    }
    error(t.span(), words.separatorSummary, words.separatorDetail);
    recoverTo(close);
    return false;
  }
}

ExprPtr Parser::parseParens() {
  Token open = next();
  DepthGuard depth(*this, open.span());
  if (!depth.ok) {
    return nullptr;
  }
  NewlineScope nl(*this, false);
  ExprPtr inner = parseExpression();
  if (!inner) {
    recoverTo(TokenType::CParen);
    return nullptr;
  }
  Token close = peek();
  if (unclosedAtEof(close, open, "parenthesis", "closing parenthesis")) {
    return nullptr;
  }
  if (close.type != TokenType::CParen) {
    error(close.span(), "Unbalanced parentheses",
          "A closing parenthesis (\")\") must end the expression in parentheses.");
    recoverTo(TokenType::CParen);
    return nullptr;
  }
  next();
  auto p = node<Parens>(Span{open.begin, close.end});
  p->inner = std::move(inner);
  return p;
}

ExprPtr Parser::parseTuple() {
  static constexpr ListWords kItems{
      "tuple", "closing bracket", "Missing item separator",
      "A comma (\",\") must separate the items of a tuple, and a closing bracket (\"]\") "
      "must end them."};
  Token open = next();
  DepthGuard depth(*this, open.span());
  if (!depth.ok) {
    return nullptr;
  }
  NewlineScope nl(*this, false);
  if (isKeyword(peek(), "for")) {
    return parseFor(open, false);
  }
  auto tuple = node<Tuple>(open.span());
  tuple->openSpan = open.span();
  StackMark items(exprStack_);
  if (!parseExpressionList(open, TokenType::CBrack, kItems, nullptr)) {
    return nullptr;
  }
  Token close = next();
  tuple->items = take(exprStack_, items.begin());
  tuple->span = Span{open.begin, close.end};
  return tuple;
}

ExprPtr Parser::parseObject() {
  Token open = next();
  DepthGuard depth(*this, open.span());
  if (!depth.ok) {
    return nullptr;
  }
  {
    NewlineScope nl(*this, false);
    if (isKeyword(peek(), "for")) {
      return parseFor(open, true);
    }
  }
  // Items are separated by commas or line ends, so line ends matter here.
  NewlineScope nl(*this, true);
  auto object = node<Object>(open.span());
  object->openSpan = open.span();
  StackMark items(objectItems_);
  while (true) {
    while (peek().type == TokenType::Newline) {
      next();
    }
    Token t = peek();
    if (t.type == TokenType::CBrace) {
      break;
    }
    if (unclosedAtEof(t, open, "object", "closing brace")) {
      return nullptr;
    }
    ExprPtr key;
    TokenType after = peekAt(1).type;
    if (t.type == TokenType::Ident && (after == TokenType::Equal || after == TokenType::Colon)) {
      // A bare name is the key's text, not a variable.
      next();
      auto lit = node<Literal>(t.span());
      std::string_view name = textOf(t);
      Keyword word = literalKeyword(name);
      if (word == Keyword::True || word == Keyword::False) {
        lit->literalKind = LiteralKind::Bool;
        lit->boolValue = word == Keyword::True;
      } else if (word != Keyword::Null) {
        lit->literalKind = LiteralKind::String;
        lit->text = name;
      }
      key = std::move(lit);
    } else {
      key = parseExpression();
      if (!key) {
        recoverTo(TokenType::CBrace);
        return nullptr;
      }
    }
    Token sep = peek();
    if (sep.type != TokenType::Equal && sep.type != TokenType::Colon) {
      error(sep.span(), "Missing key/value separator",
            "An equals sign (\"=\") or a colon (\":\") must follow the key of an object item.");
      recoverTo(TokenType::CBrace);
      return nullptr;
    }
    next();
    ExprPtr value = parseExpression();
    if (!value) {
      recoverTo(TokenType::CBrace);
      return nullptr;
    }
    objectItems_.push_back(ObjectItem{key, value});
    t = peek();
    if (t.type == TokenType::Comma || t.type == TokenType::Newline) {
      next();
      continue;
    }
    if (t.type == TokenType::CBrace) {
      break;
    }
    if (unclosedAtEof(t, open, "object", "closing brace")) {
      return nullptr;
    }
    error(t.span(), "Missing attribute separator",
          "A comma (\",\") or a line end must separate the items of an object, and a closing "
          "brace (\"}\") must end them.");
    recoverTo(TokenType::CBrace);
    return nullptr;
  }
  Token close = next();
  object->items = take(objectItems_, items.begin());
  object->span = Span{open.begin, close.end};
  return object;
}

ExprPtr Parser::parseFor(const Token& open, bool object) {
  NewlineScope nl(*this, false);
  const TokenType closer = object ? TokenType::CBrace : TokenType::CBrack;
  auto fail = [&](const Token& at, std::string detail) -> ExprPtr {
    error(at.span(), "Invalid for expression", std::move(detail));
    recoverTo(closer);
    return nullptr;
  };
  next();  // the keyword
  auto f = node<For>(open.span());
  f->openSpan = open.span();
  Token first = next();
  if (first.type != TokenType::Ident) {
    return fail(first, "A variable name must follow the keyword \"for\".");
  }
  f->valueVar = textOf(first);
  f->valueVarSpan = first.span();
  if (peek().type == TokenType::Comma) {
    next();
    Token second = next();
    if (second.type != TokenType::Ident) {
      return fail(second, "A second variable name must follow the comma.");
    }
    f->keyVar = std::move(f->valueVar);
    f->keyVarSpan = f->valueVarSpan;
    f->valueVar = textOf(second);
    f->valueVarSpan = second.span();
  }
  Token in = next();
  if (!isKeyword(in, "in")) {
    return fail(in, "The keyword \"in\" must follow the variable names.");
  }
  f->collection = parseExpression();
  if (!f->collection) {
    recoverTo(closer);
    return nullptr;
  }
  Token colon = next();
  if (colon.type != TokenType::Colon) {
    return fail(colon, "A colon (\":\") must follow the collection expression.");
  }
  ExprPtr first_result = parseExpression();
  if (!first_result) {
    recoverTo(closer);
    return nullptr;
  }
  if (object) {
    f->key = std::move(first_result);
    Token arrow = next();
    if (arrow.type != TokenType::FatArrow) {
      return fail(arrow, "An object for expression needs \"=>\" between the key and the value.");
    }
    f->value = parseExpression();
    if (!f->value) {
      recoverTo(closer);
      return nullptr;
    }
    if (peek().type == TokenType::Ellipsis) {
      next();
      f->grouping = true;
    }
  } else {
    f->value = std::move(first_result);
    Token t = peek();
    if (t.type == TokenType::FatArrow) {
      return fail(t, "A tuple for expression takes no key; use braces to build an object.");
    }
  }
  if (isKeyword(peek(), "if")) {
    next();
    f->condition = parseExpression();
    if (!f->condition) {
      recoverTo(closer);
      return nullptr;
    }
  }
  Token close = next();
  if (close.type != closer) {
    return fail(close, object ? "A closing brace (\"}\") must end the for expression."
                              : "A closing bracket (\"]\") must end the for expression.");
  }
  f->closeSpan = close.span();
  f->span = Span{open.begin, close.end};
  return f;
}

// ---- templates ----

// Parses one `${...}` or `%{...}` whose opening token is `start` (already read).
bool Parser::parseTemplateSequence(const Token& start) {
  DepthGuard depth(*this, start.span());
  if (!depth.ok) {
    return false;
  }
  NewlineScope nl(*this, false);
  TemplateItem item;
  item.stripBefore = textOf(start).back() == '~';
  if (start.type == TokenType::TemplateInterp) {
    item.kind = TemplateItem::Interp;
    item.expr = parseExpression();
    if (!item.expr) {
      recoverTo(TokenType::TemplateSeqEnd);
      return false;
    }
  } else {
    Token kw = next();
    std::string_view word = kw.type == TokenType::Ident ? textOf(kw) : std::string_view();
    if (word == "if") {
      item.kind = TemplateItem::If;
      item.expr = parseExpression();
    } else if (word == "else") {
      item.kind = TemplateItem::Else;
    } else if (word == "endif") {
      item.kind = TemplateItem::EndIf;
    } else if (word == "endfor") {
      item.kind = TemplateItem::EndFor;
    } else if (word == "for") {
      item.kind = TemplateItem::For;
      Token first = next();
      if (first.type != TokenType::Ident) {
        error(first.span(), "Invalid for directive",
              "A variable name must follow the keyword \"for\".");
        recoverTo(TokenType::TemplateSeqEnd);
        return false;
      }
      item.valueVar = textOf(first);
      item.valueVarSpan = first.span();
      if (peek().type == TokenType::Comma) {
        next();
        Token second = next();
        if (second.type != TokenType::Ident) {
          error(second.span(), "Invalid for directive",
                "A second variable name must follow the comma.");
          recoverTo(TokenType::TemplateSeqEnd);
          return false;
        }
        item.keyVar = std::move(item.valueVar);
        item.keyVarSpan = item.valueVarSpan;
        item.valueVar = textOf(second);
        item.valueVarSpan = second.span();
      }
      Token in = next();
      if (!isKeyword(in, "in")) {
        error(in.span(), "Invalid for directive",
              "The keyword \"in\" must follow the variable names.");
        recoverTo(TokenType::TemplateSeqEnd);
        return false;
      }
      item.expr = parseExpression();
    } else {
      error(kw.span(), "Invalid template directive",
            "A directive must start with one of the keywords \"if\", \"else\", \"endif\", "
            "\"for\" or \"endfor\".");
      recoverTo(TokenType::TemplateSeqEnd);
      return false;
    }
    if ((item.kind == TemplateItem::If || item.kind == TemplateItem::For) && !item.expr) {
      recoverTo(TokenType::TemplateSeqEnd);
      return false;
    }
  }
  Token end = peek();
  if (end.type != TokenType::TemplateSeqEnd) {
    error(end.span(), "Extra characters in template sequence",
          start.type == TokenType::TemplateInterp
              ? "A closing brace (\"}\") must end this interpolation after its expression."
              : "A closing brace (\"}\") must end this directive after its keyword.");
    recoverTo(TokenType::TemplateSeqEnd);
    return false;
  }
  next();
  item.stripAfter = textOf(end).front() == '~';
  item.span = Span{start.begin, end.end};
  templateItems_.push_back(item);
  return true;
}

ExprPtr Parser::parseQuotedTemplate() {
  Token open = next();  // line ends before it may be skipped; inside, none are
  DepthGuard depth(*this, open.span());
  if (!depth.ok) {
    return nullptr;
  }
  NewlineScope nl(*this, true);
  if (ExprPtr plain = plainQuotedString(open)) {
    return plain;
  }
  StackMark items(templateItems_);
  while (true) {
    Token t = peekRaw();
    if (t.type == TokenType::QuotedLit) {
      nextRaw();
      TemplateItem lit;
      lit.span = t.span();
      lit.text = quotedText(t);
      templateItems_.push_back(lit);
      continue;
    }
    if (t.type == TokenType::TemplateInterp || t.type == TokenType::TemplateControl) {
      nextRaw();
      if (!parseTemplateSequence(t)) {
        recoverTo(TokenType::CQuote);
        return nullptr;
      }
      continue;
    }
    if (t.type == TokenType::CQuote) {
      nextRaw();
      break;
    }
    error(open.span(), "Unterminated string",
          "There is no closing quote for this string before the end of the line; a quoted "
          "string must end on the line where it starts.");
    return nullptr;
  }
  if (templateItems_.size() == items.begin()) {
    // "" still has a (empty) first part, just inside the quotes.
    TemplateItem lit;
    lit.span = Span{open.end, open.end};
    templateItems_.push_back(lit);
  }
  return assembleTemplate(items.begin(), Span{open.begin, lastEnd_}, false);
}

// A quoted string of plain text only, by far the most common kind, built without the template
// machinery; null when the string holds anything else, with nothing read.
ExprPtr Parser::plainQuotedString(const Token& open) {
  Token t = peekRaw();
  const bool empty = t.type == TokenType::CQuote;
  if (!empty && !(t.type == TokenType::QuotedLit && raw(1).type == TokenType::CQuote)) {
    return nullptr;
  }
  auto lit = node<Literal>(empty ? Span{open.end, open.end} : t.span());
  lit->literalKind = LiteralKind::String;
  if (!empty) {
    lit->text = quotedText(t);
    nextRaw();
  }
  nextRaw();  // the closing quote
  auto tmpl = node<Template>(Span{open.begin, lastEnd_});
  ExprPtr part = lit;
  tmpl->parts = arena_->copy(std::span<const ExprPtr>(&part, 1));
  return tmpl;
}

ExprPtr Parser::parseHeredoc() {
  Token open = next();
  DepthGuard depth(*this, open.span());
  if (!depth.ok) {
    return nullptr;
  }
  NewlineScope nl(*this, true);
  std::string_view intro = textOf(open);
  bool flush = intro.size() > 2 && intro[2] == '-';
  StackMark items(templateItems_);
  bool atLineStart = true;
  while (true) {
    Token t = peekRaw();
    if (t.type == TokenType::StringLit) {
      nextRaw();
      TemplateItem lit;
      lit.span = t.span();
      lit.text = heredocText(t);
      lit.lineStart = atLineStart;
      atLineStart = !lit.text.empty() && lit.text.back() == '\n';
      templateItems_.push_back(lit);
      continue;
    }
    if (t.type == TokenType::TemplateInterp || t.type == TokenType::TemplateControl) {
      nextRaw();
      size_t before = templateItems_.size();
      if (!parseTemplateSequence(t)) {
        recoverTo(TokenType::CHeredoc);
        return nullptr;
      }
      templateItems_[before].lineStart = atLineStart;
      atLineStart = false;
      continue;
    }
    if (t.type == TokenType::CHeredoc) {
      nextRaw();
      break;
    }
    size_t markerBegin = flush ? 3 : 2;
    std::string_view marker = intro.substr(markerBegin);
    while (!marker.empty() && (marker.back() == '\n' || marker.back() == '\r')) {
      marker.remove_suffix(1);
    }
    error(open.span(), "Unterminated heredoc",
          "There is no line holding only the closing marker " + base::quote(marker) +
              " before the end of the file.");
    return nullptr;
  }
  if (flush) {
    // Remove the smallest indentation shared by the lines, counted in white-space characters
    // (tabs and Unicode spaces count one each); blank lines do not count.
    std::span<TemplateItem> all(templateItems_.data() + items.begin(),
                                templateItems_.size() - items.begin());
    size_t common = std::string::npos;
    for (const auto& item : all) {
      if (!item.lineStart) {
        continue;
      }
      if (item.kind != TemplateItem::Lit) {
        common = 0;
        continue;
      }
      Indent in = indentOf(item.text);
      std::string_view rest = item.text.substr(in.bytes);
      if (rest.empty() && item.text.back() != '\n') {
        common = std::min(common, in.chars);  // blanks, then an interpolation
        continue;
      }
      if (rest.empty() || rest.front() == '\n' || rest.substr(0, 2) == "\r\n") {
        continue;
      }
      common = std::min(common, in.chars);
    }
    if (common == std::string::npos) {
      common = 0;
    }
    for (auto& item : all) {
      if (item.lineStart && item.kind == TemplateItem::Lit) {
        item.text.remove_prefix(indentOf(item.text, common).bytes);
      }
    }
  }
  if (templateItems_.size() == items.begin()) {
    TemplateItem lit;
    lit.span = Span{open.end, open.end};
    templateItems_.push_back(lit);
  }
  return assembleTemplate(items.begin(), Span{open.begin, lastEnd_}, true);
}

// Adds literal text to `frame`'s template. Heredoc lines arrive one by one; one literal per run of
// text is enough. Interpolated literals ("${1}") are values, never merged.
void Parser::appendText(TemplateFrame& frame, const TemplateItem& item) {
  if (frame.openText) {
    Literal& lit = *frame.openText;
    auto inSource = [this](std::string_view v) {
      return v.data() >= text_.data() && v.data() + v.size() <= text_.data() + text_.size();
    };
    if (!frame.textJoined && inSource(lit.text) && inSource(item.text) &&
        lit.text.data() + lit.text.size() == item.text.data()) {
      // Lines that follow each other in the file unchanged: the view just grows.
      lit.text = std::string_view(lit.text.data(), lit.text.size() + item.text.size());
    } else {
      if (!frame.textJoined) {
        joined_.assign(lit.text);
        frame.textJoined = true;
      }
      joined_ += item.text;
    }
    lit.span.end = item.span.end;
    return;
  }
  auto lit = node<Literal>(item.span);
  lit->literalKind = LiteralKind::String;
  lit->text = item.text;
  frame.openText = lit;
  frame.textJoined = false;
  exprStack_.push_back(lit);
}

// Ends the run of text at the end of `frame`'s template, if any.
void Parser::closeText(TemplateFrame& frame) {
  if (frame.openText && frame.textJoined) {
    frame.openText->text = arena_->copy(joined_);
  }
  frame.openText = nullptr;
  frame.textJoined = false;
}

ExprPtr Parser::assembleTemplate(size_t begin, Span whole, bool heredoc) {
  std::span<TemplateItem> items(templateItems_.data() + begin, templateItems_.size() - begin);
  // Strip markers trim the literal text next to them.
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == TemplateItem::Lit) {
      continue;
    }
    if (items[i].stripBefore && i > 0 && items[i - 1].kind == TemplateItem::Lit) {
      trimRight(items[i - 1].text);
    }
    if (items[i].stripAfter && i + 1 < items.size() && items[i + 1].kind == TemplateItem::Lit) {
      trimLeft(items[i + 1].text);
    }
  }

  // Directives open and close sub-templates; a stack keeps this free of recursion. Each
  // template's parts gather on exprStack_ above those of the template that encloses it.
  StackMark parts(exprStack_);
  auto newFrame = [&](size_t at, TemplateItem* opener) {
    TemplateFrame f;
    f.tmpl = node<Template>(Span{at, at});
    f.tmpl->heredoc = heredoc;
    f.opener = opener;
    f.partsBegin = exprStack_.size();
    return f;
  };
  // Ends the template of the innermost frame at `end`, moving its parts into the arena.
  auto finish = [&](TemplateFrame& f, size_t end) {
    closeText(f);
    f.tmpl->span.end = end;
    f.tmpl->parts = take(exprStack_, f.partsBegin);
    exprStack_.resize(f.partsBegin);
  };
  std::vector<TemplateFrame>& stack = templateFrames_;
  stack.clear();
  stack.push_back(newFrame(whole.begin, nullptr));
  // Only a template that is one interpolation and nothing else yields its value unconverted.
  size_t rootInterps = 0;
  size_t rootOthers = 0;
  for (auto& item : items) {
    if (item.kind != TemplateItem::Lit) {
      closeText(stack.back());
    }
    switch (item.kind) {
      case TemplateItem::Lit:
        if (!item.text.empty() || items.size() == 1) {
          if (stack.size() == 1) {
            ++rootOthers;
          }
          appendText(stack.back(), item);
        }
        break;
      case TemplateItem::Interp:
        if (stack.size() == 1) {
          ++rootInterps;
        }
        exprStack_.push_back(item.expr);
        break;
      case TemplateItem::If:
      case TemplateItem::For:
        if (depth_ + static_cast<int>(stack.size()) > kMaxNestingDepth) {
          tooDeep(item.span);
          return nullptr;
        }
        stack.push_back(newFrame(item.span.end, &item));
        break;
      case TemplateItem::Else: {
        TemplateFrame& f = stack.back();
        if (f.opener == nullptr || f.opener->kind != TemplateItem::If || f.thenPart) {
          error(item.span, "Unexpected else directive",
                "An else directive may appear only once, inside an if directive.");
          return nullptr;
        }
        finish(f, item.span.begin);
        f.thenPart = f.tmpl;
        f.tmpl = node<Template>(Span{item.span.end, item.span.end});
        f.tmpl->heredoc = heredoc;
        break;
      }
      case TemplateItem::EndIf:
      case TemplateItem::EndFor: {
        TemplateFrame& f = stack.back();
        TemplateItem::Kind want =
            item.kind == TemplateItem::EndIf ? TemplateItem::If : TemplateItem::For;
        if (f.opener == nullptr || f.opener->kind != want) {
          bool endif = item.kind == TemplateItem::EndIf;
          error(item.span, endif ? "Unexpected endif directive" : "Unexpected endfor directive",
                endif ? "An endif directive must close an if directive."
                      : "An endfor directive must close a for directive.");
          return nullptr;
        }
        finish(f, item.span.begin);
        ExprPtr directive;
        if (want == TemplateItem::If) {
          auto d = node<TemplateIf>(Span{f.opener->span.begin, item.span.end});
          d->condition = f.opener->expr;
          if (f.thenPart) {
            d->thenPart = f.thenPart;
            d->elsePart = f.tmpl;
          } else {
            d->thenPart = f.tmpl;
          }
          directive = d;
        } else {
          auto d = node<TemplateFor>(Span{f.opener->span.begin, item.span.end});
          d->keyVar = f.opener->keyVar;
          d->keyVarSpan = f.opener->keyVarSpan;
          d->valueVar = f.opener->valueVar;
          d->valueVarSpan = f.opener->valueVarSpan;
          d->collection = f.opener->expr;
          d->body = f.tmpl;
          directive = d;
        }
        stack.pop_back();
        if (stack.size() == 1) {
          ++rootOthers;
        }
        exprStack_.push_back(directive);
        closeText(stack.back());
        break;
      }
    }
  }
  if (stack.size() > 1) {
    TemplateItem* opener = stack.back().opener;
    bool isIf = opener->kind == TemplateItem::If;
    error(opener->span, isIf ? "Unclosed if directive" : "Unclosed for directive",
          isIf ? "There is no endif directive for this if directive in the template."
               : "There is no endfor directive for this for directive in the template.");
    return nullptr;
  }
  TemplateFrame& top = stack.back();
  closeText(top);
  if (exprStack_.size() == top.partsBegin) {
    // Everything was stripped away: the value is the empty string.
    auto lit = node<Literal>(Span{whole.begin, whole.begin});
    lit->literalKind = LiteralKind::String;
    exprStack_.push_back(lit);
  }
  finish(top, whole.end);
  NodePtr<Template> root = top.tmpl;
  root->span = whole;
  if (rootInterps == 1 && rootOthers == 0) {
    auto wrap = node<TemplateWrap>(whole);
    wrap->inner = root->parts[0];
    return wrap;
  }
  return root;
}

ExprPtr Parser::parseStandaloneExpression() {
  NewlineScope nl(*this, false);
  ExprPtr expr = parseExpression();
  if (!expr) {
    return nullptr;
  }
  Token t = peek();
  if (t.type != TokenType::Eof) {
    error(t.span(), "Extra characters after expression",
          "Only one expression is expected; the text after it is not part of it.");
  }
  return expr;
}

Diagnostics Parser::finish() {
  // Lex the rest so that every lexical problem is reported, even after an early stop.
  while (lexer_.next().type != TokenType::Eof) {
  }
  Diagnostics out = utf8_ ? std::move(*utf8_) : checkUtf8(src_);
  Diagnostics lexical = lexer_.takeDiagnostics();
  out.insert(out.end(), std::make_move_iterator(lexical.begin()),
             std::make_move_iterator(lexical.end()));
  std::stable_sort(out.begin(), out.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return a.subject->start.byte < b.subject->start.byte;
  });
  if (out.size() > kMaxLexicalDiagnostics) {
    out.resize(kMaxLexicalDiagnostics);  // each list holds its first ones, so these are the first
  }
  out.insert(out.end(), std::make_move_iterator(syntax_.begin()),
             std::make_move_iterator(syntax_.end()));
  return out;
}

}  // namespace

File::File(std::string text, std::string name)
    : filename(std::make_shared<const std::string>(std::move(name))),
      source(std::move(text)),
      positions(filename, source) {}

ParseResult parse(std::string source, std::string filename) {
  return parse(std::move(source), std::move(filename), nullptr);
}

ParseResult parse(std::string source, std::string filename, const BlockSink& sink) {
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
    // Filled once, front to back: faulted in ahead, in large pages where it can be, rather
    // than a page fault per 4 KiB, which cost more than reading the file.
    base::prefault(data.data(), data.capacity());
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
