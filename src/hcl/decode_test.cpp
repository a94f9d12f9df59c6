// SPDX-License-Identifier: Apache-2.0
#include "hcl/decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hcl/parser.hpp"

namespace hcl {
namespace {

// A schema of two block types with one label each, in the shape an application would use.
const BodySchema kMachine{{{"address", FieldType::String, true},
                           {"port", FieldType::Int64},
                           {"login", FieldType::String, true},
                           {"password", FieldType::String},
                           {"key_file", FieldType::String},
                           {"tags", FieldType::MapOfString}},
                          {}};
// Unlike kMachine, no attribute here is required, so an empty job body decodes without problems.
// Its "tags" is a list of strings, while kMachine's "tags" is a map, so the same name converts
// differently depending on the block.
const BodySchema kJob{{{"description", FieldType::String},
                       {"command", FieldType::String},
                       {"script", FieldType::String},
                       {"targets", FieldType::ListOfString},
                       {"tags", FieldType::ListOfString},
                       {"timeout", FieldType::Int64},
                       {"parallel", FieldType::Bool}},
                      {}};
// The top-level body accepts no attributes, so any attribute written there is reported as
// unsupported. Both block types take exactly one label, "name", and point at the static schemas
// above, which outlive every decoder.
const BodySchema kFile{{}, {{"machine", {"name"}, &kMachine}, {"job", {"name"}, &kJob}}};

// Bundles the parsed file with what decoding its top-level body produced.
struct Decoded {
  std::unique_ptr<File> file;
  DecodedBody body;
  Diagnostics diagnostics;
};

// Fails the test, showing the rendered parse diagnostics, if the text does not parse cleanly; the
// cases below test decoding problems only.
Decoded decodeText(const std::string& text) {
  auto parsed = parse(text, "m.hcl");
  EXPECT_FALSE(hasErrors(parsed.diagnostics)) << render(parsed.diagnostics);
  Decoded out;
  // Decoding reads through parsed.file, so it must run before the file is moved into the result on
  // the next line.
  out.body = decode(*parsed.file->body, kFile, out.diagnostics);
  out.file = std::move(parsed.file);
  return out;
}

// Every diagnostic rendered on its own line, in order.
std::string problems(const std::string& text) {
  // Each diagnostic is rendered separately and ends with a newline, so an expected string checks
  // both the count and the order of the problems.
  std::string lines;
  for (const Diagnostic& d : decodeText(text).diagnostics)
    lines += render({d}) + "\n";
  return lines;
}

const std::string kMachineHead = "machine \"a\" {\n  address = \"h\"\n  login = \"u\"\n";

// Each decoding problem has its summary, detail and subject.
TEST(Decode, Diagnostics) {
  // Each case pairs an input text with its full rendered output, in the order finish() appends it.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"machine \"web1\" {\n  login = \"u\"\n}\n",
       "m.hcl:1,16-16: Missing required argument; The argument \"address\" is required, but no "
       "definition was found.\n"},
      {"machine {\n}\n",
       "m.hcl:1,9-10: Missing name for machine; All machine blocks must have 1 labels (name).\n"},
      {"job \"x\" \"y\" {\n  command = \"c\"\n}\n",
       "m.hcl:1,9-12: Extraneous label for job; Only 1 labels (name) are expected for job "
       "blocks.\n"},
      {"machine = {}\n",
       "m.hcl:1,1-8: Unsupported argument; An argument named \"machine\" is not expected here. "
       "Did you mean to define a block of type \"machine\"?\n"},
      {"machines \"a\" {\n}\n",
       "m.hcl:1,1-9: Unsupported block type; Blocks of type \"machines\" are not expected here. "
       "Did you mean \"machine\"?\n"},
      {"jobs = 1\n",
       "m.hcl:1,1-5: Unsupported argument; An argument named \"jobs\" is not expected here.\n"},
      {"other {\n}\n",
       "m.hcl:1,1-6: Unsupported block type; Blocks of type \"other\" are not expected here.\n"},
      {kMachineHead + "  name = \"x\"\n}\n",
       "m.hcl:4,3-7: Unsupported argument; An argument named \"name\" is not expected here.\n"},
      {kMachineHead + "  tags {\n  }\n}\n",
       "m.hcl:4,3-7: Unsupported block type; Blocks of type \"tags\" are not expected here. Did "
       "you mean to define argument \"tags\"? If so, use the equals sign to assign it a "
       "value.\n"},
      {kMachineHead + "  nested {\n  }\n}\n",
       "m.hcl:4,3-9: Unsupported block type; Blocks of type \"nested\" are not expected here.\n"},
      // Only attributes not yet set are candidates: port is set, so prot gets no suggestion.
      {kMachineHead + "  port = 1\n  prot = 2\n}\n",
       "m.hcl:5,3-7: Unsupported argument; An argument named \"prot\" is not expected here.\n"},
      // Candidates are tried in alphabetical order: tags comes before the closer targets.
      {"job \"j\" {\n  tagets = []\n}\n",
       "m.hcl:2,3-9: Unsupported argument; An argument named \"tagets\" is not expected here. "
       "Did you mean \"tags\"?\n"},
      {"job \"j\" {\n  commnd = \"x\"\n}\n",
       "m.hcl:2,3-9: Unsupported argument; An argument named \"commnd\" is not expected here. "
       "Did you mean \"command\"?\n"},
      {"job \"j\" {\n  run = \"x\"\n}\n",
       "m.hcl:2,3-6: Unsupported argument; An argument named \"run\" is not expected here.\n"},
      {"jbo \"j\" {\n}\n",
       "m.hcl:1,1-4: Unsupported block type; Blocks of type \"jbo\" are not expected here. Did "
       "you mean \"job\"?\n"},
  };
  // On failure, the input text is printed to identify the case.
  for (const auto& c : cases)
    EXPECT_EQ(problems(c.in), c.out) << c.in;
}

// A misspelt attribute in a block that lacks the right one: the missing one first, then the
// suggestion.
TEST(Decode, MissingRequiredThenSuggestion) {
  // "Address" is one edit away from "address", so it is suggested. The missing-required report
  // still comes first, because finish() reports missing attributes before stray ones.
  EXPECT_EQ(problems("machine \"a\" {\n  Address = \"h\"\n  login = \"u\"\n}\n"),
            "m.hcl:1,13-13: Missing required argument; The argument \"address\" is required, but "
            "no definition was found.\n"
            "m.hcl:2,3-10: Unsupported argument; An argument named \"Address\" is not expected "
            "here. Did you mean \"address\"?\n");
}

// Values that do not convert name the reason and point at the start of the value.
TEST(Decode, UnsuitableValues) {
  // When evaluation itself reports a problem (a variable or a function call), a second "value must
  // be known" conversion problem follows it, and the attribute is not stored.
  struct Case {
    std::string attribute, out;
  } cases[] = {
      {"port = 22.5",
       "m.hcl:4,10-14: Unsuitable value type; Unsuitable value: value must be a whole number, "
       "between -9223372036854775808 and 9223372036854775807\n"},
      {"port = 9223372036854775808",
       "m.hcl:4,10-29: Unsuitable value type; Unsuitable value: value must be a whole number, "
       "between -9223372036854775808 and 9223372036854775807\n"},
      {"port = \"abc\"",
       "m.hcl:4,11-14: Unsuitable value type; Unsuitable value: a number is required\n"},
      {"port = true", "m.hcl:4,10-14: Unsuitable value type; Unsuitable value: number required\n"},
      {"password = null",
       "m.hcl:4,14-18: Unsuitable value type; Unsuitable value: null value is not allowed\n"},
      {"password = [\"x\"]",
       "m.hcl:4,14-15: Unsuitable value type; Unsuitable value: string required\n"},
      {"tags = [\"web\"]",
       "m.hcl:4,10-11: Unsuitable value type; Unsuitable value: map of string required\n"},
      {"tags = { role = [\"web\"] }",
       "m.hcl:4,10-11: Unsuitable value type; Unsuitable value: element \"role\": string "
       "required\n"},
      {"tags = { a = null }",
       "m.hcl:4,10-11: Unsuitable value type; Unsuitable value: element \"a\": null value is "
       "not allowed\n"},
      {"password = \"ls ${HOME}\"",
       "m.hcl:4,20-24: Variables not allowed; Variables may not be used here.\n"
       "m.hcl:4,15-18: Unsuitable value type; Unsuitable value: value must be known\n"},
      {"password = upper(\"x\")",
       "m.hcl:4,14-24: Function calls not allowed; Functions may not be called here.\n"
       "m.hcl:4,14-19: Unsuitable value type; Unsuitable value: value must be known\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(problems(kMachineHead + "  " + c.attribute + "\n}\n"), c.out) << c.attribute;

  struct JobCase {
    std::string attribute, out;
  } jobCases[] = {
      {"parallel = \"True\"",
       "m.hcl:2,15-19: Unsuitable value type; Unsuitable value: a bool is required; to convert "
       "from string, use lowercase \"true\"\n"},
      {"parallel = \"yes\"",
       "m.hcl:2,15-18: Unsuitable value type; Unsuitable value: a bool is required\n"},
      {"parallel = 1", "m.hcl:2,14-15: Unsuitable value type; Unsuitable value: bool required\n"},
      {"parallel = \"\"",
       "m.hcl:2,16-16: Unsuitable value type; Unsuitable value: a bool is required\n"},
      {"targets = \"web1\"",
       "m.hcl:2,14-18: Unsuitable value type; Unsuitable value: list of string required\n"},
      {"targets = [\"web1\", [\"db1\"]]",
       "m.hcl:2,13-14: Unsuitable value type; Unsuitable value: element 1: string required\n"},
      {"tags = { web = \"x\" }",
       "m.hcl:2,10-11: Unsuitable value type; Unsuitable value: list of string required\n"},
      {"timeout = (1 + 0.5)",
       "m.hcl:2,13-22: Unsuitable value type; Unsuitable value: value must be a whole number, "
       "between -9223372036854775808 and 9223372036854775807\n"},
  };
  // On failure, the attribute text is printed to identify the case.
  for (const auto& c : jobCases)
    EXPECT_EQ(problems("job \"j\" {\n  " + c.attribute + "\n}\n"), c.out) << c.attribute;
}

// Accepted values are converted onto the field types.
TEST(Decode, Values) {
  // Exercises conversions that succeed: a number to a string, a quoted number to an integer, bools
  // and numbers inside a map to strings, a duplicated map key, "$${" as an escape, null to a list,
  // and "1"/"0" to a bool.
  auto d = decodeText(
      "machine \"web1\" {\n"
      "  address = 10\n"
      "  login = \"e\\u0301\"\n"
      "  port = \"2222\"\n"
      "  tags = { role = \"web\", primary = true, n = 1.50, role = \"db\" }\n"
      "}\n"
      "job deploy {\n"
      "  command = \"ls $${HOME} $HOME\"\n"
      "  targets = null\n"
      "  tags = [\"web\", 2]\n"
      "  parallel = \"1\"\n"
      "  timeout = 20 + 2\n"
      "}\n"
      "job \"x\" {\n"
      "  parallel = \"0\"\n"
      "  timeout = 22.0\n"
      "  targets = []\n"
      "}\n");
  // A single diagnostic of any kind stops the test, since every value here is meant to convert.
  ASSERT_TRUE(d.diagnostics.empty()) << render(d.diagnostics);
  ASSERT_EQ(d.body.blocks.size(), 3u);
  const auto& m = d.body.blocks[0];
  EXPECT_EQ(m.type, "machine");
  EXPECT_EQ(m.labels, std::vector<std::string>{"web1"});
  EXPECT_EQ(std::get<std::string>(m.body.attributes.at("address")), "10");
  // The expected value is the single precomposed character, so the "e" plus combining accent from
  // the escape is normalised in attribute values.
  EXPECT_EQ(std::get<std::string>(m.body.attributes.at("login")), "\xc3\xa9");
  EXPECT_EQ(std::get<int64_t>(m.body.attributes.at("port")), 2222);
  // "role" appears twice; the later value, "db", is the one kept, and 1.50 becomes "1.5".
  EXPECT_EQ((std::get<StringMap>(m.body.attributes.at("tags"))),
            (StringMap{{"n", "1.5"}, {"primary", "true"}, {"role", "db"}}));
  // password was never written, so it is absent rather than stored as an empty value.
  EXPECT_FALSE(m.body.attributes.count("password"));
  const auto& j = d.body.blocks[1].body.attributes;
  EXPECT_EQ(d.body.blocks[1].labels, std::vector<std::string>{"deploy"});
  EXPECT_EQ(std::get<std::string>(j.at("command")), "ls ${HOME} $HOME");
  // `targets = null` converts to an empty list, not a conversion failure.
  EXPECT_TRUE(std::get<std::vector<std::string>>(j.at("targets")).empty());
  EXPECT_EQ(std::get<std::vector<std::string>>(j.at("tags")),
            (std::vector<std::string>{"web", "2"}));
  EXPECT_TRUE(std::get<bool>(j.at("parallel")));
  EXPECT_EQ(std::get<int64_t>(j.at("timeout")), 22);
  const auto& x = d.body.blocks[2].body.attributes;
  EXPECT_FALSE(std::get<bool>(x.at("parallel")));
  EXPECT_EQ(std::get<int64_t>(x.at("timeout")), 22);
  EXPECT_TRUE(std::get<std::vector<std::string>>(x.at("targets")).empty());
}

// Labels are kept as written, blocks with a wrong label count are left out, order is kept.
TEST(Decode, BlocksInFileOrder) {
  // Of five blocks, the unlabelled job and the two-label job fail labelsFit and are dropped,
  // leaving three blocks and two diagnostics. An empty label "" is still a label and is accepted.
  auto d = decodeText(
      "job \"b\" {\n}\n"
      "machine \"e\\u0301\" {\n  address = \"h\"\n  login = \"u\"\n}\n"
      "job {\n}\n"
      "job \"a\" \"extra\" {\n}\n"
      "job \"\" {\n}\n");
  ASSERT_EQ(d.body.blocks.size(), 3u);
  EXPECT_EQ(d.body.blocks[0].labels[0], "b");
  // Labels keep the escape's decomposed form, the "e" followed by a combining accent, unlike the
  // normalised login value in the Values test.
  EXPECT_EQ(d.body.blocks[1].labels[0], "e\xcc\x81");
  EXPECT_EQ(d.body.blocks[2].labels[0], "");
  EXPECT_EQ(d.diagnostics.size(), 2u);
  // An empty file and a comment-only file both decode to nothing, with no problems.
  EXPECT_TRUE(decodeText("").diagnostics.empty());
  EXPECT_TRUE(decodeText("# only a comment\n").body.blocks.empty());
}

// Within a body: missing required, label counts, stray attributes, stray blocks, values; then
// the nested bodies in file order.
TEST(Decode, Order) {
  auto d = decodeText(
      "machine \"m\" {\n"
      "  port = \"abc\"\n"
      "  bogus = 1\n"
      "  login = x\n"
      "  block {\n  }\n"
      "}\n"
      "job \"a\" \"b\" {\n}\n"
      "stray = 1\n"
      "machin \"z\" {\n}\n"
      "job {\n}\n");
  // Each problem is reduced to its summary and the start line of its subject, so the check covers
  // order without full rendering.
  std::vector<std::string> summaries;
  for (const auto& diagnostic : d.diagnostics)
    summaries.push_back(diagnostic.summary + " @" + std::to_string(diagnostic.subject->start.line));
  EXPECT_EQ(summaries, (std::vector<std::string>{
                           "Extraneous label for job @8",
                           "Missing name for job @13",
                           "Unsupported argument @10",
                           "Unsupported block type @11",
                           "Missing required argument @1",
                           "Unsupported argument @3",
                           "Unsupported block type @5",
                           "Unsuitable value type @2",
                           "Variables not allowed @4",
                           "Unsuitable value type @4",
                       }));
}

// The decoded blocks and every problem, rendered, for comparing two ways of decoding.
std::string picture(const DecodedBody& body, const Diagnostics& diagnostics) {
  // Records each block's type, labels and number of stored attributes, then every rendered
  // problem. Attribute values are not compared, only their count.
  std::string out;
  for (const DecodedBlock& block : body.blocks) {
    out += block.type;
    for (const std::string& label : block.labels)
      out += " " + label;
    out += " {" + std::to_string(block.body.attributes.size()) + "}\n";
  }
  for (const Diagnostic& d : diagnostics)
    out += render({d}) + "\n";
  return out;
}

// Blocks handed over by the parser one at a time decode to the same blocks and problems, in
// the same order, as decoding the whole body.
TEST(Decode, StreamedBlocksMatchWholeBody) {
  // The third text ends inside an unclosed block, so parsing reports an error. Only the count of
  // parse diagnostics is compared at the end; the picture covers decoding problems.
  const std::string cases[] = {
      "job \"a\" \"b\" {\n}\nmachine \"m\" {\n  port = \"abc\"\n  bogus = 1\n}\nstray = 1\n"
      "machin \"z\" {\n}\njob {\n}\n",
      "machine \"m\" {\n  port = 1\n}\njob \"x\" {\n  command = \"c\"\n}\nzzz = 2\n",
      kMachineHead + "}\njob \"j\" {\n  timeout = \"t\"\n}\njob \"j\" {\n",  // ends unclosed
      "job \"a\" {\n}\nmachine \"m\" { port = x }\njob \"b\" {\n  tags = [1, {}]\n}\n",
  };
  for (const std::string& text : cases) {
    Diagnostics whole;
    auto parsedWhole = parse(text, "m.hcl");
    std::string expected = picture(decode(*parsedWhole.file->body, kFile, whole), whole);

    // The sink decodes each block as the parser hands it over. finish() then decodes whatever
    // blocks the body still holds, plus its attributes, and returns every problem in the
    // whole-body order.
    BodyDecoder decoder(kFile);
    DecodedBody streamed;
    size_t handed = 0;
    auto parsed = parse(text, "m.hcl", [&](Block&& block) {
      ++handed;
      if (std::optional<DecodedBlock> out = decoder.block(block))
        streamed.blocks.push_back(std::move(*out));
    });
    // Guards against the sink never being called, in which case finish() alone would produce the
    // same picture.
    EXPECT_GT(handed, 0u) << text;
    Diagnostics diagnostics;
    DecodedBody rest = decoder.finish(*parsed.file->body, diagnostics);
    // Streamed blocks precede those finish() decoded, matching the file order of a whole decode.
    for (DecodedBlock& block : rest.blocks)
      streamed.blocks.push_back(std::move(block));
    // Top-level attributes come only from finish().
    streamed.attributes = std::move(rest.attributes);
    EXPECT_EQ(picture(streamed, diagnostics), expected) << text;
    EXPECT_EQ(parsed.diagnostics.size(), parsedWhole.diagnostics.size()) << text;
  }
}

// The literal tuple [0, 1, ..., n - 1].
std::string wholeNumbers(int n) {
  // For example, n = 3 gives "[0, 1, 2]".
  std::string text = "[";
  for (int i = 0; i < n; ++i)
    text += (i ? ", " : "") + std::to_string(i);
  return text + "]";
}

// The first problem of decoding `text` as a configuration reader does, its blocks handed over
// one at a time; "" when there is none.
std::string firstStreamedProblem(const std::string& text) {
  // Parse diagnostics go first, then decoding ones are appended; the decoded blocks themselves are
  // discarded.
  BodyDecoder decoder(kFile);
  auto parsed = parse(text, "m.hcl", [&](Block&& block) { decoder.block(block); });
  Diagnostics diagnostics = parsed.diagnostics;
  decoder.finish(*parsed.file->body, diagnostics);
  return diagnostics.empty() ? "" : render({diagnostics.front()});
}

// Short files that would build gigabytes stop at the values budget, at the expression that
// crosses it, and say so; the same holds with the blocks handed over one at a time.
TEST(Decode, ValuesBudget) {
  // Each " R" in a case is replaced by this 100-element tuple, so every nested for multiplies the
  // work by 100. The first case alone would build 100^4 = 100,000,000 strings.
  const std::string r = wholeNumbers(100);
  const std::string tooLarge =
      ": Values too large; The for expressions and splats of this file would build more than 64 "
      "MiB of values, the limit for a file of its size.";
  struct Case {
    std::string name, attribute;
  } cases[] = {
      {"nested for",
       "targets = [for a in R : [for b in R : [for c in R : [for d in R : \"${a}-${b}-${c}-${d}\"]]"
       "]]"},
      {"template repeated in for",
       "command = \"%{for a in R}%{for b in R}%{for c in R}0123456789abcdef%{endfor}%{endfor}%{"
       "endfor}\""},
      {"wide objects",
       "tags = {for a in R : \"${a}\" => {for b in R : \"${b}\" => {for c in R : \"${c}\" => c}}}"},
      {"large numbers", "timeout = [for a in R : [for b in R : 1e100000]][0][0]"},
      {"splats", "targets = [for a in R : [for b in R : [for c in R : R[*]]]]"},
      {"comparisons", "parallel = [for a in R : [for b in R : [for c in R : R == R]]][0][0][0]"},
      {"copies of a string", "targets = [for s in [\"" + std::string(10000, 's') +
                                 "\"] : [for a in R : [for b in R : s]]]"},
  };
  for (const Case& c : cases) {
    std::string attribute = c.attribute;
    // Only the "R" after the space is replaced. The tuple contains no " R", so the loop ends once
    // every placeholder is gone.
    for (size_t at; (at = attribute.find(" R")) != std::string::npos;)
      attribute.replace(at + 1, 1, r);
    const std::string text = "job \"j\" {\n  " + attribute + "\n}\n";
    // The budget is derived from the source text's size, so keeping the files this small keeps
    // their limit at the one named in tooLarge.
    ASSERT_LT(text.size(), 12000u) << c.name;
    std::string problem = firstStreamedProblem(text);
    EXPECT_TRUE(problem.starts_with("m.hcl:2,")) << c.name << ": " << problem;
    EXPECT_TRUE(problem.ends_with(tooLarge)) << c.name << ": " << problem;
    Diagnostics whole;
    auto parsed = parse(text, "m.hcl");
    decode(*parsed.file->body, kFile, whole);
    ASSERT_FALSE(whole.empty()) << c.name;
    // Decoding the whole body at once must stop with the identical first problem.
    EXPECT_EQ(render({whole.front()}), problem) << c.name;
  }
}

// The budget belongs to the file: attributes that each fit can exhaust it together, and a
// file of thousands of blocks with for expressions of its own fits.
TEST(Decode, ValuesBudgetIsPerFile) {
  // Each job builds a list of 100 copies of a 100,000-character string, 10,000,000 characters per
  // job. Any one job fits, but the copies are charged to one budget for the whole file.
  const std::string big = "\"" + std::string(100000, 'x') + "\"";
  auto jobs = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
      text += "job \"j" + std::to_string(i) + "\" {\n  targets = [for a in " + wholeNumbers(100) +
              " : " + big + "]\n}\n";
    return text;
  };
  // Five such jobs together stay within the file's budget.
  EXPECT_EQ(firstStreamedProblem(jobs(5)), "");
  std::string problem = firstStreamedProblem(jobs(8));
  EXPECT_NE(problem.find(": Values too large;"), std::string::npos) << problem;
  EXPECT_FALSE(problem.starts_with("m.hcl:2,")) << problem;

  // 5000 machine blocks, each with small interpolations, make a large file whose size-based budget
  // must also cover the final job's 100 × 100 strings.
  std::string large;
  for (int i = 0; i < 5000; ++i)
    large += "machine \"m" + std::to_string(i) + "\" {\n  address = \"10.0.${" +
             std::to_string(i % 256) + " + 0}.1\"\n  login = \"u\"\n  tags = { n = \"${" +
             std::to_string(i) + " * 2}\" }\n}\n";
  // Indexing [99] keeps the last inner list, the 100 strings "m9900" to "m9999", since a = 99
  // gives 99 * 100 + b.
  large += "job \"all\" {\n  targets = [for a in " + wholeNumbers(100) + " : [for b in " +
           wholeNumbers(100) + " : \"m${a * 100 + b}\"]][99]\n}\n";
  // No problem at all: every machine sets both required attributes, and all the evaluation fits
  // this file's budget.
  EXPECT_EQ(firstStreamedProblem(large), "");
}

}  // namespace
}  // namespace hcl
