// SPDX-License-Identifier: Apache-2.0
// Bodies, blocks and attributes, the diagnostics they share, and recovery after a problem.

#include <string>
#include <unordered_map>

#include "base/quote.hpp"
#include "hcl/parser_impl.hpp"

namespace hcl {

namespace {

// Used when an identifier is followed by something that is neither '=' nor the start of a block
// header.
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

// Any closer without a bracket pair, TemplateSeqEnd among them, maps to TemplateInterp.
// recoverTo(TemplateSeqEnd) therefore counts each interpolation start as one more level of
// nesting.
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

// isOpener and isCloser drive the bracket counting in recoverAfterBodyItem. Both template starts
// open a level and TemplateSeqEnd closes one.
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

}  // namespace

// Finds an earlier attribute of one body by name: a scan while the body is small, a hash map
// once it is large, so that huge bodies stay linear without costing small ones an allocation.
class AttributeIndex {
 public:
  AttributeIndex(const Body& body, std::string_view text) : body_(body), text_(text) {}

  // The map holds indices, not pointers, so growth of the attribute vector does not invalidate it.
  // indexed_ lets each call add only the attributes appended since the last call.
  const Attribute* find(std::string_view name) {
    const auto& attrs = body_.attributes;
    if (attrs.size() < kScanLimit) {
      for (const auto& a : attrs)
        if (a.name == name)
          return &a;
      return nullptr;
    }
    for (; indexed_ < attrs.size(); ++indexed_) {
      // Keys point into the source text, which outlives the index.
      Span n = attrs[indexed_].nameSpan;
      // emplace keeps the first entry for a name. The returned pointer is valid only until
      // body.attributes grows again.
      map_.emplace(text_.substr(n.begin, n.end - n.begin), indexed_);
    }
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &attrs[it->second];
  }

 private:
  // Bodies with fewer attributes than this are scanned linearly and never allocate a map.
  static constexpr size_t kScanLimit = 16;
  const Body& body_;
  std::string_view text_;
  std::unordered_map<std::string_view, size_t> map_;
  size_t indexed_ = 0;
};

Parser::Parser(const Source& source, Arena& nodes)
    : src_(source), text_(source.text()), tokens_(source), arena_(&nodes) {}

bool Parser::isKeyword(const Token& t, std::string_view word) const {
  return t.type == TokenType::Ident && textOf(t) == word;
}

// The depth counter rises even when the guard fails, and the destructor always lowers it, so
// depth_ stays balanced. ok is false beyond kMaxNestingDepth or once parsing has aborted.
Parser::DepthGuard::DepthGuard(Parser& p, Span at) : p_(p) {
  ++p_.depth_;
  ok = p_.depth_ <= kMaxNestingDepth && !p_.aborted_;
  if (!ok)
    p_.tooDeep(at);
}

Parser::DepthGuard::~DepthGuard() {
  --p_.depth_;
}

// Reports the first syntax problem only: the ones after it are mostly its echoes.
void Parser::error(Span subject, std::string_view summary, std::string detail) {
  // recovery_ is never cleared in the code shown, so one parse reports at most one error through
  // this path.
  if (recovery_)
    return;
  recovery_ = true;
  add(subject, summary, std::move(detail));
}

// Unlike error(), this records a diagnostic even while recovering. Attribute redefinitions use it.
void Parser::add(Span subject, std::string_view summary, std::string detail) {
  Diagnostic d;
  d.summary = std::string(summary);
  d.detail = std::move(detail);
  d.subject = src_.range(subject);
  syntax_.push_back(std::move(d));
}

// aborted_ stops the body loops and makes both recovery routines return at once. The message is
// issued only the first time.
void Parser::tooDeep(Span at) {
  if (!aborted_) {
    error(at, "Nesting too deep",
          "Brackets, braces, blocks and templates may be nested at most " +
              std::to_string(kMaxNestingDepth) + " levels deep.");
  }
  aborted_ = true;
}

// Reports a construct left open at the end of the input; true when `t` is that end.
bool Parser::unclosedAtEof(const Token& t, const Token& open, std::string_view what,
                           std::string_view closer) {
  // Only the end-of-input token counts. Any other token leaves reporting to the caller.
  if (t.type != TokenType::Eof)
    return false;
  error(open.span(), "Unclosed " + std::string(what),
        "There is no " + std::string(closer) + " for this " + std::string(what) +
            " before the end of the file.");
  return true;
}

// No problem of any kind found in the input before byte `upTo`. (The lexer may have run
// ahead; its problems come in file order.)
bool Parser::clean(size_t upTo) const {
  // Lexer diagnostics come in file order, so checking the first one against upTo is enough. Any
  // syntax diagnostic at all counts as a problem.
  const Diagnostics& lexical = tokens_.lexer().diagnostics();
  return syntax_.empty() && (lexical.empty() || lexical.front().subject->start.byte >= upTo);
}

// Skips to just after the `closer` that matches the current nesting, or to the end of input.
void Parser::recoverTo(TokenType closer) {
  if (aborted_)
    return;
  recovery_ = true;
  TokenType opener = openerOf(closer);
  int nest = 0;
  while (true) {
    Token t = nextRaw();
    TokenType ty = t.type;
    // Inside a template sequence, "%{" nests just like "${", so the two are counted alike.
    if (closer == TokenType::TemplateSeqEnd && ty == TokenType::TemplateControl)
      ty = TokenType::TemplateInterp;
    if (ty == TokenType::Eof)
      return;
    if (ty == opener) {
      ++nest;
    } else if (ty == closer) {
      // For example, recoverTo(CBrace) over "a { b } }" nests to 1, drops back to 0, and stops
      // just after the second brace.
      if (nest == 0)
        return;
      --nest;
    }
  }
}

// Skips to the start of the next body item: past the next line end outside any brackets, or to
// the closing brace of the enclosing block (left unread).
void Parser::recoverAfterBodyItem() {
  if (aborted_)
    return;
  recovery_ = true;
  int nest = 0;
  while (true) {
    Token t = peekRaw();
    if (t.type == TokenType::Eof)
      return;
    // A closing brace at the outer level belongs to the enclosing block. It is left unread so that
    // parseBodyItems sees the end of the block.
    if (nest == 0 && t.type == TokenType::CBrace)
      return;
    nextRaw();
    // A line end is consumed before returning, so the next item starts on a fresh line.
    if (t.type == TokenType::Newline && nest == 0)
      return;
    if (isOpener(t.type))
      ++nest;
    else if (isCloser(t.type) && nest > 0)
      --nest;
  }
}

std::unique_ptr<Body> Parser::parseFileBody() {
  auto body = std::make_unique<Body>();
  body->source = &src_;
  body->span = Span{0, text_.size()};
  NewlineScope nl(tokens_, true);
  // parseBlock compares against fileBody_ to tell a top-level block from a nested one.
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
        // Inside a block, a closing brace ends the body. At file level it is stray, so it is
        // consumed and reported.
        if (inBlock)
          return;
        nextRaw();
        error(t.span(), "Argument or block definition required", std::string(kDetailItem));
        continue;
      case TokenType::Ident:
        parseBodyItem(body, seen);
        continue;
      default:
        // Any token that cannot start an item is reported, and the rest of its line is skipped.
        error(t.span(), "Argument or block definition required", std::string(kDetailItem));
        recoverAfterBodyItem();
        continue;
    }
  }
}

// An identifier starts an argument when followed by '='. It starts a block header when followed by
// a quote, another identifier or '{'.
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
  // The earlier attribute is looked up before the expression is parsed. Nothing is stored until
  // the end, so the attribute being parsed is never found.
  const Attribute* previous = seen.find(name);
  // Reported after the problems of the line itself, and even while recovering: it is a problem
  // of the body, not of the token stream.
  auto reportRedefinition = [&] {
    if (previous) {
      add(ident.span(), "Attribute redefined",
          "The argument " + base::quote(name) + " was already set at " +
              renderRange(previous->nameRange()) + ". Each argument may be set only once.");
    }
  };
  ExprPtr expr = parseExpression();
  if (!expr) {
    if (!singleLine)
      recoverAfterBodyItem();
    reportRedefinition();
    return;
  }
  if (!singleLine) {
    Token end = peekRaw();
    if (end.type == TokenType::Newline) {
      nextRaw();
    } else if (end.type != TokenType::Eof) {
      // An expression that could have been a block label, followed by '{', suggests a block header
      // with a stray '=', so the error is placed at the '='.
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
  // A redefinition is parsed and checked but not stored, so the first value stays in force.
  if (previous) {
    reportRedefinition();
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

// A label is built from its literal pieces, with escaped pieces checked and unescaped first. It
// returns false after reporting an error, and the caller then skips the rest of the item.
bool Parser::parseQuotedLabel(Label& label) {
  Token open = nextRaw();
  std::string value;
  while (true) {
    Token t = nextRaw();
    switch (t.type) {
      case TokenType::QuotedLit:
        if (t.rewritten) {
          checkEscapes(t);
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
        // The first call leaves the interpolation or directive and the second leaves the string,
        // so recovery resumes after the label.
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

// Labels are collected until '{'. Any other token ends the header with an error that depends on
// the token: '=' or a line end each get a message of their own.
void Parser::parseBlock(const Token& ident, Body& body) {
  Block block;
  block.type = std::string(textOf(ident));
  block.typeSpan = ident.span();
  block.source = &src_;
  while (true) {
    Token t = peekRaw();
    if (t.type == TokenType::OBrace)
      break;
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
    if (t.type == TokenType::Equal)
      error(t.span(), "Invalid block definition", std::string(kDetailBlockEquals));
    else if (t.type == TokenType::Newline)
      error(t.span(), "Invalid block definition", std::string(kDetailBlockSameLine));
    else
      error(t.span(), "Invalid block definition", std::string(kDetailBlockLabel));
    recoverAfterBodyItem();
    return;
  }
  Token open = nextRaw();
  DepthGuard depth(*this, open.span());
  // A failed guard has already reported the depth problem and aborted parsing, so the block is
  // dropped.
  if (!depth.ok)
    return;
  // A top-level block that may go to the sink keeps its expressions in an arena of its own, so
  // that it can be handed over whole.
  struct ArenaScope {
    explicit ArenaScope(Parser& p) : p_(p), outer_(p.arena_) {}
    // Restoring the outer arena in the destructor covers every return below, including the early
    // ones.
    ~ArenaScope() { p_.arena_ = outer_; }
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;
    Parser& p_;
    Arena* outer_;
  } arenaScope(*this);
  const bool topLevel = sink_ && &body == fileBody_;
  // A block gets its own arena only if nothing went wrong before its opening brace. Whether it
  // goes to the sink is decided again at the closing brace.
  if (topLevel && clean(open.end)) {
    block.arena = std::make_unique<Arena>();
    arena_ = block.arena.get();
  }
  block.openBraceSpan = open.span();
  auto inner = std::make_unique<Body>();
  inner->source = &src_;
  inner->attributes.reserve(8);  // most blocks hold a handful of arguments
  parseBlockBody(*inner);
  // After an abort, the partly parsed block is discarded rather than stored.
  if (aborted_)
    return;
  Token close = peekRaw();
  if (close.type != TokenType::CBrace) {
    error(open.span(), "Unclosed configuration block",
          "There is no closing brace for this block before the end of the file. This may be "
          "caused by incorrect brace nesting elsewhere in this file.");
    // An unclosed block still keeps its body, with spans running to the end of the text and an
    // empty closing-brace span there.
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
  // A clean top-level block is moved to the sink instead of the body. Any other block, even one
  // that has its own arena, stays in body.blocks.
  if (topLevel && clean(close.end))
    (*sink_)(std::move(block));
  else
    body.blocks.push_back(std::move(block));
  // A block must be followed by a line end or the end of input, and anything else is reported.
  Token after = peekRaw();
  if (after.type == TokenType::Newline) {
    nextRaw();
  } else if (after.type != TokenType::Eof) {
    error(after.span(), "Missing newline after block definition",
          "A block definition must end with a newline.");
    recoverAfterBodyItem();
  }
}

// The items between a block's braces, up to the closing brace (left unread).
void Parser::parseBlockBody(Body& inner) {
  // A line end right after '{' means a multi-line body. Any other token means the one-line form,
  // which holds at most one argument.
  Token t = peekRaw();
  if (t.type == TokenType::Newline) {
    parseBodyItems(inner, true);
    return;
  }
  if (t.type == TokenType::CBrace || t.type == TokenType::Eof)
    return;
  // A one-line block holds at most one argument.
  AttributeIndex seen(inner, text_);
  // Looks one token past the current one to choose between an argument, a nested block header and
  // an error.
  Token after = peekRaw(1);
  if (t.type == TokenType::Ident && after.type == TokenType::Equal) {
    Token name = nextRaw();
    parseAttribute(name, inner, seen, true);
  } else if (t.type != TokenType::Ident) {
    error(t.span(), "Argument or block definition required", std::string(kDetailItem));
    recoverAfterBodyItem();
  } else if (after.type == TokenType::OQuote || after.type == TokenType::OBrace ||
             after.type == TokenType::Ident) {
    // What starts a block header: a nested block, or an argument without its equals sign.
    error(Span{t.begin, after.end}, "Argument definition required",
          "A block written on one line may contain only one argument definition. To set the "
          "argument " +
              base::quote(textOf(t)) +
              ", put an equals sign after its name; put a nested block on a line of its own.");
    recoverAfterBodyItem();
  } else {
    error(t.span(), "Argument or block definition required", std::string(kDetailEquals));
    recoverAfterBodyItem();
  }
  Token close = peekRaw();
  // Anything else before the closing brace is reported, and the rest is parsed as a multi-line
  // body so that later lines are still read.
  if (close.type != TokenType::CBrace && close.type != TokenType::Eof) {
    error(close.span(), "Invalid single-argument block definition",
          "A block written on one line may contain only one argument definition, followed by "
          "the closing brace.");
    recoverAfterBodyItem();
    parseBodyItems(inner, true);
  }
}

}  // namespace hcl
