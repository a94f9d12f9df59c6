// SPDX-License-Identifier: Apache-2.0
#include "hcl/parser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "base/quote.hpp"
#include "hcl/eval.hpp"
#include "hcl/lexer.hpp"

namespace hcl {
namespace {

// A compact one-line picture of an expression tree, so cases fit on one line.
std::string dump(const Expression& e);

// Writes "(tpl" and then each part, one space before each. An empty quoted string still gives one
// empty text part, so `""` dumps as (tpl "") and not as (tpl).
std::string dumpTemplate(const Template& t) {
  std::string out = "(tpl";
  for (const auto& p : t.parts) {
    out += ' ';
    out += dump(*p);
  }
  return out + ")";
}

// Works by recursion on the node kind. Each composite kind becomes a parenthesized prefix form,
// such as "(. obj name)" or "(? cond t f)". Tuples and objects keep bracket and brace shapes, so a
// case's expected text mirrors the tree's nesting.
std::string dump(const Expression& e) {
  switch (e.kind) {
    case ExprKind::Literal: {
      const auto& l = e.as<Literal>();
      switch (l.literalKind) {
        case LiteralKind::Null:
          return "null";
        case LiteralKind::Bool:
          return l.boolValue ? "true" : "false";
        case LiteralKind::Number:
          // Numbers come back as their source text, not as a parsed value, so "0.50" and "1E+3"
          // dump exactly as written.
          return std::string(l.text);
        case LiteralKind::String:
          // base::quote escapes the text, so a decoded newline or tab in a string shows as \n or
          // \t in the expected strings.
          return base::quote(l.text);
      }
      // Reached only when literalKind holds none of the four handled enumerators.
      return "?";
    }
    case ExprKind::Template:
      return dumpTemplate(e.as<Template>());
    case ExprKind::TemplateWrap:
      return "(wrap " + dump(*e.as<TemplateWrap>().inner) + ")";
    case ExprKind::TemplateIf: {
      const auto& d = e.as<TemplateIf>();
      std::string out = "(if " + dump(*d.condition) + " " + dumpTemplate(*d.thenPart);
      if (d.elsePart)
        out += " " + dumpTemplate(*d.elsePart);
      return out + ")";
    }
    case ExprKind::TemplateFor: {
      const auto& d = e.as<TemplateFor>();
      // The key variable is printed only when the for has one, so "%{ for k, v in m }" gives
      // "(tfor k v m ...)" and a one-variable for gives "(tfor v ...)".
      return "(tfor " + (d.keyVar.empty() ? "" : std::string(d.keyVar) + " ") +
             std::string(d.valueVar) + " " + dump(*d.collection) + " " + dumpTemplate(*d.body) +
             ")";
    }
    case ExprKind::Variable:
      return std::string(e.as<Variable>().name);
    case ExprKind::GetAttr:
      return "(. " + dump(*e.as<GetAttr>().object) + " " + std::string(e.as<GetAttr>().name) + ")";
    case ExprKind::Index: {
      const auto& i = e.as<Index>();
      // `legacy` separates the dotted form a.0, dumped "(.[] a 0)", from the bracket form a[0],
      // dumped "([] a 0)".
      return std::string(i.legacy ? "(.[] " : "([] ") + dump(*i.collection) + " " + dump(*i.key) +
             ")";
    }
    case ExprKind::Splat: {
      const auto& s = e.as<Splat>();
      // `full` marks the bracket form [*], dumped "splat[]"; the dot form .* is "splat*". `each`
      // is the traversal applied to every element, written relative to the "@" placeholder.
      return std::string(s.full ? "(splat[] " : "(splat* ") + dump(*s.collection) + " " +
             dump(*s.each) + ")";
    }
    case ExprKind::SplatItem:
      // The placeholder for the current element inside a splat's `each`; a splat with nothing
      // after it dumps as (splat* a @).
      return "@";
    case ExprKind::FunctionCall: {
      const auto& c = e.as<FunctionCall>();
      std::string out = "(call " + std::string(c.name);
      for (const auto& a : c.args)
        out += " " + dump(*a);
      // expandFinal marks a last argument written with "...", as in f(1, x...), which dumps "(call
      // f 1 x ...)".
      return out + (c.expandFinal ? " ...)" : ")");
    }
    case ExprKind::Conditional: {
      const auto& c = e.as<Conditional>();
      return "(? " + dump(*c.condition) + " " + dump(*c.trueResult) + " " + dump(*c.falseResult) +
             ")";
    }
    case ExprKind::Binary: {
      const auto& b = e.as<Binary>();
      return "(" + std::string(binaryOpText(b.op)) + " " + dump(*b.lhs) + " " + dump(*b.rhs) + ")";
    }
    case ExprKind::Unary: {
      const auto& u = e.as<Unary>();
      return std::string(u.op == UnaryOp::Not ? "(! " : "(neg ") + dump(*u.operand) + ")";
    }
    case ExprKind::Tuple: {
      std::string out = "[";
      for (const auto& i : e.as<Tuple>().items)
        out += (out.size() > 1 ? " " : "") + dump(*i);
      return out + "]";
    }
    case ExprKind::Object: {
      std::string out = "{";
      for (const auto& i : e.as<Object>().items)
        out += (out.size() > 1 ? " " : "") + dump(*i.key) + "=" + dump(*i.value);
      return out + "}";
    }
    case ExprKind::For: {
      const auto& f = e.as<For>();
      std::string out = "(for " + (f.keyVar.empty() ? "" : std::string(f.keyVar) + " ") +
                        std::string(f.valueVar) + " " + dump(*f.collection) + " :";
      // A key exists only in the object form with "=>", so tuple fors dump "(for v xs : v)" and
      // object fors add "k =>".
      if (f.key)
        out += " " + dump(*f.key) + " =>";
      out += " " + dump(*f.value);
      if (f.grouping)
        out += " ...";
      if (f.condition)
        out += " if " + dump(*f.condition);
      return out + ")";
    }
    case ExprKind::Parens:
      // Parentheses stay as their own node, which is why "(a + b) * c" dumps as (* (paren (+ a b))
      // c).
      return "(paren " + dump(*e.as<Parens>().inner) + ")";
  }
  return "?";
}

// Parses with the name "e.hcl". Any diagnostic replaces the dump with "error: " plus the rendered
// diagnostics, so error rows compare message text. An absent expression prints "null", the same
// text as the null literal.
std::string dumpExpression(const std::string& text) {
  ExpressionResult r = parseExpression(text, "e.hcl");
  if (!r.diagnostics.empty())
    return "error: " + render(r.diagnostics);
  return r.expr ? dump(*r.expr) : "null";
}

// Only the diagnostics of a whole-file parse under the name "t.hcl" are returned; the body is
// dropped.
std::string renderParse(const std::string& text) {
  return render(parse(text, "t.hcl").diagnostics);
}

struct Case {
  const char* input;
  const char* want;
};

// Operators bind by precedence, left to right within a level; unary binds tightest.
TEST(Parser, OperatorPrecedence) {
  // Each row pairs an input with its dump. For "1 + 2 * 3", * binds tighter, so the right side of
  // + is (* 2 3). "a - b - c" groups to the left. "-1" is one negative number literal, while "-
  // -1.5e3" is a negation applied to one. The conditional is lowest and groups to the right.
  const Case cases[] = {
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"a || b && c == d < e + f * g", "(|| a (&& b (== c (< d (+ e (* f g))))))"},
      {"a * b / c % d", "(% (/ (* a b) c) d)"},
      {"a - b - c", "(- (- a b) c)"},
      {"a != b == c", "(== (!= a b) c)"},
      {"a >= b <= c > d", "(> (<= (>= a b) c) d)"},
      {"!a == b", "(== (! a) b)"},
      {"-a * b", "(* (neg a) b)"},
      {"-1", "-1"},
      {"- -1.5e3", "(neg -1.5e3)"},
      {"-(1)", "(neg (paren 1))"},
      {"!!a", "(! (! a))"},
      {"(a + b) * c", "(* (paren (+ a b)) c)"},
      {"a ? b : c ? d : e", "(? a b (? c d e))"},
      {"a || b ? c + 1 : d", "(? (|| a b) (+ c 1) d)"},
  };
  // The input is streamed as the failure message so a failing row names itself.
  for (const auto& c : cases)
    EXPECT_EQ(dumpExpression(c.input), c.want) << c.input;
}

// Literals, references, calls and collection constructors.
TEST(Parser, Terms) {
  // Leading and trailing newlines around a standalone expression are allowed. A heredoc keeps its
  // last line end. Trailing commas in calls and tuples are dropped. Object keys may be names,
  // quoted strings, parenthesized expressions or the literals true and null. "{for = 1}" is an
  // error because "for" right after the brace begins a for expression, whose variable is missing
  // at column 6.
  const Case cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"0.50", "0.50"},
      {"1E+3", "1E+3"},
      {"foo-bar_2", "foo-bar_2"},
      {"\n\n\"x\"\n", "(tpl \"x\")"},
      {"\n<<EOT\nx\nEOT\n", "(tpl \"x\\n\")"},
      {"f()", "(call f)"},
      {"f(1, x...)", "(call f 1 x ...)"},
      {"f(\n1,\n2,\n)", "(call f 1 2)"},
      {"[]", "[]"},
      {"[1, \"a\", [x],]", "[1 (tpl \"a\") [x]]"},
      {"[\n1\n,\n2\n]", "[1 2]"},
      {"{}", "{}"},
      {"{a = 1, \"b\": 2, (c) = 3, true = 4, null = 5}",
       "{\"a\"=1 (tpl \"b\")=2 (paren c)=3 true=4 null=5}"},
      {"{\n  a = 1\n\n  b = 2,\n  c = 3\n}", "{\"a\"=1 \"b\"=2 \"c\"=3}"},
      {"{a.b = 1}", "{(. a b)=1}"},
      {"{for = 1}",
       "error: e.hcl:1,6-7: Invalid for expression; A variable name must follow the "
       "keyword \"for\"."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dumpExpression(c.input), c.want) << c.input;
}

// Attribute access, indexes (also the legacy .N form) and both splat forms.
TEST(Parser, Traversals) {
  // "a.*.b.c[0]" shows that a dot splat takes only attribute steps into `each`, so the [0] applies
  // to the whole result. "a[*].b[0].c" shows that a bracket splat also takes indexes. A second
  // splat wraps the first instead of joining its `each`.
  const Case cases[] = {
      {"a.b.c", "(. (. a b) c)"},
      {"a[0][\"k\"]", "([] ([] a 0) (tpl \"k\"))"},
      {"a.0.b", "(. (.[] a 0) b)"},
      {"a[\n1\n]", "([] a 1)"},
      {"a.*", "(splat* a @)"},
      {"a.*.b.c[0]", "([] (splat* a (. (. @ b) c)) 0)"},
      {"a[*].b[0].c", "(splat[] a (. ([] (. @ b) 0) c))"},
      {"a[*].b[*].c", "(splat[] (splat[] a (. @ b)) (. @ c))"},
      {"a.*.b.*.c", "(splat* (splat* a (. @ b)) (. @ c))"},
      {"f(x).y[0]", "([] (. (call f x) y) 0)"},
      {"[1][0]", "([] [1] 0)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dumpExpression(c.input), c.want) << c.input;
}

// For expressions in both forms, with a key variable, a filter and grouping.
TEST(Parser, ForExpressions) {
  // In order, these rows cover a key variable with an "if" filter, the object form with "=>",
  // grouping with "..." before the filter, and newlines inside the brackets. A nested for can be
  // the collection. "(for)" in parentheses is only a variable named for, since no for expression
  // starts there.
  const Case cases[] = {
      {"[for v in xs: v]", "(for v xs : v)"},
      {"[for i, v in xs: v if i < 2]", "(for i v xs : v if (< i 2))"},
      {"{for k, v in m: v => k}", "(for k v m : v => k)"},
      {"{for v in xs: v => v... if v}", "(for v xs : v => v ... if v)"},
      {"[\n  for v in xs :\n  v\n]", "(for v xs : v)"},
      {"[for v in [for w in x: w]: v]", "(for v (for w x : w) : v)"},
      {"[(for), foo]", "[(paren for) foo]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dumpExpression(c.input), c.want) << c.input;
}

// Quoted templates: escapes resolved, doubled introducers, strip markers, unwrapping, directives.
TEST(Parser, QuotedTemplates) {
  // A template holding only one interpolation, "${b}", becomes a (wrap b) instead of a one-part
  // template; "${""}${b}" has two parts and stays a template. "$${" and "%%{" give literal
  // introducers, while a lone $ or % stays as it is. A "~" strips the whitespace on its side of
  // the nearby text, so "a ${~ b ~} c" keeps "a" and "c".
  const Case cases[] = {
      {R"("")", R"((tpl ""))"},
      {R"("abc")", R"((tpl "abc"))"},
      {R"("a${b}c")", R"((tpl "a" b "c"))"},
      {R"("${b}")", R"((wrap b))"},
      {R"("${"${true}"}")", R"((wrap (wrap true)))"},
      {R"("${""}${b}")", R"((tpl (tpl "") b))"},
      {R"("\n\r\t\"\\")", R"((tpl "\n\r\t\"\\"))"},
      {R"("\u00e9\U0001F600")", "(tpl \"\xc3\xa9\xf0\x9f\x98\x80\")"},
      {R"("$${x}%%{y}$x%x")", R"((tpl "${x}%{y}$x%x"))"},
      {R"("a ${~ b ~} c")", R"((tpl "a" b "c"))"},
      {R"("a ${ b ~} ")", R"((tpl "a " b))"},
      {R"("%{ if a }x%{ else }y%{ endif }")", R"((tpl (if a (tpl "x") (tpl "y"))))"},
      {R"("%{ if a ~} x %{~ endif }")", R"((tpl (if a (tpl "x"))))"},
      {R"("%{ for k, v in m ~} ${v}, %{~ endfor }")", R"((tpl (tfor k v m (tpl v ","))))"},
      {R"("%{for v in [true]}${v}%{endfor}")", R"((tpl (tfor v [true] (tpl v))))"},
      {R"("%{ if a }%{ if b }x%{ endif }%{ endif }")", R"((tpl (if a (tpl (if b (tpl "x"))))))"},
      {R"("${ {a = 1}.a }")", R"((wrap (. {"a"=1} a)))"},
      {R"("n=${1.50} ${false}")", R"((tpl "n=" 1.50 " " false))"},
      {R"("${null}x")", R"((tpl null "x"))"},
  };
  // Each row runs through parseExpression, so quoting the input here is the whole test.
  for (const auto& c : cases)
    EXPECT_EQ(dumpExpression(c.input), c.want) << c.input;
}

// Heredocs keep their line ends; <<- removes the indentation common to non-blank lines.
TEST(Parser, Heredocs) {
  // Plain <<EOT keeps indentation and line ends, including CRLF, and its closing marker may be
  // indented. Escapes stay as written ("\\n" is two characters), but "$${" still collapses. "EOTX"
  // is not the marker. <<- removes the indentation common to non-blank lines, counting lines that
  // start with an interpolation. For example, "    a" with "  ${x}" share 2 columns, which gives "
  // a\n". Each whitespace character counts as one column: three spaces and one em space make four.
  const Case cases[] = {
      {"<<EOT\nhello\n  ${x}\nEOT\n", R"((tpl "hello\n  " x "\n"))"},
      {"<<EOT\nEOT", R"((tpl ""))"},
      {"<<EOT\n  a\n  EOT\n", R"((tpl "  a\n"))"},
      {"<<-EOT\n    a\n      b\n    EOT\n", R"((tpl "a\n  b\n"))"},
      {"<<-EOT\n    a\n\n    b\nEOT", R"((tpl "a\n\nb\n"))"},
      {"<<-EOT\n    a\n  ${x}\n    EOT", R"((tpl "  a\n" x "\n"))"},
      {"<<-EOT\n    a\n${x}\n    EOT", R"((tpl "    a\n" x "\n"))"},
      {"<<EOT\r\nx\r\nEOT\r\n", R"((tpl "x\r\n"))"},
      {"<<EOT\n$${a} \"q\" \\n\nEOT\n", R"((tpl "${a} \"q\" \\n\n"))"},
      {"<<EOT\nEOTX\nEOT\n", R"((tpl "EOTX\n"))"},
      // Rows taken from the public HCL suite's heredoc samples.
      {"<<EOT\n    NOT EOT\n  EOT\n", R"((tpl "    NOT EOT\n"))"},
      {"<<-EOT\n    Foo\n  Bar\n    Baz\n  EOT\n", R"((tpl "  Foo\nBar\n  Baz\n"))"},
      {"<<-EOT\n\tFoo\n  Bar\n  Baz\n  EOT\n", R"((tpl "Foo\n Bar\n Baz\n"))"},
      {"<<-EOT\n   \u2003\u2003Foo\n    Bar\n  EOT\n", R"((tpl "\u2003Foo\nBar\n"))"},
      {"<<-EOT\n    Foo\n      ${bar}\n    Baz\n  EOT\n", R"((tpl "Foo\n  " bar "\nBaz\n"))"},
      {"<<-EOT\n    Foo\n\n    Bar\n  EOT\n", R"((tpl "Foo\n\nBar\n"))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dumpExpression(c.input), c.want) << c.input;
}

// Every syntax problem named in the configuration guide, with its exact text and place.
TEST(Parser, BodyDiagnostics) {
  const Case cases[] = {
      {"server \"web1\" {\n  host = \"a\"\n  host = \"b\"\n}\n",
       "t.hcl:3,3-7: Attribute redefined; The argument \"host\" was already set at t.hcl:2,3-7. "
       "Each argument may be set only once."},
      {"server \"a\" {\n  host = \"x\"\n",
       "t.hcl:1,12-13: Unclosed configuration block; There is no closing brace for this block "
       "before the end of the file. This may be caused by incorrect brace nesting elsewhere in "
       "this file."},
      {"a {\n",
       "t.hcl:1,3-4: Unclosed configuration block; There is no closing brace for this "
       "block before the end of the file. This may be caused by incorrect brace nesting "
       "elsewhere in this file."},
      {"a { b = 1",
       "t.hcl:1,3-4: Unclosed configuration block; There is no closing brace for "
       "this block before the end of the file. This may be caused by incorrect "
       "brace nesting elsewhere in this file."},
      {"foo\n",
       "t.hcl:1,1-4: Argument or block definition required; An argument or block definition is "
       "required here. To set an argument, use the equals sign \"=\" to introduce the argument "
       "value."},
      {"\"x\" = 1\n",
       "t.hcl:1,1-2: Argument or block definition required; An argument or block definition is "
       "required here."},
      {"}\n",
       "t.hcl:1,1-2: Argument or block definition required; An argument or block "
       "definition is required here."},
      {"server \"a\"\n{\n}\n",
       "t.hcl:1,11-2,1: Invalid block definition; A block definition must have block content "
       "delimited by \"{\" and \"}\", starting on the same line as the block header."},
      {"server = \"web1\" {\n}\n",
       "t.hcl:1,8-9: Invalid block definition; The equals sign \"=\" indicates an argument "
       "definition, and must not be used when defining a block."},
      {"server \"a\" = {\n}\n",
       "t.hcl:1,12-13: Invalid block definition; The equals sign \"=\" indicates an argument "
       "definition, and must not be used when defining a block."},
      {"server \"a\"",
       "t.hcl:1,11-11: Invalid block definition; Either a quoted string block "
       "label or an opening brace (\"{\") is expected here."},
      {"server \"a\" {\n  user{ = true\n}\n",
       "t.hcl:2,9-10: Argument or block definition required; An argument or block definition is "
       "required here."},
      {"server \"a\" 5 {\n}\n",
       "t.hcl:1,12-13: Invalid block definition; Either a quoted string block label or an "
       "opening brace (\"{\") is expected here."},
      {"a = 1 b = 2\n",
       "t.hcl:1,7-8: Missing newline after argument; An argument definition must end with a "
       "newline."},
      {"a = 1, b = 2\n",
       "t.hcl:1,6-7: Unexpected comma after argument; Argument definitions must be separated by "
       "newlines, not commas. An argument definition must end with a newline."},
      {"server \"a\" {\n} x\n",
       "t.hcl:2,3-4: Missing newline after block definition; A block definition must end with a "
       "newline."},
      {"a = \"\xff\"\n",
       "t.hcl:1,6-7: Invalid character encoding; All input files must be UTF-8 encoded. Ensure "
       "that UTF-8 encoding is selected in your editor."},
      {"k = \"C:\\keys\\id\"\n",
       "t.hcl:1,8-10: Invalid escape sequence; The symbol \"k\" is not a valid escape sequence "
       "selector., and 1 other diagnostic(s)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(renderParse(c.input), c.want) << c.input;
}

// Other syntax problems: each names the first fault and where it is.
TEST(Parser, OtherDiagnostics) {
  // Each row expects the first diagnostic with its range. "a = 1 +\n" points at the newline itself
  // (1,8-2,1), and a value missing at end of file is the empty range 1,4-4. A malformed number
  // such as "22.22.0" is reported over its whole run of characters (8-15). Single quotes and "&"
  // also produce follow-on problems, counted in the rendered tail.
  const Case cases[] = {
      {"a = \"abc\nb = 1\n",
       "t.hcl:1,5-6: Unterminated string; There is no closing quote for this string before the "
       "end of the line; a quoted string must end on the line where it starts."},
      {"a = 1 +\n",
       "t.hcl:1,8-2,1: Invalid expression; An expression is expected here, but "
       "there is a newline."},
      {"a =",
       "t.hcl:1,4-4: Invalid expression; An expression is expected here, but there is the "
       "end of the file."},
      {"a = [1, 2\n",
       "t.hcl:1,5-6: Unclosed tuple; There is no closing bracket for this tuple "
       "before the end of the file."},
      {"a = [1 2]\n",
       "t.hcl:1,8-9: Missing item separator; A comma (\",\") must separate the "
       "items of a tuple, and a closing bracket (\"]\") must end them."},
      {"a = {b 1}\n",
       "t.hcl:1,8-9: Missing key/value separator; An equals sign (\"=\") or a "
       "colon (\":\") must follow the key of an object item."},
      {"a = {b = 1 c = 2}\n",
       "t.hcl:1,12-13: Missing attribute separator; A comma (\",\") or a "
       "line end must separate the items of an object, and a closing "
       "brace (\"}\") must end them."},
      {"a = x.\n",
       "t.hcl:1,7-2,1: Invalid attribute name; An attribute name is expected after "
       "the dot."},
      {"a = x.0.1\n",
       "t.hcl:1,7-10: Invalid legacy index syntax; An index written after a dot "
       "takes a whole number only; write chained indexes with brackets, as in "
       "[0][1]."},
      {"a = f(1 2)\n",
       "t.hcl:1,9-10: Missing argument separator; A comma (\",\") must separate "
       "the arguments of a function call, and a closing parenthesis (\")\") "
       "must end them."},
      {"a = f(x..., y)\n",
       "t.hcl:1,11-12: Missing closing parenthesis; An expanded argument "
       "(\"...\") must be the last argument of the call."},
      {"a = (1\n",
       "t.hcl:1,5-6: Unclosed parenthesis; There is no closing parenthesis for this "
       "parenthesis before the end of the file."},
      {"a = (1 2)\n",
       "t.hcl:1,8-9: Unbalanced parentheses; A closing parenthesis (\")\") must "
       "end the expression in parentheses."},
      {"a = b ? c\n",
       "t.hcl:1,10-2,1: Missing false expression in conditional; A conditional "
       "needs a colon (\":\") and a result for when the condition is false."},
      {"a = [for x y]\n",
       "t.hcl:1,12-13: Invalid for expression; The keyword \"in\" must "
       "follow the variable names."},
      {"a = [for x in y: x => x]\n",
       "t.hcl:1,20-22: Invalid for expression; A tuple for "
       "expression takes no key; use braces to build an object."},
      {"a = {for x in y: x}\n",
       "t.hcl:1,19-20: Invalid for expression; An object for "
       "expression needs \"=>\" between the key and the value."},
      {"a = \"%{ endif }\"\n",
       "t.hcl:1,6-16: Unexpected endif directive; An endif directive "
       "must close an if directive."},
      {"a = \"%{ if b }\"\n",
       "t.hcl:1,6-15: Unclosed if directive; There is no endif "
       "directive for this if directive in the template."},
      {"a = \"%{ else }\"\n",
       "t.hcl:1,6-15: Unexpected else directive; An else directive may "
       "appear only once, inside an if directive."},
      {"a = \"%{ bogus }\"\n",
       "t.hcl:1,9-14: Invalid template directive; A directive must start "
       "with one of the keywords \"if\", \"else\", \"endif\", \"for\" or "
       "\"endfor\"."},
      {"a = \"${ b c }\"\n",
       "t.hcl:1,11-12: Extra characters in template sequence; A closing "
       "brace (\"}\") must end this interpolation after its expression."},
      {"a = <<EOT\nabc\n",
       "t.hcl:1,5-2,1: Unterminated heredoc; There is no line holding only "
       "the closing marker \"EOT\" before the end of the file."},
      {"b \"x${y}\" {\n}\n",
       "t.hcl:1,5-7: Invalid block label; A block label is a plain string: "
       "it may not contain interpolations or directives. To write \"${\" "
       "or \"%{\" literally, double the first character."},
      {"b { c {} }\n",
       "t.hcl:1,5-8: Argument definition required; A block written on one line may contain "
       "only one argument definition. To set the argument \"c\", put an equals sign after its "
       "name; put a nested block on a line of its own."},
      {"b { c \"x\" {} }\n",
       "t.hcl:1,5-8: Argument definition required; A block written on one line may contain "
       "only one argument definition. To set the argument \"c\", put an equals sign after its "
       "name; put a nested block on a line of its own."},
      {"b { c d }\n",
       "t.hcl:1,5-8: Argument definition required; A block written on one line may contain "
       "only one argument definition. To set the argument \"c\", put an equals sign after its "
       "name; put a nested block on a line of its own."},
      {"server \"a\" {\n  tags { role<<EOF\nweb\nEOF\n  }\n}\n",
       "t.hcl:2,10-14: Argument or block definition required; An argument or block definition "
       "is required here. To set an argument, use the equals sign \"=\" to introduce the "
       "argument value."},
      {"b { c + 1 }\n",
       "t.hcl:1,5-6: Argument or block definition required; An argument or block definition "
       "is required here. To set an argument, use the equals sign \"=\" to introduce the "
       "argument value."},
      {"a = 1 ; b = 2\n",
       "t.hcl:1,7-8: Invalid character; The semicolon is not used in this "
       "language: put each argument or block on a line of its own, and "
       "separate the items of a collection with commas., and 1 other "
       "diagnostic(s)"},
      {"a = 'x'\n",
       "t.hcl:1,5-6: Invalid character; Single quotes do not delimit strings; use "
       "double quotes (\") instead., and 2 other diagnostic(s)"},
      {"a = b & c\n",
       "t.hcl:1,7-8: Invalid character; Bitwise operators are not supported; the "
       "logical operators are \"&&\", \"||\" and \"!\"., and 1 other "
       "diagnostic(s)"},
      {"a = 1 /* open\n",
       "t.hcl:1,7-9: Unterminated comment; There is no \"*/\" to close this "
       "comment before the end of the file."},
      {"a = \"\\ud800\"\n",
       "t.hcl:1,6-12: Invalid escape sequence; The escape sequence "
       "\"\\\\ud800\" does not stand for a Unicode character."},
      {"port = 22.22.0\n",
       "t.hcl:1,8-15: Invalid number literal; Failed to recognize the value of this number "
       "literal."},
      {"port = 1.5e3.2 + 1\n",
       "t.hcl:1,8-15: Invalid number literal; Failed to recognize the value of this number "
       "literal."},
      {"a = \"\xe2\x82\"\n",
       "t.hcl:1,6-7: Invalid character encoding; All input files must be UTF-8 encoded. Ensure "
       "that UTF-8 encoding is selected in your editor., and 1 other diagnostic(s)"},
      {"a = \"\\u12\"\n",
       "t.hcl:1,6-8: Invalid escape sequence; The symbol \"u\" is not a "
       "valid escape sequence selector."},
  };
  // renderParse rows check only the rendered text, so a range change or a wording change fails the
  // matching row.
  for (const auto& c : cases)
    EXPECT_EQ(renderParse(c.input), c.want) << c.input;
}

// Lexical problems come first, then the others in file order; after one syntax error only
// redefinitions and invalid escapes are still reported.
TEST(Parser, DiagnosticOrder) {
  const Case cases[] = {
      {"a = 1 2\nb = \"\xff\"\n",
       "t.hcl:2,6-7: Invalid character encoding; All input files must be UTF-8 encoded. Ensure "
       "that UTF-8 encoding is selected in your editor., and 1 other diagnostic(s)"},
      {"a = 1 2\nb = 3 4\nc = [\n",
       "t.hcl:1,7-8: Missing newline after argument; An argument definition must end with a "
       "newline."},
      {"a = 1 2\n\n\n\n\n\n\n\n\nb = \"C:\\keys\"\n",
       "t.hcl:1,7-8: Missing newline after argument; An argument definition must end with a "
       "newline., and 1 other diagnostic(s)"},
      {"port = 2222\nport = 2222=>\n",
       "t.hcl:2,12-14: Missing newline after argument; An argument definition must end with a "
       "newline., and 1 other diagnostic(s)"},
      {"a = 1\na = 2\nb = 1 2\n",
       "t.hcl:2,1-2: Attribute redefined; The argument \"a\" was already set at t.hcl:1,1-2. Each "
       "argument may be set only once., and 1 other diagnostic(s)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(renderParse(c.input), c.want) << c.input;
}

// A repeated name is found however many attributes the body holds.
TEST(Parser, RedefinitionInLargeBody) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += 'a';
    text += std::to_string(i);
    text += " = ";
    text += std::to_string(i);
    text += '\n';
  }
  text += "a7 = 0\n";
  ParseResult r = parse(text, "big.hcl");
  EXPECT_EQ(render(r.diagnostics),
            "big.hcl:41,1-3: Attribute redefined; The argument \"a7\" was already set at "
            "big.hcl:8,1-3. Each argument may be set only once.");
  // The repeated a7 is reported but not added, so the body keeps exactly the 40 first definitions.
  EXPECT_EQ(r.file->body->attributes.size(), 40u);
}

// Bodies keep attributes and blocks in file order with their labels; the first definition wins.
TEST(Parser, Bodies) {
  // The one expected diagnostic is the redefined host. The labels cover a bare name (deploy) and a
  // quoted label whose \t escape is decoded.
  ParseResult r = parse(
      "# comment\nserver \"web1\" {\n  host = \"a\"\n  host = \"b\"\n}\n"
      "action deploy \"x\\ty\" {}\nempty {\n}\none { a = 1 }\ntop = 1 // trailing\n",
      "f.hcl");
  ASSERT_EQ(r.diagnostics.size(), 1u);
  const Body& body = *r.file->body;
  ASSERT_EQ(body.blocks.size(), 4u);
  ASSERT_EQ(body.attributes.size(), 1u);
  EXPECT_EQ(body.attributes[0].name, "top");
  // The range of "top = 1" ends at column 8, before the trailing comment.
  EXPECT_EQ(renderRange(body.attributes[0].range()), "f.hcl:10,1-8");

  const Block& server = body.blocks[0];
  EXPECT_EQ(server.type, "server");
  ASSERT_EQ(server.labels.size(), 1u);
  EXPECT_EQ(server.labels[0].value, "web1");
  EXPECT_EQ(renderRange(server.labelRange(0)), "f.hcl:2,8-14");
  EXPECT_EQ(renderRange(server.openBraceRange()), "f.hcl:2,15-16");
  // A body's missingItemRange is the empty range at its opening brace, 2,15-15.
  EXPECT_EQ(renderRange(server.body->missingItemRange()), "f.hcl:2,15-15");
  EXPECT_EQ(renderRange(server.range()), "f.hcl:2,1-5,2");
  ASSERT_EQ(server.body->attributes.size(), 1u);
  EXPECT_EQ(dump(*server.body->attribute("host")->expr), "(tpl \"a\")");
  EXPECT_EQ(server.body->attribute("port"), nullptr);

  const Block& action = body.blocks[1];
  ASSERT_EQ(action.labels.size(), 2u);
  EXPECT_EQ(action.labels[0].value, "deploy");
  EXPECT_EQ(action.labels[1].value, "x\ty");
  EXPECT_TRUE(action.body->attributes.empty());
  EXPECT_EQ(body.blocks[2].type, "empty");
  ASSERT_EQ(body.blocks[3].body->attributes.size(), 1u);
  EXPECT_EQ(body.blocks[3].body->attributes[0].name, "a");
}

// Files without content, and line ends of every kind, parse cleanly.
TEST(Parser, CleanInputs) {
  // None of these may produce a diagnostic. The last input has invalid bytes only inside comments,
  // so comment text is not checked for encoding. The input starting with a byte order mark relies
  // on parse() removing the mark.
  const char* inputs[] = {
      "",
      "\n\n",
      "# only a comment",
      "/* inline */\n// line\n",
      "a = 1\r\nb {\r\n  c = 2\r\n}\r\n",
      "a = 1",
      "b {}",
      "a = [\n  1,\n  2,\n]\n",
      "a = {\n  x = 1, y = 2\n  z = [\n  ]\n}\n",
      "a = <<EOT\nx\nEOT\nb = 2\n",
      "a = \"${ [\n 1 ] }\"\n",
      "\t a\t=\t1\n",
      "true  = true\nfalse = false\nnull = null\n",
      "nested {\n  inner \"x\" {\n    a = 1\n  }\n}\n",
      "\xef\xbb\xbf"
      "a = 1\n",
      "// an\xffther\n# \xfe\xc3\na = 1 /* \xed\xa0\x80 */\n",
  };
  for (const char* in : inputs) {
    ParseResult r = parse(in, "c.hcl");
    EXPECT_EQ(render(r.diagnostics), "") << base::quote(in);
    EXPECT_NE(r.file->body, nullptr);
  }
}

// A byte order mark cut short is no mark: each of its bytes is an invalid one where it stands,
// the first at the start of line 1 even when a line end splits the mark.
TEST(Parser, PartialByteOrderMark) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xef\xbb\n\xbf\n", "t.hcl:1,1-2 t.hcl:1,2-3 t.hcl:2,1-2"},
      {"\xef\xbb\r\n\xbf"
       "a = 1\n",
       "t.hcl:1,1-2 t.hcl:1,2-3 t.hcl:2,1-2"},
      {"\xef\xbb"
       "a = 1\n",
       "t.hcl:1,1-2 t.hcl:1,2-3"},
      {"\xef\nb = 2\n", "t.hcl:1,1-2"},
  };
  for (const auto& [input, want] : cases) {
    ParseResult r = parse(input, "t.hcl");
    std::string places;
    // Only encoding diagnostics are collected; the others that the same bytes cause are ignored
    // here.
    for (const Diagnostic& d : r.diagnostics)
      if (d.summary == "Invalid character encoding")
        places += (places.empty() ? "" : " ") + renderRange(*d.subject);
    EXPECT_EQ(places, want) << base::quote(input);
    ASSERT_FALSE(r.diagnostics.empty());
    // Lexical problems come first, so the first diagnostic must be an encoding one even when
    // syntax problems follow.
    EXPECT_EQ(r.diagnostics.front().summary, "Invalid character encoding") << base::quote(input);
  }
}

// A file saved in UTF-16, with or without its byte order mark, is one problem that names the
// encoding, and an empty body; nothing of it reaches a sink.
TEST(Parser, Utf16FileIsOneProblem) {
  // Turns ASCII text into UTF-16 by adding a zero byte after each character (little-endian) or
  // before it (big-endian).
  auto wide = [](std::string_view ascii, bool little) {
    std::string out;
    for (char c : ascii)
      out += little ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
  };
  const std::string text = "server \"a\" {\r\n  host = \"h\"\r\n}\r\n";
  const std::string little =
      "u.hcl:1,1-1: Invalid character encoding; The file is encoded in UTF-16 (little-endian); "
      "save it as UTF-8.";
  const std::string big =
      "u.hcl:1,1-1: Invalid character encoding; The file is encoded in UTF-16 (big-endian); "
      "save it as UTF-8.";
  // Each encoding is tried with its byte order mark, without it, and as a bare mark with no text.
  // Each must give the one named diagnostic at the empty range 1,1-1.
  const std::pair<std::string, std::string> cases[] = {
      {"\xff\xfe" + wide(text, true), little},
      {"\xfe\xff" + wide(text, false), big},
      {wide(text, true), little},
      {wide(text, false), big},
      {"\xff\xfe", little},
  };
  for (const auto& [input, want] : cases) {
    int handed = 0;
    // The counting sink checks that nothing reaches a sink: parse() clears the text before
    // parsing, so the body is empty and no block exists to hand over.
    ParseResult r = parse(input, "u.hcl", [&](Block&&) { ++handed; });
    EXPECT_EQ(render(r.diagnostics), want) << base::quote(input);
    ASSERT_NE(r.file->body, nullptr);
    EXPECT_TRUE(r.file->body->blocks.empty());
    EXPECT_EQ(handed, 0);
  }
}

// Expression ranges and the place that a problem with a value points at.
TEST(Parser, Ranges) {
  // `range` is the whole expression; `startRange` is the place a problem with its value points at.
  struct RangeCase {
    const char* input;
    const char* range;
    const char* start;
  };
  // A quoted string's start is its content (1,6-9 inside the quotes). A tuple or object starts at
  // its bracket or brace, a call at its name, var.x at "var", and a binary at its left operand.
  // "é" is two bytes but one column, so the range ends at 12. A heredoc starts at its first
  // content line.
  const RangeCase cases[] = {
      {"a = 22", "r.hcl:1,5-7", "r.hcl:1,5-7"},
      {"a = -7", "r.hcl:1,5-7", "r.hcl:1,5-7"},
      {"a = \"web\"", "r.hcl:1,5-10", "r.hcl:1,6-9"},
      {"a = \"\"", "r.hcl:1,5-7", "r.hcl:1,7-7"},
      {"a = [1, 2]", "r.hcl:1,5-11", "r.hcl:1,5-6"},
      {"a = {b = 1}", "r.hcl:1,5-12", "r.hcl:1,5-6"},
      {"a = upper(\"x\")", "r.hcl:1,5-15", "r.hcl:1,5-10"},
      {"a = var.x", "r.hcl:1,5-10", "r.hcl:1,5-8"},
      {"a = 1 + 2", "r.hcl:1,5-10", "r.hcl:1,5-6"},
      {"a = \"é${x}\"", "r.hcl:1,5-12", "r.hcl:1,6-7"},
      {"a = <<EOT\nxy\nEOT\n", "r.hcl:1,5-3,4", "r.hcl:2,1-3,1"},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.input, "r.hcl");
    ASSERT_TRUE(r.diagnostics.empty()) << c.input << ": " << render(r.diagnostics);
    const Attribute& a = r.file->body->attributes.at(0);
    EXPECT_EQ(renderRange(a.expr->range()), c.range) << c.input;
    EXPECT_EQ(renderRange(a.expr->startRange()), c.start) << c.input;
  }
}

// Deep nesting of any kind is refused with a diagnostic instead of exhausting the stack.
TEST(Parser, DeepNestingIsRefused) {
  // Each input nests 100000 levels, far past kMaxNestingDepth (500): brackets, parentheses,
  // braces, chains of unary operators, interpolations, index steps, additions, conditionals, if
  // directives and blocks. A chain of additions or conditionals builds a tree one level deeper per
  // operator.
  const int n = 100000;
  const std::string cases[] = {
      "a = " + std::string(n, '['),
      "a = " + std::string(n, '('),
      "a = " + std::string(n, '{'),
      "a = " + std::string(n, '!') + "x",
      "a = " + std::string(n, '-') + "x",
      [&] {
        std::string s = "a = ";
        for (int i = 0; i < n; ++i)
          s += "\"${";
        return s;
      }(),
      [&] {
        std::string s = "a = 1";
        for (int i = 0; i < n; ++i)
          s += " + 1";
        return s;
      }(),
      [&] {
        std::string s = "a = x";
        for (int i = 0; i < n; ++i)
          s += ".y[0]";
        return s;
      }(),
      [&] {
        std::string s = "a = x";
        for (int i = 0; i < n; ++i)
          s += " ? x : x";
        return s;
      }(),
      [&] {
        std::string s = "a = \"";
        for (int i = 0; i < n; ++i)
          s += "%{ if x }";
        return s + "\"";
      }(),
      [&] {
        std::string s;
        for (int i = 0; i < n; ++i)
          s += "b {\n";
        return s;
      }(),
  };
  // Only the first diagnostic is checked: it must be the depth problem, whatever else the
  // truncated input causes.
  for (const auto& in : cases) {
    ParseResult r = parse(in, "d.hcl");
    ASSERT_FALSE(r.diagnostics.empty()) << in.substr(0, 20);
    EXPECT_EQ(r.diagnostics[0].summary, "Nesting too deep") << in.substr(0, 20);
  }
  // Nesting well inside the limit is fine.
  std::string ok = "a = " + std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(ok, "d.hcl").diagnostics.empty());
}

// Files are read whole; anything that cannot be read gives one diagnostic without a place.
TEST(Parser, ParseFile) {
  namespace fs = std::filesystem;
  // The process id in the directory name keeps concurrent test runs from sharing files.
  fs::path dir = fs::temp_directory_path() / ("hcl_parse_file_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path good = dir / "good.hcl";
  std::ofstream(good) << "a = 1\n";
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  ParseResult r = parseFile(good.string());
  EXPECT_TRUE(r.diagnostics.empty());
  ASSERT_NE(r.file, nullptr);
  // The path given to parseFile is used unchanged as the filename that labels ranges.
  EXPECT_EQ(*r.file->filename, good.string());
  EXPECT_EQ(r.file->body->attributes.size(), 1u);

  // A FIFO that nobody writes to reads as empty instead of hanging.
  r = parseFile(fifo.string());
  EXPECT_TRUE(r.diagnostics.empty());
  ASSERT_NE(r.file, nullptr);

  // Directories, missing files, files over the limit and endless devices are not read.
  const std::pair<fs::path, size_t> unreadable[] = {
      {dir, kMaxFileSize},
      {dir / "missing.hcl", kMaxFileSize},
      {good, 5},
      {"/dev/zero", 1 << 20},
  };
  for (const auto& [bad, limit] : unreadable) {
    r = parseFile(bad.string(), limit);
    // On a read failure no File exists, and the single diagnostic has no subject, which renders as
    // "<no location>".
    EXPECT_EQ(r.file, nullptr);
    EXPECT_EQ(render(r.diagnostics), "<no location>: Failed to read file; The configuration file " +
                                         base::quote(bad.string()) + " could not be read.");
  }
  EXPECT_TRUE(parseFile(good.string(), 6).diagnostics.empty());
  fs::remove_all(dir);
}

// With a sink, clean top-level blocks are handed over as they end; from the first problem on
// blocks stay in the body, as do attributes and nested blocks.
TEST(Parser, BlocksGoToTheSinkWhileClean) {
  struct Case {
    std::string text;
    std::string handed;
    std::string kept;
  };
  // Each case is the text, the blocks handed to the sink and the blocks kept in the body. Row one:
  // the attribute x does not stop handing, and a nested block c travels inside b. Row two: the
  // syntax error keeps c. Row four: a problem inside b is found before b ends, so b itself is
  // kept. Row six: the unclosed b is kept.
  const Case cases[] = {
      {"a {\n}\nx = 1\nb \"l\" {\n  c {\n  }\n}\n", "a b", ""},
      {"a {\n}\nb {\n}\nx = = 1\nc {\n}\n", "a b", "c"},
      {"a {\n}\nb {\n}\nx = \"\xff\"\n", "a b", ""},
      {"a {\n}\nb {\n  x = \"\xff\"\n}\nc {\n}\n", "a", "b c"},
      {"a {\n}\nb {\n  x = \"\\q\"\n}\n", "a", "b"},
      {"a {\n}\nb {", "a", "b"},
      {"x = 1\n", "", ""},
  };
  for (const Case& c : cases) {
    std::string handed;
    ParseResult r = parse(c.text, "s.hcl", [&](Block&& block) {
      EXPECT_NE(block.body, nullptr);
      handed += (handed.empty() ? "" : " ") + block.type;
    });
    std::string kept;
    for (const Block& block : r.file->body->blocks)
      kept += (kept.empty() ? "" : " ") + block.type;
    EXPECT_EQ(handed, c.handed) << c.text;
    EXPECT_EQ(kept, c.kept) << c.text;
    // The same text parsed without a sink must give the same diagnostics, in the same order and
    // with the same text, so streaming never changes what is reported.
    Diagnostics plain = parse(c.text, "s.hcl").diagnostics;
    ASSERT_EQ(r.diagnostics.size(), plain.size()) << c.text;
    for (size_t i = 0; i < plain.size(); ++i)
      EXPECT_EQ(render({r.diagnostics[i]}), render({plain[i]})) << c.text;
  }
  // A handed block carries its own attributes with their true lines, and a top-level attribute
  // still stays in the body.
  ParseResult whole = parse("a {\n  b = 1\n}\nx = 1\n", "s.hcl", [](Block&& block) {
    ASSERT_EQ(block.body->attributes.size(), 1u);
    EXPECT_EQ(block.body->attributes[0].range().start.line, 2);
  });
  EXPECT_EQ(whole.file->body->attributes.size(), 1u);
}

// A block that the sink keeps owns its expressions: they stay intact while the blocks after it
// are parsed, handed over and dropped.
TEST(Parser, BlocksKeptBySinkStayWhole) {
  // b and d are dropped when the sink returns, while a, c and e are moved out. Their expressions
  // must still evaluate after the whole parse, which shows that each kept block owns its nodes.
  const std::string text =
      "a {\n  v = \"one ${1 + 1}\"\n}\nb {\n  v = [\"dropped\", 0]\n}\n"
      "c {\n  v = <<-EOT\n    three\n      3\n    EOT\n}\nd {\n  v = {x = \"dropped\"}\n}\n"
      "e {\n  v = [\"five\", 5]\n}\n";
  std::vector<Block> kept;
  ParseResult r = parse(text, "k.hcl", [&](Block&& block) {
    if (block.type != "b" && block.type != "d")
      kept.push_back(std::move(block));
  });
  ASSERT_TRUE(r.diagnostics.empty());
  // The expected values: the interpolation 1 + 1 gives "one 2", the <<- heredoc keeps two relative
  // columns before "3", and the tuple stays as written.
  const char* want[] = {R"("one 2")", R"("three\n  3\n")", R"(["five", 5])"};
  ASSERT_EQ(kept.size(), std::size(want));
  for (size_t i = 0; i < kept.size(); ++i) {
    Diagnostics diagnostics;
    // Evaluation happens only after parse() has returned, so any node left in dropped or shared
    // storage would show up here.
    Value v = evaluate(*kept[i].body->attributes.at(0).expr, diagnostics);
    EXPECT_EQ(v.debugString(), want[i]) << kept[i].type;
    EXPECT_TRUE(diagnostics.empty());
  }
}

// Garbage gives the first lexical problems, then the first syntax problem.
TEST(Parser, GarbageIsReportedBriefly) {
  // 1000 pairs of an invalid byte and an "@" would give 2000 lexical problems, alternating
  // encoding and character ones.
  std::string text;
  for (int i = 0; i < 1000; ++i)
    text += "\xff@";
  ParseResult r = parse(text, "g.hcl");
  // finish() keeps only the first kMaxLexicalDiagnostics lexical problems. After them comes a
  // single syntax problem, at the first byte, because recovery reports nothing more.
  ASSERT_EQ(r.diagnostics.size(), kMaxLexicalDiagnostics + 1);
  EXPECT_EQ(r.diagnostics[0].summary, "Invalid character encoding");
  EXPECT_EQ(r.diagnostics[1].summary, "Invalid character");
  EXPECT_EQ(renderRange(*r.diagnostics.back().subject), "g.hcl:1,1-2");
  EXPECT_EQ(r.diagnostics.back().summary, "Argument or block definition required");
}

// Arbitrary bytes never crash the parser and always leave a body.
TEST(Parser, ArbitraryBytes) {
  // These inputs are cut short inside strings, heredocs, templates, for expressions, splats and
  // block labels, plus zero bytes and a bare byte order mark.
  const std::string inputs[] = {
      std::string("\0\0\0", 3),
      "\xff\xfe\xfd",
      "\"${",
      "<<",
      "<<-",
      "a = <<EOT",
      "}}}}",
      "a = \"\\",
      "a = [for",
      "a = {for k, v in",
      "%{",
      "${",
      "~}",
      "a.*.[*]",
      "\xef\xbb\xbf",
      "a = \"%{ for x in y }",
      "a = x[*",
      "b \"",
      "b \"x\" \"",
      "a = 1 ? ",
  };
  for (const auto& in : inputs) {
    ParseResult r = parse(in, "x.hcl");
    // Only the body is checked: whatever diagnostics these inputs give, parse() must return a
    // body.
    EXPECT_NE(r.file->body, nullptr);
  }
}

}  // namespace
}  // namespace hcl
