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

struct RequestCase {
  std::vector<std::string> before;
  std::string partial;
  std::string reply;
};

// The candidates depend on the command the words reach, its flags and its positional rule.
TEST(Completion, Candidates) {
  const std::string names =
      "completion\tGenerate the autocompletion script for the specified shell\n"
      "execute\tExecute actions from HCL2 configuration file\n"
      "help\tHelp about any command\n"
      "list\tList servers and actions from configuration file\n"
      "validate\tValidate HCL2 configuration file\n:words\n";
  const std::string shells =
      "bash\tGenerate the autocompletion script for bash\n"
      "fish\tGenerate the autocompletion script for fish\n"
      "powershell\tGenerate the autocompletion script for powershell\n"
      "zsh\tGenerate the autocompletion script for zsh\n:words\n";
  const std::vector<RequestCase> cases = {
      {{}, "", names},
      {{}, "l", "list\tList servers and actions from configuration file\n:words\n"},
      {{}, "x", ":words\n"},
      {{}, "-", "--help\thelp for tolvar\n-h\thelp for tolvar\n:words\n"},
      {{"execute"},
       "--",
       "--help\thelp for execute\n--parallel\tExecute actions in parallel\n"
       "--timeout\tSSH connection timeout in seconds\n:words\n"},
      {{"execute"}, "--ti", "--timeout\tSSH connection timeout in seconds\n:words\n"},
      {{"execute"}, "--timeout=", ":none\n"},
      {{"execute"}, "", ":files\n"},
      {{"execute", "-p"}, "", ":files\n"},
      {{"execute", "-t"}, "", ":none\n"},
      {{"execute", "-pt"}, "", ":none\n"},
      {{"execute", "-t", "5"}, "", ":files\n"},
      {{"execute", "-t5"}, "", ":files\n"},
      {{"execute", "a.hcl"}, "", ":none\n"},
      {{"execute", "a.hcl"},
       "-",
       "--help\thelp for execute\n--parallel\tExecute actions in parallel\n"
       "--timeout\tSSH connection timeout in seconds\n-h\thelp for execute\n"
       "-p\tExecute actions in parallel\n-t\tSSH connection timeout in "
       "seconds\n:words\n"},
      {{"validate", "-c"}, "", ":files\n"},
      {{"validate", "--config"}, "", ":files\n"},
      {{"validate", "--config=a"}, "", ":files\n"},
      {{"validate", "--"}, "-", ":files\n"},
      {{"validate", "--bogus"}, "", ":files\n"},
      {{"-x", "validate"}, "", ":none\n"},  // the scan takes "validate" as the value of -x
      {{"lst"}, "", ":none\n"},
      {{"help"}, "e", "execute\tExecute actions from HCL2 configuration file\n:words\n"},
      {{"help"}, "", names},
      {{"help", "completion"}, "", shells},
      {{"help", "execute"}, "", ":none\n"},
      {{"help", "nope"}, "", ":none\n"},
      {{"completion"}, "", shells},
      {{"completion"}, "z", "zsh\tGenerate the autocompletion script for zsh\n:words\n"},
      {{"completion", "bash"}, "", ":none\n"},
      {{"completion", "bash"},
       "--n",
       "--no-descriptions\tdisable completion descriptions\n:words\n"},
  };
  for (const RequestCase& c : cases) {
    TestTree tree;
    std::string label = ::testing::PrintToString(c.before) + " " + c.partial;
    EXPECT_EQ(renderCompletions(complete(tree.root, c.before, c.partial)), c.reply) << label;
    // The same through the hidden command, as a script asks: raw words, the last behind "+".
    std::vector<std::string> request = {std::string(kCompletionRequestCommand)};
    request.insert(request.end(), c.before.begin(), c.before.end());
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
  auto result = runTree(tree.root, {"__complete", "execute", "-p", "-t", "9", "--help", "+"});
  EXPECT_EQ(result.out, ":files\n");
  EXPECT_TRUE(tree.calls.empty());
  EXPECT_FALSE(tree.parallel);
  EXPECT_EQ(tree.timeout, 30);
}

// Each shell gets a script that calls the program back; --no-descriptions switches them off.
TEST(Completion, ScriptsForEachShell) {
  struct ScriptCase {
    std::string shell;
    std::string firstLine;
    std::string describing;
    std::string plain;
  };
  const std::vector<ScriptCase> cases = {
      {"bash", "# bash completion for tolvar\n", "show_descriptions=1\n", "show_descriptions=0\n"},
      {"zsh", "#compdef tolvar\n", "show_descriptions=1\n", "show_descriptions=0\n"},
      {"fish", "# fish completion for tolvar\n", "show_descriptions 1\n", "show_descriptions 0\n"},
      {"powershell", "# powershell completion for tolvar\n", "$showDescriptions = $true\n",
       "$showDescriptions = $false\n"},
  };
  for (const ScriptCase& c : cases) {
    TestTree tree;
    auto result = runTree(tree.root, {"completion", c.shell});
    EXPECT_FALSE(result.error) << c.shell;
    EXPECT_EQ(result.out.rfind(c.firstLine, 0), 0u) << c.shell;
    EXPECT_NE(result.out.find(c.describing), std::string::npos) << c.shell;
    if (c.shell != "powershell") {
      EXPECT_NE(result.out.find("__tolvar_complete"), std::string::npos) << c.shell;
    }
    EXPECT_NE(result.out.find(" __complete "), std::string::npos) << c.shell;
    EXPECT_FALSE(std::regex_search(result.out, std::regex("@[A-Z_]+@"))) << c.shell;
    TestTree plainTree;
    auto plain = runTree(plainTree.root, {"completion", c.shell, "--no-descriptions"});
    EXPECT_NE(plain.out.find(c.plain), std::string::npos) << c.shell;
  }
}

// Runs `script` with `shell` -c; its standard output, or a failure with the exit status.
std::string runShell(const std::string& shell, const std::string& script) {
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
  if (status != 0)
    out += "[exit " + std::to_string(WEXITSTATUS(status)) + "]";
  return out;
}

std::string runBash(const std::string& script) {
  return runShell("bash --norc --noprofile", script);
}

bool haveShell(const std::string& shell) {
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
  void SetUp() override {
    char pattern[] = "/tmp/cli_bash_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "config.hcl") << "";
    std::ofstream(dir_ / "my file.hcl") << "";
    std::filesystem::create_directory(dir_ / "configs");
    std::filesystem::create_symlink(CLI_DEMO_PATH, dir_ / "demo");
    for (const char* variant : {"", " --no-descriptions"}) {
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
    std::string program = CLI_DEMO_PATH;
    std::vector<std::string> words = completionWords(line);
    std::string fullLine = program + " " + line;
    size_t cursor = point == std::string::npos ? fullLine.size() : program.size() + 1 + point;
    std::string script = "cd " + shellQuote(dir_.string()) + " && source ./" + scriptName +
                         " && COMP_WORDS=(" + shellQuote(program);
    for (const std::string& word : words) {
      script += ' ';
      script += shellQuote(word);
    }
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
  const std::vector<Case> cases = {
      {"", "completion\nexecute\nhelp\nlist\nvalidate\n"},
      {"ex", "execute\n"},
      {"-p ex", ""},  // the scan takes "ex" as the value of -p
      {"execute --t", "--timeout\n"},
      {"execute -", "--help\n--parallel\n--timeout\n-h\n-p\n-t\n"},
      {"execute -p con", "config.hcl\nconfigs\n"},
      {"validate -c con", "config.hcl\nconfigs\n"},
      {"validate --config my", "my file.hcl\n"},
      {"validate a.hcl ", ""},
      {"execute -t ", ""},
      {"execute --timeout=3", ""},
      {"execute --timeout=3 con", "config.hcl\nconfigs\n"},
      {"help li", "list\n"},
      {"help completion ", "bash\nfish\npowershell\nzsh\n"},
      {"completion z", "zsh\n"},
      {"lst ", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(complete("plain.bash", c.line), c.reply) << c.line;
}

// Only the part of the word before the cursor is completed.
TEST_F(ShellCompletion, CursorInsideAWord) {
  EXPECT_EQ(complete("plain.bash", "lisx", 3), "list\n");
  EXPECT_EQ(complete("plain.bash", "vax a.hcl", 2), "validate\n");
}

// With descriptions, several candidates show theirs; a single one is inserted bare.
TEST_F(ShellCompletion, Descriptions) {
  EXPECT_EQ(complete("described.bash", "execute --"),
            "--help      (help for execute)\n"
            "--parallel  (Execute actions in parallel)\n"
            "--timeout   (Connection timeout in seconds)\n");
  EXPECT_EQ(complete("described.bash", "execute --p"), "--parallel\n");
  EXPECT_EQ(complete("described.bash", "validate con"), "config.hcl\nconfigs\n");
}

// zsh, with its completion system's two entry points replaced by printers, gets the same
// candidates (the test needs zsh, which not every machine has).
TEST_F(ShellCompletion, Zsh) {
  if (!haveShell("zsh"))
    GTEST_SKIP() << "zsh is not installed";
  std::string script =
      "cd " + shellQuote(dir_.string()) + " && PATH=$PWD:$PATH && " +
      "_describe() { print -l -- \"${(@P)${@[-1]}}\"; }; _files() { print FILES; }; "
      "compdef() { print \"compdef $*\"; }; "
      "source <(demo completion zsh) && "
      "t() { words=(\"$@\"); CURRENT=$#; PREFIX=${words[-1]}; __demo_complete; print -- --; }; "
      "t demo e; t demo execute --p; t demo validate con; t demo execute -t \"\"; "
      "t demo \"completion\" b";
  EXPECT_EQ(runShell("zsh -f", script),
            "compdef __demo_complete demo\n"
            "execute:Execute actions from a configuration file\n--\n"
            "--parallel:Execute actions in parallel\n--\n"
            "FILES\n--\n"
            "--\n"
            "bash:Generate the autocompletion script for bash\n--\n");
}

// fish completes from the same replies (the test needs fish, which not every machine has).
TEST_F(ShellCompletion, Fish) {
  if (!haveShell("fish"))
    GTEST_SKIP() << "fish is not installed";
  std::string script = "cd " + shellQuote(dir_.string()) +
                       "; set -x PATH $PWD $PATH; demo completion fish | source; "
                       "complete -C\"demo ex\"; complete -C\"demo execute --t\"; "
                       "complete -C\"demo validate con\"; complete -C\"demo execute -t \"; "
                       "demo completion fish --no-descriptions | source; complete -C\"demo li\"";
  EXPECT_EQ(runShell("fish --no-config", script),
            "execute\tExecute actions from a configuration file\n"
            "--timeout\tConnection timeout in seconds\n"
            "config.hcl\nconfigs/\n"
            "list\n");
}

}  // namespace
}  // namespace cli
