// SPDX-License-Identifier: Apache-2.0
#pragma once

// The recursive-descent parser behind parse() and parseExpression(), shared by the files that
// implement it: parse_body.cpp (bodies, blocks, recovery), parse_expression.cpp and
// parse_template.cpp.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hcl/arena.hpp"
#include "hcl/ast.hpp"
#include "hcl/diagnostic.hpp"
#include "hcl/parser.hpp"
#include "hcl/source.hpp"
#include "hcl/token_stream.hpp"

namespace hcl {

/// Drops what was pushed onto a scratch stack after it was made, on every way out of a scope:
/// nested constructs share the stacks, each above the one that encloses it.
template <class Stack>
class StackMark {
 public:
  explicit StackMark(Stack& stack) : stack_(stack), begin_(stack.size()) {}
  ~StackMark() { stack_.resize(begin_); }
  StackMark(const StackMark&) = delete;
  StackMark& operator=(const StackMark&) = delete;
  /// Where the scope's items start.
  size_t begin() const { return begin_; }

 private:
  Stack& stack_;
  size_t begin_;
};

class AttributeIndex;

/// Parses one source into a body or one expression, collecting every problem.
class Parser {
 public:
  /// Nodes go to `nodes` unless a top-level block gets an arena of its own.
  Parser(const Source& source, Arena& nodes);
  /// Hands clean top-level blocks to `sink` instead of keeping them.
  void streamTo(const BlockSink& sink) { sink_ = &sink; }

  /// The whole source as one body.
  std::unique_ptr<Body> parseFileBody();
  /// The whole source as one expression; null when nothing could be parsed.
  ExprPtr parseStandaloneExpression();
  /// Lexical diagnostics (sorted by place) followed by syntax diagnostics.
  Diagnostics finish();

 private:
  using NewlineScope = TokenStream::NewlineScope;

  /// Counts one level of nesting for as long as it lives; `ok` is false once past the limit.
  struct DepthGuard {
    DepthGuard(Parser& p, Span at);
    ~DepthGuard();
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    Parser& p_;
    bool ok = true;
  };

  /// How a comma-separated list of expressions names itself and its closer in messages.
  struct ListWords {
    const char* what;    // "tuple"
    const char* closer;  // "closing bracket"
    const char* separatorSummary;
    const char* separatorDetail;
  };

  /// One piece of a template as read: text, an interpolation or a directive.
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

  /// One template being assembled: the top-level one, or the body of an open directive.
  struct TemplateFrame {
    NodePtr<Template> tmpl;
    TemplateItem* opener = nullptr;  // the directive's item; null for the top level
    size_t partsBegin = 0;           // where this template's parts start on exprStack_
    NodePtr<Template> thenPart;      // an if's first branch once its else is seen
    NodePtr<Literal> openText;       // the last part when it is template text
    bool textJoined = false;         // openText's text is being gathered in joined_
  };

  /// The variable names of a `for`: one, or a key and a value.
  struct ForVariables {
    std::string_view keyVar;
    Span keyVarSpan;
    std::string_view valueVar;
    Span valueVarSpan;
  };

  /// What a `.name` or `.0` step did.
  enum class DotStep { Applied, None, Failed };

  // ---- tokens (parse_body.cpp) ----
  Token peek() { return tokens_.peek(); }
  Token peekAt(size_t k) { return tokens_.peekAt(k); }
  Token next() { return tokens_.next(); }
  Token peekRaw(size_t i = 0) { return tokens_.peekRaw(i); }
  Token nextRaw() { return tokens_.nextRaw(); }
  std::string_view textOf(const Token& t) const { return t.text(text_); }
  bool isKeyword(const Token& t, std::string_view word) const;

  // ---- diagnostics (parse_body.cpp) ----
  void error(Span subject, std::string_view summary, std::string detail);
  void add(Span subject, std::string_view summary, std::string detail);
  void tooDeep(Span at);
  bool unclosedAtEof(const Token& t, const Token& open, std::string_view what,
                     std::string_view closer);
  bool clean(size_t upTo) const;

  // ---- recovery (parse_body.cpp) ----
  void recoverTo(TokenType closer);
  void recoverAfterBodyItem();

  // ---- structure (parse_body.cpp) ----
  void parseBodyItems(Body& body, bool inBlock);
  void parseBodyItem(Body& body, AttributeIndex& seen);
  void parseAttribute(const Token& ident, Body& body, AttributeIndex& seen, bool singleLine);
  void parseBlock(const Token& ident, Body& body);
  void parseBlockBody(Body& inner);
  bool parseQuotedLabel(Label& label);

  // ---- expressions (parse_expression.cpp) ----
  template <class T>
  NodePtr<T> node(Span span) {
    T* n = arena_->make<T>();
    n->span = span;
    n->source = &src_;
    return NodePtr<T>(n);
  }
  template <class T>
  std::span<T> take(std::vector<T>& stack, size_t begin) {
    return arena_->copy(std::span<const T>(stack.data() + begin, stack.size() - begin));
  }
  ExprPtr parseExpression();
  ExprPtr parseBinary(int minLevel);
  ExprPtr parseUnary();
  ExprPtr parseTerm();
  ExprPtr parsePostfix(ExprPtr term);
  DotStep parseDotStep(ExprPtr& on, size_t begin);
  ExprPtr parseIndexStep(ExprPtr on, size_t begin, const Token& open);
  ExprPtr parseSplat(ExprPtr source, Span marker, bool full);
  ExprPtr parseFunctionCall(const Token& name);
  bool parseExpressionList(const Token& open, TokenType close, const ListWords& words,
                           bool* expanded);
  ExprPtr parseParens();
  ExprPtr parseTuple();
  ExprPtr parseObject();
  ExprPtr parseFor(const Token& open, bool object);
  std::optional<ForVariables> parseForVariables(std::string_view summary, TokenType closer);

  // ---- templates (parse_template.cpp) ----
  void checkEscapes(const Token& t);
  std::string_view quotedText(const Token& t);
  std::string_view heredocText(const Token& t);
  ExprPtr parseQuotedTemplate();
  ExprPtr plainQuotedString(const Token& open);
  ExprPtr parseHeredoc();
  bool parseTemplateSequence(const Token& start);
  void stripHeredocIndent(size_t begin);
  ExprPtr assembleTemplate(size_t begin, Span whole, bool heredoc);
  void appendText(TemplateFrame& frame, const TemplateItem& item);
  void closeText(TemplateFrame& frame);

  const Source& src_;
  std::string_view text_;
  TokenStream tokens_;
  Arena* arena_;
  // Scratch stacks shared by nested constructs; see StackMark.
  std::vector<ExprPtr> exprStack_;
  std::vector<ObjectItem> objectItems_;
  std::vector<TemplateItem> templateItems_;
  std::vector<TemplateFrame> templateFrames_;
  std::string joined_;  // heredoc lines of one literal run that are not adjacent in memory
  const BlockSink* sink_ = nullptr;
  const Body* fileBody_ = nullptr;
  int depth_ = 0;
  bool recovery_ = false;
  bool aborted_ = false;
  Diagnostics syntax_;
};

}  // namespace hcl
