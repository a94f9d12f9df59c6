// SPDX-License-Identifier: Apache-2.0
#include "hcl/eval.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hcl/parser.hpp"

namespace hcl {
namespace {

// The value's debug text, then " ! " and the rendered diagnostics when there are any.
std::string evalText(const std::string& text) {
  // Parses under the name "e.hcl", which is why every expected diagnostic begins "e.hcl:1,". A
  // parse failure comes back as text, so the row fails its comparison instead of dereferencing a
  // null expression.
  auto parsed = parseExpression(text, "e.hcl");
  if (hasErrors(parsed.diagnostics) || !parsed.expr)
    return "parse error: " + render(parsed.diagnostics);
  Diagnostics diagnostics;
  // This overload sizes a fresh budget from the expression's own source text, so rows never share
  // a budget; SpentBudget below passes a shared one instead.
  Value v = evaluate(*parsed.expr, diagnostics);
  std::string out = v.debugString();
  // A clean row expects only the value's text. With several diagnostics the rendered text shows
  // the first and a count, as the "x + y" row shows.
  if (!diagnostics.empty())
    out += " ! " + render(diagnostics);
  return out;
}

// One row of a table-driven test: the expression's source and the exact evalText output expected
// for it.
struct Case {
  const char* in;
  const char* out;
};

// EXPECT rather than ASSERT, so every failing row is reported, each tagged with its input.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(evalText(c.in), c.out) << c.in;
}

// Literals keep exact numbers and produce strings in NFC.
TEST(Eval, Literals) {
  // "1.50" prints as "1.5" and "1e3" as "1000". 9223372036854775808 is one past the largest signed
  // 64-bit integer and still prints exactly, so numbers are not limited to machine integers.
  check({
      {"1.50", "1.5"},
      {"1e3", "1000"},
      {"9223372036854775808", "9223372036854775808"},
      {"true", "true"},
      {"null", "null"},
      {R"("e\u0301")", "\"\xc3\xa9\""},
      {R"("")", R"("")"},
      {"[1, \"a\", [], {}]", R"([1, "a", [], {}])"},
  });
}

// Operators follow their precedence levels, associate to the left and are exact.
TEST(Eval, Operators) {
  // "-7 % 3" giving -1 shows that the remainder takes the sign of the left operand. "0.1 + 0.2 ==
  // 0.3" and "1 / 3 * 3 == 1" being true show that arithmetic is exact, not binary floating point.
  // "\"5\" + 1" and "\"true\" && true" show that strings convert to number or bool where an
  // operator needs one.
  check({
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"1 - 2 - 3", "-4"},
      {"8 / 2 / 2", "2"},
      {"10 / 4", "2.5"},
      {"7 % 3", "1"},
      {"-7 % 3", "-1"},
      {"1 / 3 * 3 == 1", "true"},
      {"0.1 + 0.2 == 0.3", "true"},
      {"9223372036854775807 + 1", "9223372036854775808"},
      {"-(2 - 5)", "3"},
      {"\"5\" + 1", "6"},
      {"1 < 2 && 2 <= 2", "true"},
      {"3 >= 4 || 4 > 3", "true"},
      {"2 > 1 == true", "true"},
      {"true || false && false", "true"},
      {"!true || !false", "true"},
      {"\"true\" && true", "true"},
  });
}

// Equality compares type and value: never across types, objects regardless of key order.
TEST(Eval, Equality) {
  // Arithmetic converts "5", but equality never converts: "\"1\" == 1" is false while "1 == 1.0"
  // is true, because numbers compare by value.
  check({
      {"1 == 1.0", "true"},
      {"\"1\" == 1", "false"},
      {"null == null", "true"},
      {"null != 1", "true"},
      {"[1, \"a\"] == [1, \"a\"]", "true"},
      {"[1] == [1, 1]", "false"},
      {"{a = 1, b = 2} == {b = 2, a = 1}", "true"},
      {"{a = 1} != {a = 2}", "true"},
      {"[] == {}", "false"},
  });
}

// A conditional unifies its results' types and reports only the chosen result's problems.
TEST(Eval, Conditionals) {
  // The results unify to a common type: number and string give string, so "true ? 1 : \"b\""
  // yields "1" as a string; null fits any type. Number and bool have no common type, so that error
  // spans the whole expression, 1-17. "true ? 1 : x" reports nothing, because problems in the
  // branch that was not chosen are dropped.
  check({
      {"true ? 1 : 2", "1"},
      {"false ? 1 : \"b\"", R"("b")"},
      {"true ? 1 : \"b\"", R"("1")"},
      {"true ? null : \"b\"", "null"},
      {"false ? \"a\" : true", R"("true")"},
      {"true ? [1] : [\"a\", 2]", "[1]"},
      {"\"false\" ? 1 : 2", "2"},
      {"true ? 1 : x", "1"},
      {"false ? 1 : x",
       "(unknown) ! e.hcl:1,13-14: Variables not allowed; Variables may not be used here."},
      {"true ? 1 : false",
       "(unknown) ! e.hcl:1,1-17: Inconsistent conditional result types; The true and false "
       "results must have consistent types: the true result is number and the false result is "
       "bool."},
      {"1 ? 1 : 2",
       "(unknown) ! e.hcl:1,1-2: Invalid condition; Unsuitable value for condition: bool "
       "required."},
      {"x ? 1 : 2",
       "(unknown) ! e.hcl:1,1-2: Variables not allowed; Variables may not be used here."},
  });
}

// Templates interpolate values as text, unwrap a lone interpolation and run directives.
TEST(Eval, Templates) {
  // A lone interpolation keeps its type, so "${true}" is the bool true, not a string. An object is
  // iterated in sorted key order, so {b = 2, a = 1} gives "a=1;b=2;". ~ strips the whitespace next
  // to it. $$ and %% before { escape it, while "$HOME" and a trailing "%" stay as written.
  check({
      {R"("a${1 + 1}b")", R"("a2b")"},
      {R"("${true}")", "true"},
      {R"("${1.50}")", "1.5"},
      {R"("n=${1.50} ${false}")", R"("n=1.5 false")"},
      {R"("%{ if true }yes%{ else }no%{ endif }")", R"("yes")"},
      {R"("%{ if 1 > 2 }yes%{ endif }")", R"("")"},
      {R"("%{ for x in [1, 2, 3] }${x},%{ endfor }")", R"("1,2,3,")"},
      {R"("%{ for k, v in {b = 2, a = 1} }${k}=${v};%{ endfor }")", R"("a=1;b=2;")"},
      {R"("hello ${~ "world" }")", R"("helloworld")"},
      {R"("%{ if true ~} hello %{~ endif }")", R"("hello")"},
      {R"("$${HOME} %%{x}")", R"("${HOME} %{x}")"},
      {R"("echo $HOME 100%")", R"("echo $HOME 100%")"},
      {R"("${"e"}\u0301")", "\"\xc3\xa9\""},
      {R"("${null}x")",
       "(unknown) ! e.hcl:1,4-8: Invalid template interpolation value; The expression result "
       "is null. A null value cannot be included in a string template."},
      {R"("${[1]}x")",
       "(unknown) ! e.hcl:1,4-7: Invalid template interpolation value; A tuple value cannot be "
       "included in a string template: string required."},
      {R"("%{ if "maybe" }y%{ endif }")",
       "(unknown) ! e.hcl:1,8-15: Invalid condition; Unsuitable value for condition: a bool is "
       "required."},
  });
}

// Heredocs keep their line feeds; the indented form drops the common indentation.
TEST(Eval, Heredocs) {
  // In the <<- form, lines indented 4 and 6 spaces lose the common 4, which leaves "a" and "  b";
  // the closing marker may be indented too.
  check({
      {"<<EOT\nhello\n  world\nEOT\n", R"("hello\n  world\n")"},
      {"<<-EOT\n    a\n      b\n    EOT\n", R"("a\n  b\n")"},
      {"<<EOT\n${1 + 1} x\nEOT\n", R"("2 x\n")"},
      {"<<EOT\n$${HOME}\nEOT\n", R"("${HOME}\n")"},
  });
}

// For expressions build tuples and objects, filter with if and group with an ellipsis.
TEST(Eval, ForExpressions) {
  // Object iteration is in key order, so {b = 1, a = 2} yields ["a2", "b1"]. With the ellipsis,
  // key "a" collects indices 0 and 1 in a tuple. In the duplicate-key row, columns 26-27 are the
  // key expression v. A number condition is rejected rather than converted, though a string such
  // as "false" converts.
  check({
      {R"([for v in ["a", "b"]: v])", R"(["a", "b"])"},
      {R"([for i, v in ["a", "b"]: i])", "[0, 1]"},
      {R"({for i, v in ["a", "b"]: v => i})", R"({"a" = 0, "b" = 1})"},
      {R"({for i, v in ["a", "a", "b"]: v => i...})", R"({"a" = [0, 1], "b" = [2]})"},
      {R"([for i, v in ["a", "b", "c"]: v if i < 2])", R"(["a", "b"])"},
      {R"([for k, v in {b = 1, a = 2}: "${k}${v}"])", R"(["a2", "b1"])"},
      {"[for a in [[1, 2], [3]]: [for b in a: b * 10]]", "[[10, 20], [30]]"},
      {"[for x in []: x]", "[]"},
      {R"({for i, v in ["a", "a"]: v => i})",
       "(unknown) ! e.hcl:1,26-27: Duplicate object key; Two elements produce the key \"a\" in "
       "this for expression. To collect every value of a key in a tuple, put an ellipsis (...) "
       "after the value expression."},
      {"[for x in 5: x]",
       "(unknown) ! e.hcl:1,11-12: Iteration over non-iterable value; A number value cannot be "
       "used as the collection of a for expression: a tuple or object is required."},
      {"[for x in null: x]",
       "(unknown) ! e.hcl:1,11-15: Iteration over null value; A null value cannot be used as "
       "the collection of a for expression."},
      {"[for x in [1, 2]: x if x]",
       "(unknown) ! e.hcl:1,24-25: Invalid condition; Unsuitable value for condition: bool "
       "required."},
  });
}

// Inside a for expression an unknown name is reported once, with a near iteration symbol.
TEST(Eval, NamesInsideForExpressions) {
  // A suggestion is offered only for a name close to an iteration symbol ("iten" gives "item";
  // "other" gives none). The collection is evaluated outside the iteration scope, so y in "[for x
  // in y: x]" is "Variables not allowed" and not "Unknown variable".
  check({
      {"[for x in [1, 2]: y]",
       "(unknown) ! e.hcl:1,19-20: Unknown variable; There is no variable named \"y\". Did you "
       "mean \"x\"?"},
      {"[for item in [1]: iten]",
       "(unknown) ! e.hcl:1,19-23: Unknown variable; There is no variable named \"iten\". Did "
       "you mean \"item\"?"},
      {"[for k, value in [1]: valeu]",
       "(unknown) ! e.hcl:1,23-28: Unknown variable; There is no variable named \"valeu\". Did "
       "you mean \"value\"?"},
      {"[for item in [1]: other]",
       "(unknown) ! e.hcl:1,19-24: Unknown variable; There is no variable named \"other\"."},
      {"[for x in y: x]",
       "(unknown) ! e.hcl:1,11-12: Variables not allowed; Variables may not be used here."},
      {"\"%{ for item in [1] }${iten}%{ endfor }\"",
       "(unknown) ! e.hcl:1,24-28: Unknown variable; There is no variable named \"iten\". Did "
       "you mean \"item\"?"},
      {"[for x in [1]: \"${x}${HOME}\"]",
       "(unknown) ! e.hcl:1,23-27: Unknown variable; There is no variable named \"HOME\"."},
  });
}

// Index, attribute access and splats reach into tuples and objects.
TEST(Eval, IndexAttributesAndSplats) {
  // The string index "1" converts to a number, and ".0" indexes a tuple like [0]. A splat wraps a
  // non-tuple in a one-element tuple, and null splats to []. Negative indices are out of range
  // rather than counting from the end.
  check({
      {"[1, 2, 3][1]", "2"},
      {"[1, 2][\"1\"]", "2"},
      {"[1, 2].0", "1"},
      {"{a = 1}.a", "1"},
      {"{a = 1}[\"a\"]", "1"},
      {"{a = {b = [5]}}.a.b[0]", "5"},
      {"[{a = 1}, {a = 2}][*].a", "[1, 2]"},
      {"[{a = 1}, {a = 2}].*.a", "[1, 2]"},
      {"[[1, 2], [3, 4]][*][0]", "[1, 3]"},
      {"{a = 1}[*].a", "[1]"},
      {"null[*]", "[]"},
      {"[1, 2][2]",
       "(unknown) ! e.hcl:1,7-10: Invalid index; Index 2 is out of range for a tuple of 2 "
       "element(s)."},
      {"[1, 2][-1]",
       "(unknown) ! e.hcl:1,7-11: Invalid index; Index -1 is out of range for a tuple of 2 "
       "element(s)."},
      {"[1, 2][0.5]",
       "(unknown) ! e.hcl:1,7-12: Invalid index; A tuple index must be a whole number: value "
       "must be a whole number, between -9223372036854775808 and 9223372036854775807."},
      {"{a = 1}.b",
       "(unknown) ! e.hcl:1,8-10: Unsupported attribute; This object does not have an "
       "attribute named \"b\"."},
      {"{a = 1}[\"b\"]",
       "(unknown) ! e.hcl:1,8-13: Invalid index; This object does not have an element with "
       "the key \"b\"."},
      {"null.a",
       "(unknown) ! e.hcl:1,5-7: Attempt to get attribute from null value; This value is null, "
       "so it does not have any attributes."},
      {"\"s\"[0]", "(unknown) ! e.hcl:1,4-7: Invalid index; A string value does not have indices."},
      {"[1, 2].5",
       "(unknown) ! e.hcl:1,7-9: Invalid index; Index 5 is out of range for a tuple of 2 "
       "element(s)."},
      {"[for x in [{a = 1}] : x . b]",
       "(unknown) ! e.hcl:1,25-28: Unsupported attribute; This object does not have an "
       "attribute named \"b\"."},
      {"[{a = 1}, {b = 2}][*].a",
       "(unknown) ! e.hcl:1,22-24: Unsupported attribute; This object does not have an "
       "attribute named \"a\"."},
  });
}

// Object keys are strings; a key written twice keeps the later value.
TEST(Eval, ObjectKeys) {
  // Output lists keys in sorted order, and non-string keys such as true and 2 become the strings
  // "true" and "2". Two keys written differently but equal after NFC collide, and the later value
  // wins.
  check({
      {"{a = 1, a = 2}", R"({"a" = 2})"},
      {"{\"x y\" = 1, (\"k\") = 2}", R"({"k" = 2, "x y" = 1})"},
      {"{true = 1, 2 = 3}", R"({"2" = 3, "true" = 1})"},
      {"{a: 1}", R"({"a" = 1})"},
      {R"({"e\u0301" = 1, "\u00e9" = 2})", "{\"\xc3\xa9\" = 2}"},  // keys are in NFC
      {"{\"e\xcc\x81\" = 1, b = 2}", "{\"b\" = 2, \"\xc3\xa9\" = 1}"},
      {"{(null) = 1}",
       "(unknown) ! e.hcl:1,2-8: Invalid object key; An object key cannot be null."},
      {"{([1]) = 1}",
       "(unknown) ! e.hcl:1,2-7: Invalid object key; An object key must be a string: string "
       "required."},
  });
}

// References, calls and wrong operands are reported, and evaluation goes on with unknown.
TEST(Eval, ErrorsLeaveUnknownValues) {
  // "[x, 1]" shows that only the failed element becomes unknown and the tuple survives. "x ||
  // true" stays unknown rather than short-circuiting to true. The last row reports once, over the
  // whole expression, 1-42, when a product has too many digits.
  check({
      {"x", "(unknown) ! e.hcl:1,1-2: Variables not allowed; Variables may not be used here."},
      {"var.x", "(unknown) ! e.hcl:1,1-4: Variables not allowed; Variables may not be used here."},
      {"upper(\"a\", x)",
       "(unknown) ! e.hcl:1,1-14: Function calls not allowed; Functions may not be called "
       "here."},
      {"1 / 0",
       "(unknown) ! e.hcl:1,5-6: Division by zero; The right operand of \"/\" is zero, so the "
       "result is not a number."},
      {"1 % (2 - 2)",
       "(unknown) ! e.hcl:1,5-12: Division by zero; The right operand of \"%\" is zero, so the "
       "result is not a number."},
      {"true + 1",
       "(unknown) ! e.hcl:1,1-5: Invalid operand; Unsuitable value for left operand: number "
       "required."},
      {"1 * \"a\"",
       "(unknown) ! e.hcl:1,5-8: Invalid operand; Unsuitable value for right operand: a number "
       "is required."},
      {"null < 1",
       "(unknown) ! e.hcl:1,1-5: Invalid operand; Unsuitable value for left operand: null "
       "value is not allowed."},
      {"!1",
       "(unknown) ! e.hcl:1,2-3: Invalid operand; Unsuitable value for unary operand: bool "
       "required."},
      {"-[]",
       "(unknown) ! e.hcl:1,2-4: Invalid operand; Unsuitable value for unary operand: number "
       "required."},
      {"-\"uptime\"",
       "(unknown) ! e.hcl:1,2-10: Invalid operand; Unsuitable value for unary operand: a number "
       "is required."},
      {"x + y",
       "(unknown) ! e.hcl:1,1-2: Variables not allowed; Variables may not be used here., and 1 "
       "other diagnostic(s)"},
      {"[x, 1]",
       "[(unknown), 1] ! e.hcl:1,2-3: Variables not allowed; Variables may not be used here."},
      {"x == 1", "(unknown) ! e.hcl:1,1-2: Variables not allowed; Variables may not be used here."},
      {"x || true",
       "(unknown) ! e.hcl:1,1-2: Variables not allowed; Variables may not be used here."},
      {"\"a${x}b\"",
       "(unknown) ! e.hcl:1,5-6: Variables not allowed; Variables may not be used here."},
      {"{a = x}.a",
       "(unknown) ! e.hcl:1,6-7: Variables not allowed; Variables may not be used here."},
      {"1e100000 * 1e100000 * 1e100000 * 1e100000",
       "(unknown) ! e.hcl:1,1-42: Number too large; The result of this operation has too many "
       "digits to be represented."},
  });
}

// What for expressions and splats build is charged to a budget that several evaluations may
// share. Once it is spent, the expression that finds it so is reported, once per evaluation and
// never silently: not even when the branch of a conditional that spent it is dropped.
TEST(Eval, SpentBudget) {
  // The literal is "[0, 1, ..., 99, ]" (the trailing comma is accepted). nested iterates 100 by
  // 100 = 10,000 inner steps, which these rows expect to exhaust the 200000-byte budget.
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i)
    hundred += std::to_string(i) + ", ";
  hundred += "]";
  const std::string nested = "[for a in " + hundred + " : [for b in " + hundred + " : a]]";
  // A one-element for expression: cheap, and reported only when it finds the budget already spent.
  const std::string small = "[for x in [1] : x]";
  // The message names 200000 because that is the budget constructed below, not limitFor's size for
  // the text.
  const std::string tooLarge =
      ": Values too large; The for expressions and splats of this file would build more than "
      "200000 bytes of values, the limit for a file of its size.";
  // Row 4's "1-19" is the full span of the 18-character small. In row 6, the discarded branch
  // spends the budget silently, and small is then reported at column nested.size() + 15 (12
  // characters of "[true ? 0 : " and 2 of ", ", plus 1). Literal-only expressions after a spent
  // budget still evaluate fully.
  struct Case {
    std::vector<std::string> expressions;  // evaluated in turn with one budget
    std::string last;                      // what the last one gives
  } cases[] = {
      {{small, small + "[0]"}, "1"},
      {{nested}, "(unknown) ! e.hcl:1,"},
      // What is made outside for expressions and splats is bounded by the text: never charged.
      {{nested, "[\"abc\", 1 + 2, {a = [1]}, true ? \"x${1}\" : 0]"},
       R"(["abc", 3, {"a" = [1]}, "x1"])"},
      {{nested, small}, "(unknown) ! e.hcl:1,1-19" + tooLarge},
      {{nested, "[[1], [2]][*][0]"}, "(unknown) ! e.hcl:1,"},
      {{"[true ? 0 : " + nested + ", " + small + "]"},
       "[0, (unknown)] ! e.hcl:1," + std::to_string(nested.size() + 15) + "-" +
           std::to_string(nested.size() + 15 + small.size()) + tooLarge},
      {{"[false ? 1 : " + nested + ", \"after\"]"}, R"([(unknown), "after"] ! e.hcl:1,)"},
  };
  for (const Case& c : cases) {
    // A fresh budget per row, shared by that row's expressions, so an earlier expression's
    // spending starves the later ones.
    EvalBudget budget(200000);
    std::string out;
    for (const std::string& text : c.expressions) {
      auto parsed = parseExpression(text, "e.hcl");
      // ASSERT stops the row, since a failed parse may leave parsed.expr null.
      ASSERT_FALSE(hasErrors(parsed.diagnostics)) << render(parsed.diagnostics);
      Diagnostics diagnostics;
      out = evaluate(*parsed.expr, diagnostics, budget).debugString();
      if (!diagnostics.empty())
        out += " ! " + render(diagnostics);
      // Many nodes may find the budget spent, yet each evaluation reports it at most once.
      EXPECT_LE(diagnostics.size(), 1u) << text;
    }
    // Prefix match, because some rows leave out the column range. Any diagnostic at all must be
    // the budget message.
    EXPECT_TRUE(out.starts_with(c.last)) << c.expressions.back() << "\n" << out;
    if (out.find(" ! ") != std::string::npos)
      EXPECT_TRUE(out.ends_with(tooLarge)) << c.expressions.back() << "\n" << out;
  }
}

// Nesting as deep as the parser accepts evaluates without trouble.
TEST(Eval, DeepNesting) {
  // Exercises both parenthesis and tuple nesting; comparing the tuple with an identical copy also
  // drives equality through the full depth.
  const int depth = kMaxNestingDepth - 2;
  EXPECT_EQ(evalText(std::string(depth, '(') + "1" + std::string(depth, ')')), "1");
  std::string tuple = std::string(depth, '[') + "1" + std::string(depth, ']');
  EXPECT_EQ(evalText(tuple + " == " + tuple), "true");
}

}  // namespace
}  // namespace hcl
