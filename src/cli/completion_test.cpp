// SPDX-License-Identifier: Apache-2.0
#include "cli/completion.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli/test_tree.hpp"

namespace cli {
namespace {

using testing::runTree;
using testing::TestTree;

// One completion request: the words before the cursor, the word under it, and the exact text
// renderCompletions must print (candidate lines, then the mode line).
struct RequestCase {
  std::vector<std::string> before;
  std::string partial;
  std::string reply;
};

// The candidates depend on the command the words reach, its flags and its positional rule.
TEST(Completion, Candidates) {
  // The root's visible subcommands in byte order with their descriptions. The hidden request
  // command never appears.
  const std::string names =
      "check\tCheck a notes file\n"
      "completion\tGenerate the autocompletion script for the specified shell\n"
      "help\tHelp about any command\n"
      "push\tPush notes to the store\n"
      "show\tShow what a notes file holds\n:words\n";
  const std::string shells =
      "bash\tGenerate the autocompletion script for bash\n"
      "fish\tGenerate the autocompletion script for fish\n"
      "powershell\tGenerate the autocompletion script for powershell\n"
      "zsh\tGenerate the autocompletion script for zsh\n:words\n";
  // Some cases worth noting: "--wait=" gives :none because the cursor stands in a flag's value.
  // "-qw" and "-w" leave the next word as -w's value, while "-w5" has its value attached. After
  // "--", even "-" counts as a positional file name. An unknown flag such as --bogus does not stop
  // file completion.
  const std::vector<RequestCase> cases = {
      {{}, "", names},
      {{}, "s", "show\tShow what a notes file holds\n:words\n"},
      {{}, "x", ":words\n"},
      {{}, "-", "--help\thelp for notes\n-h\thelp for notes\n:words\n"},
      {{"push"},
       "--",
       "--help\thelp for push\n--quiet\tPrint less\n"
       "--wait\tSeconds to wait for the store\n:words\n"},
      {{"push"}, "--wa", "--wait\tSeconds to wait for the store\n:words\n"},
      {{"push"}, "--wait=", ":none\n"},
      {{"push"}, "", ":files\n"},
      {{"push", "-q"}, "", ":files\n"},
      {{"push", "-w"}, "", ":none\n"},
      {{"push", "-qw"}, "", ":none\n"},
      {{"push", "-w", "5"}, "", ":files\n"},
      {{"push", "-w5"}, "", ":files\n"},
      {{"push", "a.txt"}, "", ":none\n"},
      {{"push", "a.txt"},
       "-",
       "--help\thelp for push\n--quiet\tPrint less\n"
       "--wait\tSeconds to wait for the store\n-h\thelp for push\n"
       "-q\tPrint less\n-w\tSeconds to wait for the store\n:words\n"},
      {{"check", "-f"}, "", ":files\n"},
      {{"check", "--file"}, "", ":files\n"},
      {{"check", "--file=a"}, "", ":files\n"},
      {{"check", "--"}, "-", ":files\n"},
      {{"check", "--bogus"}, "", ":files\n"},
      {{"-x", "check"}, "", ":none\n"},  // the scan takes "check" as the value of -x
      {{"shw"}, "", ":none\n"},
      {{"help"}, "p", "push\tPush notes to the store\n:words\n"},
      {{"help"}, "", names},
      {{"help", "completion"}, "", shells},
      {{"help", "push"}, "", ":none\n"},
      {{"help", "nope"}, "", ":none\n"},
      {{"completion"}, "", shells},
      {{"completion"}, "z", "zsh\tGenerate the autocompletion script for zsh\n:words\n"},
      {{"completion", "bash"}, "", ":none\n"},
      {{"completion", "bash"},
       "--n",
       "--no-descriptions\tdisable completion descriptions\n:words\n"},
  };
  // Each case runs twice on fresh trees, once by calling complete directly and once through the
  // hidden command, as a script would. Both must give the same reply with no error output.
  for (const RequestCase& c : cases) {
    TestTree tree;
    std::string label = ::testing::PrintToString(c.before) + " " + c.partial;
    EXPECT_EQ(renderCompletions(complete(tree.root, c.before, c.partial)), c.reply) << label;
    // The same through the hidden command, as a script asks: raw words, the last behind "+".
    std::vector<std::string> request = {std::string(kCompletionRequestCommand)};
    request.insert(request.end(), c.before.begin(), c.before.end());
    // The scripts put "+" before the current word so it is never empty; runCompletionRequest
    // removes it again.
    request.push_back("+" + c.partial);
    TestTree viaCommand;
    auto result = runTree(viaCommand.root, request);
    EXPECT_FALSE(result.error) << label;
    EXPECT_EQ(result.out, c.reply) << label;
    EXPECT_EQ(result.err, "") << label;
  }
}

// The request neither runs handlers nor sets flag variables, even with --help among its words.
TEST(Completion, RequestHasNoSideEffects) {
  TestTree tree;
  // The words include --help and a value for -w, yet the reply is only the completion for push's
  // positional. calls, quiet and wait keep their starting values, 30 for wait, which shows that no
  // handler ran and no flag variable was set.
  auto result = runTree(tree.root, {"__complete", "push", "-q", "-w", "9", "--help", "+"});
  EXPECT_EQ(result.out, ":files\n");
  EXPECT_TRUE(tree.calls.empty());
  EXPECT_FALSE(tree.quiet);
  EXPECT_EQ(tree.wait, 30);
}

// Each shell gets a script that calls the program back; --no-descriptions switches them off.
TEST(Completion, ScriptsForEachShell) {
  // describing and plain are the lines that set the description switch with and without
  // --no-descriptions.
  struct ScriptCase {
    std::string shell;
    std::string firstLine;
    std::string describing;
    std::string plain;
  };
  const std::vector<ScriptCase> cases = {
      {"bash", "# bash completion for notes\n", "show_descriptions=1\n", "show_descriptions=0\n"},
      {"zsh", "#compdef notes\n", "show_descriptions=1\n", "show_descriptions=0\n"},
      {"fish", "# fish completion for notes\n", "show_descriptions 1\n", "show_descriptions 0\n"},
      {"powershell", "# powershell completion for notes\n", "$showDescriptions = $true\n",
       "$showDescriptions = $false\n"},
  };
  for (const ScriptCase& c : cases) {
    TestTree tree;
    auto result = runTree(tree.root, {"completion", c.shell});
    EXPECT_FALSE(result.error) << c.shell;
    // rfind at position 0 succeeds only when the output starts with firstLine.
    EXPECT_EQ(result.out.rfind(c.firstLine, 0), 0u) << c.shell;
    EXPECT_NE(result.out.find(c.describing), std::string::npos) << c.shell;
    // The PowerShell script registers a script block rather than a named function, so only the
    // other shells are checked for the derived function name.
    if (c.shell != "powershell")
      EXPECT_NE(result.out.find("__notes_complete"), std::string::npos) << c.shell;
    EXPECT_NE(result.out.find(" __complete "), std::string::npos) << c.shell;
    // No placeholder such as @PROGRAM@ may remain unfilled.
    EXPECT_FALSE(std::regex_search(result.out, std::regex("@[A-Z_]+@"))) << c.shell;
    TestTree plainTree;
    auto plain = runTree(plainTree.root, {"completion", c.shell, "--no-descriptions"});
    EXPECT_NE(plain.out.find(c.plain), std::string::npos) << c.shell;
  }
}

// Runs `script` with `shell` -c; its standard output, or a failure with the exit status.
std::string runShell(const std::string& shell, const std::string& script) {
  // The script is passed inside single quotes, with each ' written as '\''. "2>&1" sends the
  // shell's error messages into the returned text.
  std::string command = shell + " -c '";
  for (char c : script)
    command += c == '\'' ? std::string("'\\''") : std::string(1, c);
  command += "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return "popen failed";
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, got);
  int status = pclose(pipe);
  // pclose returns a wait status; a non-zero one appends "[exit N]", so a failing command never
  // yields an empty string.
  if (status != 0)
    out += "[exit " + std::to_string(WEXITSTATUS(status)) + "]";
  return out;
}

std::string runBash(const std::string& script) {
  // --norc and --noprofile keep the user's startup files from changing what bash completes.
  return runShell("bash --norc --noprofile", script);
}

bool haveShell(const std::string& shell) {
  // Empty output means "command -v" succeeded, because a failure would append "[exit 1]".
  return runBash("command -v " + shell + " >/dev/null") == "";
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Splits a command line as bash does for completion: at blanks, with "=" a word of its own.
std::vector<std::string> completionWords(const std::string& line) {
  // The result starts with one empty word. Each blank starts a new word, so a trailing blank
  // leaves an empty current word. Each "=" becomes a word of its own, with a new word after it.
  // For example, "push --wait=3" gives push, --wait, =, 3. An "=" that meets an empty word takes
  // its place, so "--x==" gives --x, =, =, "".
  std::vector<std::string> words(1);
  for (char c : line) {
    if (c == ' ') {
      words.emplace_back();
    } else if (c == '=') {
      words.back().empty() ? void(words.back() = "=") : words.push_back("=");
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  return words;
}

class ShellCompletion : public ::testing::Test {
 protected:
  // The temporary directory gets draft.txt, a name with a blank, a directory drafts, and a link
  // named demo to the demo program for the zsh and fish tests. Both bash scripts are written there
  // and checked with "bash -n". Any output at all, a syntax error or an exit status, fails the
  // setup.
  void SetUp() override {
    char pattern[] = "/tmp/cli_bash_XXXXXX";
    // mkdtemp fills in the X's of pattern in place, so pattern then holds the directory's name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "draft.txt") << "";
    std::ofstream(dir_ / "my file.txt") << "";
    std::filesystem::create_directory(dir_ / "drafts");
    std::filesystem::create_symlink(CLI_DEMO_PATH, dir_ / "demo");
    for (const char* variant : {"", " --no-descriptions"}) {
      // The run without extra arguments writes described.bash; the one with --no-descriptions
      // writes plain.bash.
      std::string file = (dir_ / (*variant ? "plain.bash" : "described.bash")).string();
      std::string out = runBash(shellQuote(CLI_DEMO_PATH) + " completion bash" + variant + " > " +
                                shellQuote(file) + " && bash -n " + shellQuote(file));
      ASSERT_EQ(out, "");
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // COMPREPLY, one entry per line in byte order, after completing `line` (typed after the
  // program's name) with the cursor at `point` (the end when npos).
  std::string complete(const std::string& scriptName, const std::string& line,
                       size_t point = std::string::npos) {
    // Bash's completion variables are set by hand: COMP_WORDS holds the program and then the words
    // of `line`, and COMP_CWORD indexes the word under the cursor. COMP_LINE and COMP_POINT give
    // the full line and the cursor. Then the function the script defines for "demo" is called
    // directly.
    std::string program = CLI_DEMO_PATH;
    std::vector<std::string> words = completionWords(line);
    std::string fullLine = program + " " + line;
    // `point` counts within `line`, so the program's length and one blank are added. For example,
    // with a 7-byte program path, "shox" at point 3 gives cursor 11, and COMP_LINE[0:11] ends in
    // "sho".
    size_t cursor = point == std::string::npos ? fullLine.size() : program.size() + 1 + point;
    std::string script = "cd " + shellQuote(dir_.string()) + " && source ./" + scriptName +
                         " && COMP_WORDS=(" + shellQuote(program);
    for (const std::string& word : words) {
      script += ' ';
      script += shellQuote(word);
    }
    // The text up to the cursor (point, or all of line) is split the same way. Its word count is
    // the cursor word's index, because COMP_WORDS[0] is the program. For example, "chx a.txt" at
    // point 2 splits "ch" into one word, so COMP_CWORD is 1.
    size_t cword = completionWords(line.substr(0, cursor - program.size() - 1)).size();
    script += "); COMP_CWORD=" + std::to_string(cword) + "; COMP_LINE=" + shellQuote(fullLine) +
              "; COMP_POINT=" + std::to_string(cursor) +
              "; __demo_complete; s=$?; ((${#COMPREPLY[@]})) && printf \"%s\\n\" "
              "\"${COMPREPLY[@]}\" | LC_ALL=C sort; exit $s";
    return runBash(script);
  }

  std::filesystem::path dir_;
};

// A real bash completes names, flags, paths and nothing where nothing fits.
TEST_F(ShellCompletion, CompletesThroughTheProgram) {
  struct Case {
    std::string line;
    std::string reply;
  };
  // "check --file my" must yield the file name with its blank as one entry. "push --wait=3" yields
  // nothing, because the cursor is in the flag's value.
  const std::vector<Case> cases = {
      {"", "check\ncompletion\nhelp\npush\nshow\n"},
      {"pu", "push\n"},
      {"-q pu", ""},  // the scan takes "pu" as the value of -q
      {"push --w", "--wait\n"},
      {"push -", "--help\n--quiet\n--wait\n-h\n-q\n-w\n"},
      {"push -q dra", "draft.txt\ndrafts\n"},
      {"check -f dra", "draft.txt\ndrafts\n"},
      {"check --file my", "my file.txt\n"},
      {"check a.txt ", ""},
      {"push -w ", ""},
      {"push --wait=3", ""},
      {"push --wait=3 dra", "draft.txt\ndrafts\n"},
      {"help sh", "show\n"},
      {"help completion ", "bash\nfish\npowershell\nzsh\n"},
      {"completion z", "zsh\n"},
      {"shw ", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(complete("plain.bash", c.line), c.reply) << c.line;
}

// Only the part of the word before the cursor is completed.
TEST_F(ShellCompletion, CursorInsideAWord) {
  // In "shox" with the cursor at 3, only "sho" is completed. The "x" after the cursor is ignored.
  EXPECT_EQ(complete("plain.bash", "shox", 3), "show\n");
  EXPECT_EQ(complete("plain.bash", "chx a.txt", 2), "check\n");
}

// With descriptions, several candidates show theirs; a single one is inserted bare.
TEST_F(ShellCompletion, Descriptions) {
  // Each value is padded to the longest one, 7 bytes here, then followed by two blanks and the
  // description in parentheses. "--help" therefore gets three blanks.
  EXPECT_EQ(complete("described.bash", "push --"),
            "--help   (help for push)\n"
            "--quiet  (Print less)\n"
            "--wait   (Seconds to wait for the store)\n");
  // With one candidate left, the bare value is returned so bash can insert it.
  EXPECT_EQ(complete("described.bash", "push --q"), "--quiet\n");
  // File completion does not depend on the description setting.
  EXPECT_EQ(complete("described.bash", "check dra"), "draft.txt\ndrafts\n");
}

// zsh, with its completion system's two entry points replaced by printers, gets the same
// candidates (the test needs zsh, which not every machine has).
TEST_F(ShellCompletion, Zsh) {
  if (!haveShell("zsh"))
    GTEST_SKIP() << "zsh is not installed";
  // _describe is replaced so it prints the array named by its last argument, via (P); _files
  // prints FILES, and compdef prints its arguments. t() fills words, CURRENT and PREFIX as zsh's
  // completion system would, then prints "--" as a separator. With "push -w", the mode :none
  // prints nothing before it.
  std::string script =
      "cd " + shellQuote(dir_.string()) + " && PATH=$PWD:$PATH && " +
      "_describe() { print -l -- \"${(@P)${@[-1]}}\"; }; _files() { print FILES; }; "
      "compdef() { print \"compdef $*\"; }; "
      "source <(demo completion zsh) && "
      "t() { words=(\"$@\"); CURRENT=$#; PREFIX=${words[-1]}; __demo_complete; print -- --; }; "
      "t demo p; t demo push --q; t demo check dra; t demo push -w \"\"; "
      "t demo \"completion\" b";
  EXPECT_EQ(runShell("zsh -f", script),
            "compdef __demo_complete demo\n"
            "push:Push notes to the store\n--\n"
            "--quiet:Print less\n--\n"
            "FILES\n--\n"
            "--\n"
            "bash:Generate the autocompletion script for bash\n--\n");
}

// fish completes from the same replies (the test needs fish, which not every machine has).
TEST_F(ShellCompletion, Fish) {
  if (!haveShell("fish"))
    GTEST_SKIP() << "fish is not installed";
  // "complete -C" prints the candidates for a command line. Sourcing the --no-descriptions script
  // redefines the function, so the last line shows "show" without its description.
  // __fish_complete_path adds the "/" after drafts.
  std::string script = "cd " + shellQuote(dir_.string()) +
                       "; set -x PATH $PWD $PATH; demo completion fish | source; "
                       "complete -C\"demo pu\"; complete -C\"demo push --w\"; "
                       "complete -C\"demo check dra\"; complete -C\"demo push -w \"; "
                       "demo completion fish --no-descriptions | source; complete -C\"demo sh\"";
  EXPECT_EQ(runShell("fish --no-config", script),
            "push\tPush notes to the store\n"
            "--wait\tSeconds to wait for the store\n"
            "draft.txt\ndrafts/\n"
            "show\n");
}

}  // namespace
}  // namespace cli
