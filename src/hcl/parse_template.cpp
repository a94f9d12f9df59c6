// SPDX-License-Identifier: Apache-2.0
// Templates: quoted strings and heredocs with their interpolations, directives, strip markers
// and heredoc indentation.

#include <utf8proc.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "hcl/lexer.hpp"
#include "hcl/parser_impl.hpp"

namespace hcl {

namespace {

// Length of the white-space code point starting at `pos`, or 0.
size_t spaceAt(std::string_view s, size_t pos) {
  base::Rune r = base::runeAt(s, pos);
  if (r.code < 0)
    return 0;
  if (r.code < 0x80)
    return (r.code == ' ' || (r.code >= '\t' && r.code <= '\r')) ? 1 : 0;
  utf8proc_category_t cat = utf8proc_category(r.code);
  bool space = r.code == 0x85 || cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
               cat == UTF8PROC_CATEGORY_ZP;
  return space ? r.length : 0;
}

// Length of the white-space code point ending just before `end`, or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // A code point is at most four bytes; find the one that ends exactly at `end`.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    size_t start = end - len;
    if (len > 1 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      continue;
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
    if (n == 0)
      break;
    in.bytes += n;
    ++in.chars;
  }
  return in;
}

void trimLeft(std::string_view& s) {
  size_t p = 0;
  while (size_t n = spaceAt(s, p))
    p += n;
  s.remove_prefix(p);
}

void trimRight(std::string_view& s) {
  size_t end = s.size();
  while (size_t n = spaceBefore(s, end))
    end -= n;
  s.remove_suffix(s.size() - end);
}

}  // namespace

// Reports the invalid escape sequences of quoted-template literal text, in file order with the
// syntax problems.
void Parser::checkEscapes(const Token& t) {
  Diagnostics bad = escapeProblems(src_, t.span());
  syntax_.insert(syntax_.end(), std::make_move_iterator(bad.begin()),
                 std::make_move_iterator(bad.end()));
}

// Quoted-template literal text with its escapes resolved: the source text itself unless
// something had to be rewritten.
std::string_view Parser::quotedText(const Token& t) {
  if (!t.rewritten)
    return textOf(t);
  checkEscapes(t);
  return arena_->copy(unescapeQuoted(textOf(t)));
}

std::string_view Parser::heredocText(const Token& t) {
  return t.rewritten ? arena_->copy(unescapeHeredoc(textOf(t))) : textOf(t);
}

// Parses one `${...}` or `%{...}` whose opening token is `start` (already read).
bool Parser::parseTemplateSequence(const Token& start) {
  DepthGuard depth(*this, start.span());
  if (!depth.ok)
    return false;
  NewlineScope nl(tokens_, false);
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
      std::optional<ForVariables> vars =
          parseForVariables("Invalid for directive", TokenType::TemplateSeqEnd);
      if (!vars)
        return false;
      item.keyVar = vars->keyVar;
      item.keyVarSpan = vars->keyVarSpan;
      item.valueVar = vars->valueVar;
      item.valueVarSpan = vars->valueVarSpan;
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
  if (!depth.ok)
    return nullptr;
  NewlineScope nl(tokens_, true);
  if (ExprPtr plain = plainQuotedString(open))
    return plain;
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
  return assembleTemplate(items.begin(), Span{open.begin, tokens_.lastEnd()}, false);
}

// A quoted string of plain text only, by far the most common kind, built without the template
// machinery; null when the string holds anything else, with nothing read.
ExprPtr Parser::plainQuotedString(const Token& open) {
  Token t = peekRaw();
  const bool empty = t.type == TokenType::CQuote;
  if (!empty && !(t.type == TokenType::QuotedLit && peekRaw(1).type == TokenType::CQuote))
    return nullptr;
  // "" has one empty part, just after the closing quote.
  auto lit = node<Literal>(empty ? Span{t.end, t.end} : t.span());
  lit->literalKind = LiteralKind::String;
  if (!empty) {
    lit->text = quotedText(t);
    nextRaw();
  }
  nextRaw();  // the closing quote
  auto tmpl = node<Template>(Span{open.begin, tokens_.lastEnd()});
  ExprPtr part = lit;
  tmpl->parts = arena_->copy(std::span<const ExprPtr>(&part, 1));
  return tmpl;
}

ExprPtr Parser::parseHeredoc() {
  Token open = next();
  DepthGuard depth(*this, open.span());
  if (!depth.ok)
    return nullptr;
  NewlineScope nl(tokens_, true);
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
    while (!marker.empty() && (marker.back() == '\n' || marker.back() == '\r'))
      marker.remove_suffix(1);
    error(open.span(), "Unterminated heredoc",
          "There is no line holding only the closing marker " + base::quote(marker) +
              " before the end of the file.");
    return nullptr;
  }
  if (flush)
    stripHeredocIndent(items.begin());
  if (templateItems_.size() == items.begin()) {
    TemplateItem lit;
    lit.span = Span{open.end, open.end};
    templateItems_.push_back(lit);
  }
  return assembleTemplate(items.begin(), Span{open.begin, tokens_.lastEnd()}, true);
}

// Removes the smallest indentation shared by the lines of the items from `begin` on, counted
// in white-space characters (tabs and Unicode spaces count one each); blank lines do not count.
void Parser::stripHeredocIndent(size_t begin) {
  std::span<TemplateItem> all(templateItems_.data() + begin, templateItems_.size() - begin);
  size_t common = std::string::npos;
  for (const auto& item : all) {
    if (!item.lineStart)
      continue;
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
    if (rest.empty() || rest.front() == '\n' || rest.substr(0, 2) == "\r\n")
      continue;
    common = std::min(common, in.chars);
  }
  if (common == std::string::npos)
    common = 0;
  for (auto& item : all)
    if (item.lineStart && item.kind == TemplateItem::Lit)
      item.text.remove_prefix(indentOf(item.text, common).bytes);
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
  if (frame.openText && frame.textJoined)
    frame.openText->text = arena_->copy(joined_);
  frame.openText = nullptr;
  frame.textJoined = false;
}

ExprPtr Parser::assembleTemplate(size_t begin, Span whole, bool heredoc) {
  std::span<TemplateItem> items(templateItems_.data() + begin, templateItems_.size() - begin);
  // Strip markers trim the literal text next to them.
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == TemplateItem::Lit)
      continue;
    if (items[i].stripBefore && i > 0 && items[i - 1].kind == TemplateItem::Lit)
      trimRight(items[i - 1].text);
    if (items[i].stripAfter && i + 1 < items.size() && items[i + 1].kind == TemplateItem::Lit)
      trimLeft(items[i + 1].text);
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
    if (item.kind != TemplateItem::Lit)
      closeText(stack.back());
    switch (item.kind) {
      case TemplateItem::Lit:
        if (!item.text.empty() || items.size() == 1) {
          if (stack.size() == 1)
            ++rootOthers;
          appendText(stack.back(), item);
        }
        break;
      case TemplateItem::Interp:
        if (stack.size() == 1)
          ++rootInterps;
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
        if (stack.size() == 1)
          ++rootOthers;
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

}  // namespace hcl
