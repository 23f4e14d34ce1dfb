// Runs the text scripts of tests/cli/scripts against the built program: each case is a command line
// starting with "vantri", a line "----", and the text the run prints (its
// standard output or its standard error), ended by a blank line before the next
// command or by the end of the file. A last line "exit N" gives a non-zero exit
// status. "$STORE" and "$CONFIG" stand for a fresh store path and configuration
// folder of the script, "$TMP" for the script's scratch folder, in commands and
// in expected texts alike. A command line may start with "env NAME=VALUE ..."
// to run the program with those variables set.
//
// In an expected line, "[..]" matches any run of characters; a line "..."
// matches any number of lines.
//
// More case heads look at the files a run leaves, or damage one:
//   "ls DIR"         prints the names in DIR, sorted, one per line;
//   "snapshot DIR"   records every file under DIR with its size, printing nothing;
//   "unchanged DIR"  prints "unchanged" when the files under DIR are those of the
//                    last snapshot, else one line per file added, removed or
//                    resized;
//   "corrupt FILE"   flips the bits of the last byte of FILE, printing nothing;
//   "serve-embeddings" starts the fake embedding endpoint of the script, whose
//                    base URL "$EMBED" stands for from then on, printing nothing;
//   "stop-embeddings" stops it, printing nothing; "$EMBED" keeps its URL, which
//                    then refuses connections.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "cli/dispatch.h"
#include "lib/base/strings.h"
#include "tests/cli/cli_test_util.h"
#include "tests/cli/fake_embedding_server.h"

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

bool IsCaseHead(const std::string& line) {
  for (const char* head : {"vantri ", "env ", "ls ", "snapshot ", "unchanged ", "corrupt "}) {
    if (line.rfind(head, 0) == 0) return true;
  }
  return line == "serve-embeddings" || line == "stop-embeddings";
}

std::vector<Case> ReadCases(const std::string& text) {
  std::vector<std::string> lines;
  for (auto piece : StrSplit(text, '\n')) lines.emplace_back(piece);
  std::vector<Case> cases;
  size_t i = 0;
  while (i < lines.size()) {
    if (!IsCaseHead(lines[i])) {
      ++i;
      continue;
    }
    Case c;
    c.line = static_cast<int>(i + 1);
    c.command = lines[i];
    i += 2;  // the command and "----"
    std::vector<std::string> body;
    while (i < lines.size()) {
      bool next_case = lines[i].empty() && i + 1 < lines.size() && IsCaseHead(lines[i + 1]);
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

// Whether `line` matches `pattern`, in which "[..]" stands for any run of
// characters.
bool LineMatches(std::string_view pattern, std::string_view line) {
  constexpr std::string_view kAny = "[..]";
  const size_t any = pattern.find(kAny);
  if (any == std::string_view::npos) return pattern == line;
  if (line.substr(0, any) != pattern.substr(0, any)) return false;
  std::string_view rest = pattern.substr(any + kAny.size());
  for (size_t start = any; start <= line.size(); ++start) {
    if (LineMatches(rest, line.substr(start))) return true;
  }
  return false;
}

bool LinesMatch(const std::vector<std::string>& pattern, size_t p,
                const std::vector<std::string>& lines, size_t l) {
  if (p == pattern.size()) return l == lines.size();
  if (pattern[p] == "...") {
    for (size_t skip = l; skip <= lines.size(); ++skip) {
      if (LinesMatch(pattern, p + 1, lines, skip)) return true;
    }
    return false;
  }
  return l < lines.size() && LineMatches(pattern[p], lines[l]) &&
         LinesMatch(pattern, p + 1, lines, l + 1);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto piece : StrSplit(text, '\n')) out.emplace_back(piece);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Every regular file under `dir` with its size, by path relative to `dir`.
using FileListing = std::map<std::string, uintmax_t>;
FileListing ListFiles(const std::string& dir) {
  FileListing out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      out[std::filesystem::relative(it->path(), dir).string()] = it->file_size();
    }
  }
  return out;
}

std::string DescribeChanges(const FileListing& before, const FileListing& after) {
  std::string out;
  for (const auto& [path, size] : after) {
    auto it = before.find(path);
    if (it == before.end()) {
      StrAppend(&out, "added: ", path, "\n");
    } else if (it->second != size) {
      StrAppend(&out, "resized: ", path, "\n");
    }
  }
  for (const auto& [path, size] : before) {
    if (after.count(path) == 0) StrAppend(&out, "removed: ", path, "\n");
  }
  return out.empty() ? "unchanged\n" : out;
}

std::string ListNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  if (ec) return StrCat("cannot list ", dir, "\n");
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) StrAppend(&out, name, "\n");
  return out;
}

// Flips the bits of the last byte of the file at `path`; false when it cannot.
bool CorruptLastByte(const std::string& path) {
  std::string bytes = testing::ReadFile(path);
  if (bytes.empty()) return false;
  bytes.back() = static_cast<char>(~bytes.back());
  testing::WriteFile(path, bytes);
  return true;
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
                                  const vantri::testing::TempDir& dir,
                                  const std::vector<std::string>& env = {}) {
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
    for (const std::string& assignment : env) {
      const size_t eq = assignment.find('=');
      ::setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
    }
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
    const std::string scratch = dir.Join("tmp");
    std::filesystem::create_directories(scratch);
    env.Set("VANTRI_CONFIG_HOME", config);
    std::unique_ptr<testing::FakeEmbeddingServer> embeddings;
    std::string embeddings_url = "http://127.0.0.1:1";
    const auto substitute = [&](const std::string& text) {
      return Substitute(Substitute(Substitute(Substitute(text, "$STORE", store), "$CONFIG", config),
                                   "$TMP", scratch),
                        "$EMBED", embeddings_url);
    };
    std::vector<Case> cases = ReadCases(testing::ReadFile(file));
    ASSERT_FALSE(cases.empty());
    FileListing snapshot;
    for (const Case& c : cases) {
      std::vector<std::string> words = SplitWords(substitute(c.command));
      const std::string head = words.front();
      words.erase(words.begin());
      testing::RunResult r;
      if (head == "env") {
        std::vector<std::string> assignments;
        while (!words.empty() && words.front().find('=') != std::string::npos) {
          assignments.push_back(words.front());
          words.erase(words.begin());
        }
        if (words.empty() || words.front() != "vantri") {
          ADD_FAILURE() << "line " << c.line << ": env without a vantri command";
          continue;
        }
        words.erase(words.begin());
        r = RunBuiltVantri(words, dir, assignments);
      } else if (head == "vantri") {
        r = RunBuiltVantri(words, dir);
      } else if (head == "ls" && words.size() == 1) {
        r.out = ListNames(words[0]);
      } else if (head == "snapshot" && words.size() == 1) {
        snapshot = ListFiles(words[0]);
      } else if (head == "unchanged" && words.size() == 1) {
        r.out = DescribeChanges(snapshot, ListFiles(words[0]));
      } else if (head == "serve-embeddings" && words.empty()) {
        embeddings = std::make_unique<testing::FakeEmbeddingServer>();
        embeddings_url = embeddings->base();
      } else if (head == "stop-embeddings" && words.empty()) {
        embeddings.reset();
      } else if (head == "corrupt" && words.size() == 1) {
        if (!CorruptLastByte(words[0])) r.out = StrCat("cannot corrupt ", words[0], "\n");
      } else {
        ADD_FAILURE() << "line " << c.line << ": unknown case " << c.command;
        continue;
      }
      const std::string actual = r.out + r.err;
      const std::string expected = substitute(c.expected);
      EXPECT_TRUE(LinesMatch(Lines(expected), 0, Lines(actual), 0))
          << "line " << c.line << ": " << c.command << "\nexpected:\n"
          << expected << "actual:\n"
          << actual;
      EXPECT_EQ(r.status, c.status) << "line " << c.line << ": " << c.command;
    }
  }
}

}  // namespace
}  // namespace vantri::cli
