// SPDX-License-Identifier: Apache-2.0
// Expressions: operators, terms, traversals and splats, calls, collections and `for`.

#include <algorithm>
#include <string>

#include "hcl/number.hpp"
#include "hcl/parser_impl.hpp"

namespace hcl {

namespace {

// Binding strength of a binary operator token, 0 when the token is none.
int binaryLevel(TokenType t) {
  // Higher levels bind tighter: in `1 + 2 * 3`, Star (6) outranks Plus (5), so parseBinary groups
  // it as 1 + (2 * 3). In `a || b && c`, And (2) outranks Or (1), so it groups as a || (b && c).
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

// Its one caller is parseBinary, after binaryLevel found an operator, so only Percent reaches the
// default case.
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

// Only the digits 0-9 pass: "12" passes, while "1.5" and "1e3" fail on their '.' or 'e'.
bool isWholeNumber(std::string_view digits) {
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// The condition is parsed at level 1, so every binary operator binds tighter than `?:`. Both
// results recurse into parseExpression, so `a ? b : c ? d : e` nests the second conditional inside
// the false result.
ExprPtr Parser::parseExpression() {
  ExprPtr condition = parseBinary(1);
  if (!condition || peek().type != TokenType::Question)
    return condition;
  Token q = next();
  // The conditional counts as one level of nesting for its two results; when the guard reports the
  // limit, the whole expression is null.
  DepthGuard depth(*this, q.span());
  if (!depth.ok)
    return nullptr;
  ExprPtr yes = parseExpression();
  if (!yes)
    return nullptr;
  Token colon = peek();
  if (colon.type != TokenType::Colon) {
    error(colon.span(), "Missing false expression in conditional",
          "A conditional needs a colon (\":\") and a result for when the condition is false.");
    return nullptr;
  }
  next();
  ExprPtr no = parseExpression();
  if (!no)
    return nullptr;
  // The span runs from the start of the condition to the end of the false result, so it covers
  // both results.
  auto c = node<Conditional>(Span{condition->span.begin, no->span.end});
  c->condition = std::move(condition);
  c->trueResult = std::move(yes);
  c->falseResult = std::move(no);
  return c;
}

// Precedence climbing. The right operand is parsed at level + 1, so an equal-level operator ends
// it and chains lean left. For `1 - 2 - 3`: lhs = 1, then rhs = parseBinary(6) stops at the second
// '-' (5 < 6) and returns 2, giving (1 - 2). The loop then sees '-' again and builds ((1 - 2) -
// 3).
ExprPtr Parser::parseBinary(int minLevel) {
  TokenType first = peek().type;
  // A leading '-' or '!' goes through parseUnary, so a prefix operator binds tighter than any
  // binary one: `-a * b` is (-a) * b.
  ExprPtr lhs = first == TokenType::Minus || first == TokenType::Bang ? parseUnary() : parseTerm();
  if (!lhs)
    return nullptr;
  // Each operator in a chain deepens the tree by one, so it counts as nesting.
  int chain = 0;
  ExprPtr result;
  while (true) {
    Token op = peek();
    int level = binaryLevel(op.type);
    // A token that is no operator (level 0) ends the chain, and so does a weaker operator; a
    // weaker operator belongs to a caller that asked for a lower minLevel.
    if (level == 0 || level < minLevel) {
      result = std::move(lhs);
      break;
    }
    next();
    ++chain;
    // depth_ rises once per operator in the chain and is lowered by the same count before return,
    // on every exit from the loop.
    ++depth_;
    if (depth_ > kMaxNestingDepth)
      tooDeep(op.span());
    // Once aborted_ is set, no right operand is parsed; rhs stays null.
    ExprPtr rhs = aborted_ ? nullptr : parseBinary(level + 1);
    // Breaking here leaves result empty, so a failed right operand makes the whole chain null and
    // drops lhs.
    if (!rhs)
      break;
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

// Recursion handles stacked prefixes such as `!-x` or `--x`, each under its own DepthGuard.
ExprPtr Parser::parseUnary() {
  Token t = peek();
  if (t.type != TokenType::Minus && t.type != TokenType::Bang)
    return parseTerm();
  next();
  DepthGuard depth(*this, t.span());
  if (!depth.ok)
    return nullptr;
  ExprPtr operand = parseUnary();
  if (!operand)
    return nullptr;
  // Only a number operand of '-' is folded into the literal. For `--5`, the inner call already
  // yields the literal "-5"; the outer '-' sees text[0] == '-' and builds a Unary Negate around
  // it.
  if (t.type == TokenType::Minus && operand->kind == ExprKind::Literal) {
    auto& lit = static_cast<Literal&>(*operand);
    if (lit.literalKind == LiteralKind::Number && lit.text[0] != '-') {
      // A negative number is one literal, so it reports and converts as written.
      if (t.end == lit.span.begin) {
        // The minus touches the digits, as in `-5`, so one slice of the source covers both and no
        // copy is needed. With a space, as in `- 5`, the else branch copies the joined text "-5"
        // into the arena.
        lit.text = text_.substr(t.begin, lit.span.end - t.begin);
      } else {
        std::string joined = "-";
        joined += lit.text;
        lit.text = arena_->copy(joined);
      }
      // The literal's span widens to start at the minus, so diagnostics point at the whole
      // negative number.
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
      // The token's source text must pass Number::looksDecimal; otherwise the term is reported and
      // null is returned.
      if (!Number::looksDecimal(textOf(t))) {
        error(t.span(), "Invalid number literal",
              "Failed to recognize the value of this number literal.");
        return nullptr;
      }
      auto lit = node<Literal>(t.span());
      lit->literalKind = LiteralKind::Number;
      lit->text = textOf(t);
      term = std::move(lit);
      break;
    }
    case TokenType::Ident: {
      next();
      // The '(' check comes before the keyword names, so `true(...)` parses as a function call,
      // not as a bool.
      if (peek().type == TokenType::OParen) {
        term = parseFunctionCall(t);
        break;
      }
      std::string_view name = textOf(t);
      if (name == "true" || name == "false") {
        auto lit = node<Literal>(t.span());
        lit->literalKind = LiteralKind::Bool;
        lit->boolValue = name == "true";
        term = std::move(lit);
      } else if (name == "null") {
        // null is a Literal whose literalKind is left as the node's default; only its span is set.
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
      // The message names the token type found, or "the end of the file" at Eof.
      error(t.span(), "Invalid expression",
            "An expression is expected here, but there is " +
                (t.type == TokenType::Eof ? std::string("the end of the file")
                                          : "a " + std::string(tokenTypeName(t.type))) +
                ".");
      return nullptr;
  }
  if (!term)
    return nullptr;
  // Only a following '.' or '[' leads to parsePostfix; any other token returns the term unchanged.
  TokenType after = peek().type;
  if (after != TokenType::Dot && after != TokenType::OBrack)
    return term;  // most terms have no attribute access or index after them
  return parsePostfix(std::move(term));
}

// Applies `.name`, legacy `.0`, `.*`, `[*]` and `[expr]` steps, one per turn, each wrapping the
// term built so far. Every step counts one level of nesting. A break before result is set, such as
// on an error or on depth overflow, makes the whole term null.
ExprPtr Parser::parsePostfix(ExprPtr term) {
  int chain = 0;
  ExprPtr result;
  while (true) {
    Token t = peek();
    if (t.type != TokenType::Dot && t.type != TokenType::OBrack) {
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
      // term->span.begin is passed, so every step's node spans from the start of the first term.
      DotStep step = parseDotStep(term, term->span.begin);
      if (step == DotStep::Applied)
        continue;
      if (step == DotStep::Failed)
        break;
      // parseDotStep read nothing, so both the dot and the next token are still unread; only `.*`
      // is valid from here.
      next();
      Token n1 = peek();
      if (n1.type != TokenType::Star) {
        error(n1.span(), "Invalid attribute name", "An attribute name is expected after the dot.");
        break;
      }
      next();
      // The marker span covers the dot and the star: for `a.*` it is the two characters ".*".
      term = parseSplat(std::move(term), Span{t.begin, n1.end}, false);
      if (!term)
        break;
      continue;
    }
    // An opening bracket: a full splat or an index.
    if (peekAt(1).type == TokenType::Star && peekAt(2).type == TokenType::CBrack) {
      next();
      next();
      // The third token read here is the ']' already seen by peekAt(2).
      Token close = next();
      term = parseSplat(std::move(term), Span{t.begin, close.end}, true);
      if (!term)
        break;
      continue;
    }
    size_t begin = term->span.begin;
    term = parseIndexStep(std::move(term), begin, t);
    if (!term)
      break;
  }
  depth_ -= chain;
  return result;
}

// A `.name` or legacy `.0` step on `on`, whose span starts at `begin`, when one comes next.
Parser::DotStep Parser::parseDotStep(ExprPtr& on, size_t begin) {
  // Only peeks: when neither a name nor a number follows, nothing is read and DotStep::None tells
  // the caller to handle the dot itself.
  Token dot = peek();
  Token n1 = peekAt(1);
  if (n1.type == TokenType::Ident) {
    next();
    next();
    auto g = node<GetAttr>(Span{begin, n1.end});
    g->name = textOf(n1);
    g->stepSpan = Span{dot.begin, n1.end};
    g->object = std::move(on);
    on = std::move(g);
    return DotStep::Applied;
  }
  if (n1.type != TokenType::NumberLit)
    return DotStep::None;
  next();
  next();
  std::string_view digits = textOf(n1);
  // A number token that holds a dot or exponent, such as 1.5, fails here: the check accepts digits
  // only.
  if (!isWholeNumber(digits)) {
    error(n1.span(), "Invalid legacy index syntax",
          "An index written after a dot takes a whole number only; write chained indexes "
          "with brackets, as in [0][1].");
    return DotStep::Failed;
  }
  // The digits become a Number literal key. legacy marks the node as written with a dot, and
  // bracketSpan covers the dot and the digits.
  auto key = node<Literal>(n1.span());
  key->literalKind = LiteralKind::Number;
  key->text = digits;
  auto ix = node<Index>(Span{begin, n1.end});
  ix->bracketSpan = Span{dot.begin, n1.end};
  ix->legacy = true;
  ix->collection = std::move(on);
  ix->key = std::move(key);
  on = std::move(ix);
  return DotStep::Applied;
}

// A bracketed index on `on`, whose span starts at `begin`; `open` is the next token, the
// bracket. Null once a problem has been reported.
ExprPtr Parser::parseIndexStep(ExprPtr on, size_t begin, const Token& open) {
  // Reads the '[' that open refers to.
  next();
  // With line ends off, a line break inside the brackets does not end the key expression.
  NewlineScope nl(tokens_, false);
  ExprPtr key = parseExpression();
  if (!key) {
    // Recovery skips to the ']' so parsing can go on after the index; the null return makes
    // parsePostfix and parseSplat stop.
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
  // The node spans from begin, the start of the whole chain, while bracketSpan covers only
  // `[key]`.
  auto ix = node<Index>(Span{begin, close.end});
  ix->bracketSpan = Span{open.begin, close.end};
  ix->collection = std::move(on);
  ix->key = std::move(key);
  return ix;
}

// Steps after the marker apply to a SplatItem placeholder, not to the source. An attribute splat
// takes dot steps only, and a full splat also takes indexes. So `a[*].b[0]` puts `.b[0]` inside
// the splat, while for `a.*.b[0]` the `[0]` is left to parsePostfix and indexes the splat's
// result.
ExprPtr Parser::parseSplat(ExprPtr source, Span marker, bool full) {
  ExprPtr each = node<SplatItem>(marker);
  while (true) {
    Token t = peek();
    if (t.type == TokenType::Dot) {
      DotStep step = parseDotStep(each, marker.begin);
      if (step == DotStep::Applied)
        continue;
      if (step == DotStep::Failed)
        return nullptr;
      break;  // another splat or an error: left to the caller
    }
    // A '[' followed by '*' starts another splat, so it ends this one and is left to parsePostfix.
    if (full && t.type == TokenType::OBrack && peekAt(1).type != TokenType::Star) {
      each = parseIndexStep(std::move(each), marker.begin, t);
      if (!each)
        return nullptr;
      continue;
    }
    break;
  }
  // std::max covers the case with no steps: each is then the bare SplatItem, and its span is the
  // marker itself.
  auto s = node<Splat>(Span{source->span.begin, std::max(marker.end, each->span.end)});
  s->markerSpan = marker;
  s->full = full;
  s->collection = std::move(source);
  s->each = std::move(each);
  return s;
}

// The name token is already read by parseTerm; open is the '('. Arguments are pushed onto
// exprStack_ past the mark args and collected from there by take, so nested calls stacking their
// own arguments above don't mix with these.
ExprPtr Parser::parseFunctionCall(const Token& name) {
  static constexpr ListWords kArguments{
      "function call", "closing parenthesis", "Missing argument separator",
      "A comma (\",\") must separate the arguments of a function call, and a closing "
      "parenthesis (\")\") must end them."};
  Token open = next();
  DepthGuard depth(*this, open.span());
  if (!depth.ok)
    return nullptr;
  NewlineScope nl(tokens_, false);
  auto call = node<FunctionCall>(name.span());
  call->name = textOf(name);
  call->nameSpan = name.span();
  call->openParenSpan = open.span();
  StackMark args(exprStack_);
  // Passing &call->expandFinal lets a trailing `...` mark the last argument as expanded, as in
  // `f(xs...)`.
  if (!parseExpressionList(open, TokenType::CParen, kArguments, &call->expandFinal))
    return nullptr;
  // On success parseExpressionList leaves the ')' unread, so it is read here.
  Token close = next();
  call->args = take(exprStack_, args.begin());
  call->closeParenSpan = close.span();
  // The call's span starts at the function name, not at the '('.
  call->span = Span{name.begin, close.end};
  return call;
}

// Parses expressions separated by commas onto the expression stack, up to `close`, which it
// leaves for the caller. With `expanded`, "..." may follow the last expression and sets it.
// False once an error has been reported (recovered to `close`).
bool Parser::parseExpressionList(const Token& open, TokenType close, const ListWords& words,
                                 bool* expanded) {
  // An empty list `()` returns at once. A comma followed by the closer, as in `f(a, b,)`, also
  // ends the list, so a trailing comma is accepted.
  while (true) {
    Token t = peek();
    if (t.type == close)
      return true;
    // At the end of input, unclosedAtEof reports the unclosed list and parsing of this list stops,
    // instead of an "Invalid expression" at Eof.
    if (unclosedAtEof(t, open, words.what, words.closer))
      return false;
    ExprPtr item = parseExpression();
    if (!item) {
      recoverTo(close);
      return false;
    }
    exprStack_.push_back(item);
    t = peek();
    // Only calls pass expanded; in a tuple, `...` falls through to the separator error.
    if (expanded && t.type == TokenType::Ellipsis) {
      next();
      *expanded = true;
      t = peek();
      // `...` must come just before the closer: `f(a..., b)` is reported here.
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
    if (t.type == close)
      return true;
    if (unclosedAtEof(t, open, words.what, words.closer))
      return false;
    error(t.span(), words.separatorSummary, words.separatorDetail);
    recoverTo(close);
    return false;
  }
}

// The Parens node is kept rather than returning inner, so its span covers both parentheses.
ExprPtr Parser::parseParens() {
  Token open = next();
  DepthGuard depth(*this, open.span());
  if (!depth.ok)
    return nullptr;
  NewlineScope nl(tokens_, false);
  ExprPtr inner = parseExpression();
  if (!inner) {
    recoverTo(TokenType::CParen);
    return nullptr;
  }
  Token close = peek();
  // At the end of input, unclosedAtEof reports the unclosed parenthesis; other wrong tokens get
  // the unbalanced message below.
  if (unclosedAtEof(close, open, "parenthesis", "closing parenthesis"))
    return nullptr;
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
  if (!depth.ok)
    return nullptr;
  NewlineScope nl(tokens_, false);
  // The keyword check runs with line ends off, so `[` and then `for` on the next line still start
  // a for expression.
  if (isKeyword(peek(), "for"))
    return parseFor(open, false);
  // The span starts as the '[' alone and is widened to the ']' once the items are read.
  auto tuple = node<Tuple>(open.span());
  tuple->openSpan = open.span();
  StackMark items(exprStack_);
  if (!parseExpressionList(open, TokenType::CBrack, kItems, nullptr))
    return nullptr;
  Token close = next();
  tuple->items = take(exprStack_, items.begin());
  tuple->span = Span{open.begin, close.end};
  return tuple;
}

// The `for` check sits in its own block with line ends off, so a line break after `{` still allows
// a for expression. The outer scope then turns line ends on for the items.
ExprPtr Parser::parseObject() {
  Token open = next();
  DepthGuard depth(*this, open.span());
  if (!depth.ok)
    return nullptr;
  {
    NewlineScope nl(tokens_, false);
    if (isKeyword(peek(), "for"))
      return parseFor(open, true);
  }
  // Items are separated by commas or line ends, so line ends matter here.
  NewlineScope nl(tokens_, true);
  auto object = node<Object>(open.span());
  object->openSpan = open.span();
  StackMark items(objectItems_);
  while (true) {
    // Blank lines, and the line end after `{`, are skipped before each item.
    while (peek().type == TokenType::Newline)
      next();
    Token t = peek();
    if (t.type == TokenType::CBrace)
      break;
    if (unclosedAtEof(t, open, "object", "closing brace"))
      return nullptr;
    ExprPtr key;
    TokenType after = peekAt(1).type;
    // A bare name counts as a key only when '=' or ':' follows it, so `a.b = 1` parses a.b as an
    // expression. `true` and `false` become bool keys, and `null` keeps the Literal's default
    // kind.
    if (t.type == TokenType::Ident && (after == TokenType::Equal || after == TokenType::Colon)) {
      // A bare name is the key's text, not a variable.
      next();
      auto lit = node<Literal>(t.span());
      std::string_view name = textOf(t);
      if (name == "true" || name == "false") {
        lit->literalKind = LiteralKind::Bool;
        lit->boolValue = name == "true";
      } else if (name != "null") {
        lit->literalKind = LiteralKind::String;
        lit->text = name;
      }
      key = std::move(lit);
    } else {
      // Any other key is a full expression, such as `"k"` or `(var)`.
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
    // A comma or a line end after a value goes on to the next item. In `{a = 1, }` the loop then
    // skips blanks, finds the '}', and accepts the trailing comma.
    if (t.type == TokenType::Comma || t.type == TokenType::Newline) {
      next();
      continue;
    }
    if (t.type == TokenType::CBrace)
      break;
    if (unclosedAtEof(t, open, "object", "closing brace"))
      return nullptr;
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

// The names after `for` up to and including the keyword `in`, in a `for` expression or
// directive; reports a problem under `summary` and recovers to `closer` when they are wrong.
std::optional<Parser::ForVariables> Parser::parseForVariables(std::string_view summary,
                                                              TokenType closer) {
  // Each failure reports under the caller's summary and skips to closer, so a for expression and a
  // for directive recover inside their own delimiters.
  auto fail = [&](const Token& at, std::string detail) -> std::optional<ForVariables> {
    error(at.span(), summary, std::move(detail));
    recoverTo(closer);
    return std::nullopt;
  };
  ForVariables vars;
  Token first = next();
  if (first.type != TokenType::Ident)
    return fail(first, "A variable name must follow the keyword \"for\".");
  vars.valueVar = textOf(first);
  vars.valueVarSpan = first.span();
  // With two names the first becomes the key and the second the value: `for k, v in m` sets keyVar
  // = k and valueVar = v. A single name is only the value.
  if (peek().type == TokenType::Comma) {
    next();
    Token second = next();
    if (second.type != TokenType::Ident)
      return fail(second, "A second variable name must follow the comma.");
    vars.keyVar = vars.valueVar;
    vars.keyVarSpan = vars.valueVarSpan;
    vars.valueVar = textOf(second);
    vars.valueVarSpan = second.span();
  }
  // The keyword `in` is read here, so the caller goes on straight to the collection expression.
  Token in = next();
  if (!isKeyword(in, "in"))
    return fail(in, "The keyword \"in\" must follow the variable names.");
  return vars;
}

// open is the '[' or '{', already read. This reads `for`, the names, the collection, ':', the
// result (with `=>` and a value for objects), an optional `...` and `if` clause, and then the
// closer.
ExprPtr Parser::parseFor(const Token& open, bool object) {
  NewlineScope nl(tokens_, false);
  const TokenType closer = object ? TokenType::CBrace : TokenType::CBrack;
  auto fail = [&](const Token& at, std::string detail) -> ExprPtr {
    error(at.span(), "Invalid for expression", std::move(detail));
    recoverTo(closer);
    return nullptr;
  };
  next();  // the keyword
  auto f = node<For>(open.span());
  f->openSpan = open.span();
  std::optional<ForVariables> vars = parseForVariables("Invalid for expression", closer);
  if (!vars)
    return nullptr;
  f->keyVar = vars->keyVar;
  f->keyVarSpan = vars->keyVarSpan;
  f->valueVar = vars->valueVar;
  f->valueVarSpan = vars->valueVarSpan;
  f->collection = parseExpression();
  if (!f->collection) {
    recoverTo(closer);
    return nullptr;
  }
  // next() reads the token whatever it is, so a missing colon is reported at the token found
  // there.
  Token colon = next();
  if (colon.type != TokenType::Colon)
    return fail(colon, "A colon (\":\") must follow the collection expression.");
  ExprPtr firstResult = parseExpression();
  if (!firstResult) {
    recoverTo(closer);
    return nullptr;
  }
  if (object) {
    f->key = std::move(firstResult);
    Token arrow = next();
    if (arrow.type != TokenType::FatArrow)
      return fail(arrow, "An object for expression needs \"=>\" between the key and the value.");
    f->value = parseExpression();
    if (!f->value) {
      recoverTo(closer);
      return nullptr;
    }
    // `...` after the value sets grouping; only object for expressions check for it.
    if (peek().type == TokenType::Ellipsis) {
      next();
      f->grouping = true;
    }
  } else {
    f->value = std::move(firstResult);
    Token t = peek();
    // The tuple form rejects `=>` at once, with a message pointing to braces.
    if (t.type == TokenType::FatArrow)
      return fail(t, "A tuple for expression takes no key; use braces to build an object.");
  }
  // The `if` filter is optional and comes after the result, before the closer.
  if (isKeyword(peek(), "if")) {
    next();
    f->condition = parseExpression();
    if (!f->condition) {
      recoverTo(closer);
      return nullptr;
    }
  }
  // The closer is read whatever it is; a wrong token is reported through fail, which recovers to
  // closer.
  Token close = next();
  if (close.type != closer) {
    return fail(close, object ? "A closing brace (\"}\") must end the for expression."
                              : "A closing bracket (\"]\") must end the for expression.");
  }
  f->closeSpan = close.span();
  f->span = Span{open.begin, close.end};
  return f;
}

// Line ends are off for the whole input, so the expression may span lines. Text after it is
// reported, but the parsed expression is still returned.
ExprPtr Parser::parseStandaloneExpression() {
  NewlineScope nl(tokens_, false);
  ExprPtr expr = parseExpression();
  if (!expr)
    return nullptr;
  Token t = peek();
  if (t.type != TokenType::Eof) {
    error(t.span(), "Extra characters after expression",
          "Only one expression is expected; the text after it is not part of it.");
  }
  return expr;
}

}  // namespace hcl
