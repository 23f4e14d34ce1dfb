// Runs the text scripts of tests/cli/scripts against the built program: each case is a command line
// starting with "vantri", a line "----", and the text the run prints (its
// standard output or its standard error), ended by a blank line before the next
// command or by the end of the file. A last line "exit N" gives a non-zero exit
// status. "$STORE" and "$CONFIG" stand for a fresh store path and configuration
// folder of the script, in commands and in expected texts alike.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "cli/dispatch.h"
#include "lib/base/strings.h"
#include "tests/cli/cli_test_util.h"

namespace vantri::cli {
namespace {

struct Case {
  int line = 0;
  std::string command;
  std::string expected;
  int status = 0;
};

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::vector<Case> ReadCases(const std::string& text) {
  std::vector<std::string> lines;
  for (auto piece : StrSplit(text, '\n')) lines.emplace_back(piece);
  std::vector<Case> cases;
  size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].rfind("vantri ", 0) != 0) {
      ++i;
      continue;
    }
    Case c;
    c.line = static_cast<int>(i + 1);
    c.command = lines[i];
    i += 2;  // the command and "----"
    std::vector<std::string> body;
    while (i < lines.size()) {
      bool next_case =
          lines[i].empty() && i + 1 < lines.size() && lines[i + 1].rfind("vantri ", 0) == 0;
      if (next_case) break;
      body.push_back(lines[i++]);
    }
    while (!body.empty() && body.back().empty()) body.pop_back();
    if (!body.empty() && body.back().rfind("exit ", 0) == 0) {
      c.status = std::stoi(body.back().substr(5));
      body.pop_back();
    }
    for (const auto& l : body) StrAppend(&c.expected, l, "\n");
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string Substitute(std::string text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::vector<std::string> ScriptFiles() {
  std::vector<std::string> out;
  DIR* dir = ::opendir(VANTRI_CLI_SCRIPTS_DIR);
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > 5 && name.substr(name.size() - 5) == ".test") {
      out.push_back(std::string(VANTRI_CLI_SCRIPTS_DIR) + "/" + name);
    }
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the built program as a user would, in its own process, and collects what
// it writes on each stream and its exit status.
testing::RunResult RunBuiltVantri(const std::vector<std::string>& args,
                                  const vantri::testing::TempDir& dir) {
  testing::RunResult r;
  const std::string out_path = dir.Join("stdout");
  const std::string err_path = dir.Join("stderr");
  std::vector<std::string> argv_text = {VANTRI_BIN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid) {
    r.status = -1;
    return r;
  }
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = testing::ReadFile(out_path);
  r.err = testing::ReadFile(err_path);
  return r;
}

TEST(ScriptTest, EveryScriptPrintsWhatItExpects) {
  std::vector<std::string> files = ScriptFiles();
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    vantri::testing::TempDir dir;
    testing::ScopedEnv env;
    const std::string config = dir.Join("config");
    const std::string store = dir.Join("store");
    env.Set("VANTRI_CONFIG_HOME", config);
    std::vector<Case> cases = ReadCases(testing::ReadFile(file));
    ASSERT_FALSE(cases.empty());
    for (const Case& c : cases) {
      std::string command = Substitute(Substitute(c.command, "$STORE", store), "$CONFIG", config);
      std::vector<std::string> words = SplitWords(command);
      words.erase(words.begin());
      auto r = RunBuiltVantri(words, dir);
      std::string expected = Substitute(Substitute(c.expected, "$STORE", store), "$CONFIG", config);
      EXPECT_EQ(r.out + r.err, expected) << "line " << c.line << ": " << c.command;
      EXPECT_EQ(r.status, c.status) << "line " << c.line << ": " << c.command;
    }
  }
}

}  // namespace
}  // namespace vantri::cli
