#include "cli/policy.h"

#include <sys/stat.h>

#include "cli/cli_error.h"
#include "cli/duration.h"
#include "tests/cli/cli_test_util.h"

namespace vantri::cli {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::RunVantri;
using testing::WriteFile;

constexpr uint64_t kNow = 1000000;

TEST(PolicyConfigTest, MappingFaultsUseTheFixedMessages) {
  struct Case {
    std::string text;
    CliErrorCode code;
    std::string part;
  };
  const std::string rule_head = "version = 1\n[[rules]]\nid = \"r\"\n";
  const Case cases[] = {
      {"", CliErrorCode::kPolicyConfigParseError, "missing field `version`"},
      {"# only a comment\n", CliErrorCode::kPolicyConfigParseError, "missing field `version`"},
      {"version = 2\n", CliErrorCode::kUnsupportedPolicyConfigVersion,
       "policy config version `2` is unsupported (expected 1)"},
      {"version = \"1\"\n", CliErrorCode::kPolicyConfigParseError,
       "invalid type: string \"1\", expected u16"},
      {"version = 1\n[[rules]]\nid = \"r\"\ntrigger = \"on_task_start\"\nmode = \"guided\"\n",
       CliErrorCode::kPolicyConfigParseError, "missing field `on_unsatisfied`"},
      {"version = 2\n[[rules]]\ntrigger = \"x\"\n", CliErrorCode::kPolicyConfigParseError,
       "unknown variant `x`, expected one of `on_task_start`, `on_git_commit`, `on_pr_open`, "
       "`on_review_start`, `on_release_prep`, `on_risky_change`"},
      {"version = 1\n[[rules]]\nmode = \"guided\"\n", CliErrorCode::kPolicyConfigParseError,
       "missing field `id`"},
      {rule_head + "trigger = \"on-task-start\"\n", CliErrorCode::kPolicyConfigParseError,
       "unknown variant `on-task-start`"},
      {rule_head + "trigger = 3\n", CliErrorCode::kPolicyConfigParseError,
       "wanted string or table"},
      {rule_head + "trigger = {}\n", CliErrorCode::kPolicyConfigParseError,
       "wanted exactly 1 element, found 0 elements"},
      {rule_head + "trigger = { on_pr_open = {}, on_task_start = {} }\n",
       CliErrorCode::kPolicyConfigParseError, "wanted exactly 1 element, more than 1 element"},
      {rule_head + "trigger = { on_pr_open = [1] }\n", CliErrorCode::kPolicyConfigParseError,
       "expected empty array"},
      {rule_head + "when = { host = \"h\" }\n", CliErrorCode::kPolicyConfigParseError,
       "invalid type: string \"h\", expected a sequence"},
      {rule_head + "allow_skip = \"yes\"\n", CliErrorCode::kPolicyConfigParseError,
       "invalid type: string \"yes\", expected a boolean"},
      {"version = 1\n[rules]\nid = \"r\"\n", CliErrorCode::kPolicyConfigParseError,
       "invalid type: map, expected a sequence"},
      {"version = 1\nrules = [[\"r\", \"on_pr_open\"]]\n", CliErrorCode::kPolicyConfigParseError,
       "invalid length 2, expected struct PolicyRule with 7 elements"},
      {"version = 1\ndefaults = 3\n", CliErrorCode::kPolicyConfigParseError,
       "invalid type: integer `3`, expected struct PolicyDefaults"},
  };
  for (const auto& c : cases) {
    vantri::testing::WriteFuzzSeed("config_fuzz", "policy", c.text);
    auto r = ParsePolicyConfig(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.status().Is(c.code)) << r.status().ToString();
    EXPECT_NE(r.status().message().find(c.part), std::string::npos) << c.text << "\n"
                                                                    << r.status().message();
  }
  auto positioned = ParsePolicyConfig(rule_head + "trigger = \"bad\"\n");
  EXPECT_NE(positioned.status().message().find(
                "policy config could not be parsed: TOML parse error at line 4, column 11"),
            std::string::npos)
      << positioned.status().message();
}

TEST(PolicyConfigTest, ReadsDefaultsRulesAndTheirForms) {
  const char* text = R"(
unknown = "ignored"
version = 1
[defaults]
scope_strategy = "task"
evidence_ttl = { manual = {} }
actions = ["ignored"]
[[rules]]
id = "r1"
trigger = "on_git_commit"
mode = "required_with_skip_reason"
requires = ["recall", "recall", "checkpoint"]
allow_skip = true
when = { host = ["codex"], paths_any = ["src/**"], extra = 1 }
on_unsatisfied = "block"
[[rules]]
id = "r2"
trigger = "on_task_start"
mode = "guided"
on_unsatisfied = "require_action"
)";
  ASSERT_OK_AND_ASSIGN(PolicyConfig c, ParsePolicyConfig(text));
  EXPECT_EQ(c.scope_strategy, ScopeStrategy::kTask);
  EXPECT_EQ(c.evidence_ttl, EvidenceTtl::kManual);
  ASSERT_EQ(c.rules.size(), 2u);
  EXPECT_EQ(c.rules[0].requires_actions.size(), 3u);
  EXPECT_TRUE(c.rules[0].allow_skip);
  EXPECT_EQ(c.rules[0].when.host, std::vector<std::string>{"codex"});
  EXPECT_TRUE(c.rules[1].requires_actions.empty());
  vantri::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(PolicyConfig missing, LoadPolicyConfig(dir.Join("nowhere")));
  EXPECT_TRUE(missing.rules.empty());
  EXPECT_EQ(missing.evidence_ttl, EvidenceTtl::kTask);
  ::mkdir(dir.Join("policy.toml").c_str(), 0777);
  EXPECT_TRUE(LoadPolicyConfig(dir.path()).status().Is(CliErrorCode::kIoError));
}

TEST(PolicyStateTest, ReadsCurrentAndOlderFormsAndRefusesMisfits) {
  const char* good = R"({
  "other": 1,
  "workflows": {
    "old": {"actions": ["checkpoint", "recall", "recall"], "skip_reason": " why "},
    "arr": [[["writeback"]], "session", 5, null],
    "new": {"evidence": {"actions": [{"scope_selected": null}]}, "created_at_unix": 7},
    "dup": {"evidence": {"actions": []}},
    "dup": {"evidence": {"actions": ["recall"]}, "evidence_ttl": "manual"}
  }
})";
  ASSERT_OK_AND_ASSIGN(PolicyState s, ParsePolicyState(good));
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s["old"].evidence.actions,
            (std::set<PolicyAction>{PolicyAction::kRecall, PolicyAction::kCheckpoint}));
  EXPECT_EQ(s["old"].evidence.skip_reason, " why ");
  EXPECT_FALSE(s["old"].evidence_ttl.has_value());
  EXPECT_EQ(s["arr"].evidence_ttl, EvidenceTtl::kSession);
  EXPECT_EQ(s["arr"].created_at_unix, 5u);
  EXPECT_EQ(s["new"].created_at_unix, 7u);
  EXPECT_FALSE(s["new"].updated_at_unix.has_value());
  EXPECT_EQ(s["dup"].evidence_ttl, EvidenceTtl::kManual);
  std::string rendered = RenderPolicyState(s);
  vantri::testing::WriteFuzzSeed("policy_state_fuzz", "good", good);
  vantri::testing::WriteFuzzSeed("policy_state_fuzz", "rendered", rendered);
  EXPECT_NE(rendered.find("    \"old\": {\n      \"evidence\": {\n        \"actions\": [\n"
                          "          \"recall\",\n          \"checkpoint\"\n        ],\n"
                          "        \"skip_reason\": \" why \"\n      },\n"
                          "      \"evidence_ttl\": null,\n      \"created_at_unix\": null,\n"
                          "      \"updated_at_unix\": null\n    }"),
            std::string::npos)
      << rendered;
  ASSERT_OK_AND_ASSIGN(PolicyState again, ParsePolicyState(rendered));
  EXPECT_EQ(RenderPolicyState(again), rendered);
  EXPECT_EQ(RenderPolicyState({}), "{\n  \"workflows\": {}\n}");

  const std::string untagged =
      "data did not match any variant of untagged enum "
      "PolicyStateEntryCompat";
  struct Case {
    std::string text;
    std::string part;
  };
  const Case bad[] = {
      {"", "policy state could not be parsed: EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters"},
      {"[1, 2]", "invalid length 2, expected struct PolicyStateFileCompat with 1 element"},
      {"\"s\"", "invalid type: string \"s\", expected struct PolicyStateFileCompat"},
      {R"({"workflows": {}, "workflows": {}})", "duplicate field `workflows`"},
      {R"({"workflows": []})", "invalid type: sequence, expected a map"},
      {R"({"workflows": {"k": "s"}})", untagged},
      {R"({"workflows": {"k": null}})", untagged},
      {R"({"workflows": {"k": 3}})", untagged},
      // An entry that does not fit its form is refused, never loaded empty.
      {R"({"workflows": {"k": {"evidence": {"actions": ["recall", "teleport"]}}}})", untagged},
      {R"({"workflows": {"k": {"evidence": {"actions": []}, "evidence": {}}}})", untagged},
      {R"({"workflows": {"k": {"evidence": {}, "created_at_unix": -1}}})", untagged},
      {R"({"workflows": {"k": {"evidence": {}, "updated_at_unix": 1.5}}})", untagged},
      {R"({"workflows": {"k": {"actions": [3]}}})", untagged},
  };
  for (const auto& c : bad) {
    vantri::testing::WriteFuzzSeed("policy_state_fuzz", "bad", c.text);
    auto r = ParsePolicyState(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.status().Is(CliErrorCode::kPolicyStateParseError));
    EXPECT_NE(r.status().message().find(c.part), std::string::npos) << c.text << "\n"
                                                                    << r.status().message();
    EXPECT_NE(r.status().message().find(" at line "), std::string::npos);
  }
}

TEST(PathPatternTest, PrefixAndExactMatchesOnly) {
  struct Case {
    std::string path, pattern;
    bool match;
  };
  const Case cases[] = {
      {"", "**", true},
      {"anything/at/all", "**", true},
      {"docs", "docs/**", true},
      {"docs/a.md", "docs/**", true},
      {"docsx/a.md", "docs/**", false},
      {"Docs/a.md", "docs/**", false},
      {"", "/**", true},
      {"/x", "/**", true},
      {"x", "/**", false},
      {"*.md", "*.md", true},
      {"a.md", "*.md", false},
      {"docs\\x", "docs\\**", false},
      {"docs\\**", "docs\\**", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathMatchesPattern(c.path, c.pattern), c.match) << c.path << " ~ " << c.pattern;
  }
}

PolicyRule Rule(std::string id, PolicyMode mode, std::vector<PolicyAction> requires_actions,
                PolicyDecision outcome) {
  PolicyRule r;
  r.id = std::move(id);
  r.trigger = PolicyTrigger::kOnGitCommit;
  r.mode = mode;
  r.requires_actions = std::move(requires_actions);
  r.on_unsatisfied = outcome;
  return r;
}

TEST(PolicyEvaluationTest, DecisionsConditionsAndSkips) {
  using A = PolicyAction;
  PolicyConfig config;
  config.rules.push_back(Rule("guided", PolicyMode::kGuided, {A::kRecall}, PolicyDecision::kBlock));
  config.rules.push_back(Rule("req", PolicyMode::kRequired,
                              {A::kRecall, A::kRecall, A::kCheckpoint},
                              PolicyDecision::kRequireAction));
  PolicyRule skip =
      Rule("skip", PolicyMode::kRequiredWithSkipReason, {A::kWriteback}, PolicyDecision::kBlock);
  skip.allow_skip = true;
  config.rules.push_back(skip);
  PolicyRule hosted = Rule("hosted", PolicyMode::kRequired, {}, PolicyDecision::kBlock);
  hosted.when.host = {"ci"};
  config.rules.push_back(hosted);
  PolicyRule paths =
      Rule("paths", PolicyMode::kRequired, {A::kScopeSelected}, PolicyDecision::kBlock);
  paths.when.paths_any = {"src/**"};
  paths.when.exclude_paths = {"src/gen/**"};
  config.rules.push_back(paths);

  PolicyContext ctx;
  ctx.trigger = PolicyTrigger::kOnGitCommit;
  PolicyOutput out = EvaluatePolicyRules(config, ctx, nullptr);
  ASSERT_EQ(out.matched_rules.size(), 3u);
  EXPECT_EQ(out.decision, "block");  // the skip rule, unsatisfied
  EXPECT_EQ(out.matched_rules[1].missing_actions,
            (std::vector<std::string>{"recall", "recall", "checkpoint"}));
  EXPECT_EQ(out.matched_rules[1].reasons[0], "Rule `req` is missing: recall, recall, checkpoint.");
  EXPECT_EQ(out.missing_actions, (std::vector<std::string>{"recall", "writeback", "checkpoint"}));

  PolicyEvidence ev;
  ev.actions = {A::kRecall, A::kCheckpoint};
  ev.skip_reason = "no code changed";
  ctx.paths = {"src/gen/x.rs"};
  out = EvaluatePolicyRules(config, ctx, &ev);
  EXPECT_EQ(out.decision, "allow");
  EXPECT_EQ(out.matched_rules.size(), 3u);  // every path excluded: no `paths`
  EXPECT_TRUE(out.matched_rules[2].skipped_via_reason);
  EXPECT_TRUE(out.matched_rules[2].missing_actions.empty());
  EXPECT_EQ(out.reasons[2], "Rule `skip` was satisfied by an explicit skip reason.");
  EXPECT_EQ(out.reasons[0], "Rule `guided` is already satisfied.");

  ev.skip_reason = "  ";
  ctx.paths = {"src/main.rs"};
  ctx.host = "ci";
  out = EvaluatePolicyRules(config, ctx, &ev);
  EXPECT_EQ(out.matched_rules.size(), 5u);
  EXPECT_EQ(out.decision, "block");
  EXPECT_FALSE(out.matched_rules[2].skipped_via_reason);

  PolicyConfig guided_only;
  guided_only.rules.push_back(config.rules[0]);
  EXPECT_EQ(EvaluatePolicyRules(guided_only, ctx, nullptr).decision, "allow_with_recommendation");
  ctx.trigger = PolicyTrigger::kOnPrOpen;
  out = EvaluatePolicyRules(config, ctx, nullptr);
  EXPECT_EQ(out.reasons,
            std::vector<std::string>{"No policy rules matched this workflow context."});
}

class PolicyCommandsTest : public ::testing::Test {
 protected:
  std::string Store() const { return dir_.Join("store/nested"); }
  std::string StatePath() const { return Store() + "/policy-state.json"; }
  void Seed(const PolicyState& state) {
    ASSERT_OK(CreateStore());
    ASSERT_OK(SavePolicyState(Store(), state));
  }
  Status CreateStore() {
    ::mkdir(dir_.Join("store").c_str(), 0777);
    ::mkdir(Store().c_str(), 0777);
    return Status::OK();
  }
  StatusOutput AsStatus(const Result<CommandOutput>& r) {
    EXPECT_TRUE(r.ok()) << r.status().ToString();
    if (!r.ok()) return StatusOutput{};
    return std::get<StatusOutput>(*r);
  }
  vantri::testing::TempDir dir_;
};

TEST_F(PolicyCommandsTest, RecordCreatesTheStoreAndStampsTheEntry) {
  auto r = RunPolicyRecord(Store(), {"build", PolicyAction::kRecall, "ignored"}, kNow);
  const StatusOutput& s = AsStatus(r);
  EXPECT_EQ(s.status, "recorded");
  EXPECT_EQ(s.message, "Recorded `recall` for workflow `build`");
  EXPECT_EQ(s.path, Store());
  ASSERT_OK_AND_ASSIGN(PolicyState state, LoadPolicyState(Store()));
  EXPECT_EQ(state["build"].evidence_ttl, EvidenceTtl::kTask);
  EXPECT_EQ(state["build"].created_at_unix, kNow);
  EXPECT_EQ(state["build"].updated_at_unix, kNow);
  EXPECT_FALSE(state["build"].evidence.skip_reason.has_value());

  ASSERT_OK(RunPolicyRecord(Store(), {"build", PolicyAction::kRecall, std::nullopt}, kNow + 5));
  ASSERT_OK(RunPolicyRecord(Store(), {"build", PolicyAction::kSkipReason, " why "}, kNow + 6));
  ASSERT_OK_AND_ASSIGN(state, LoadPolicyState(Store()));
  EXPECT_EQ(state["build"].created_at_unix, kNow);
  EXPECT_EQ(state["build"].updated_at_unix, kNow + 6);
  EXPECT_EQ(state["build"].evidence.skip_reason, " why ");
  EXPECT_EQ(state["build"].evidence.actions.size(), 2u);

  std::string before = ReadFile(StatePath());
  auto err = RunPolicyRecord(Store(), {"build", PolicyAction::kSkipReason, "  "}, kNow + 9);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.status().Is(CliErrorCode::kPolicyStateParseError));
  EXPECT_EQ(err.status().message(),
            "policy state could not be parsed: policy record --action skip_reason requires "
            "--reason");
  EXPECT_EQ(ReadFile(StatePath()), before);
}

TEST_F(PolicyCommandsTest, RecordTakesTheConfiguredDefaultTtl) {
  ASSERT_OK(CreateStore());
  WriteFile(Store() + "/policy.toml", "version = 1\n[defaults]\nevidence_ttl = \"session\"\n");
  ASSERT_OK(RunPolicyRecord(Store(), {"k", PolicyAction::kWriteback, std::nullopt}, kNow));
  ASSERT_OK_AND_ASSIGN(PolicyState state, LoadPolicyState(Store()));
  EXPECT_EQ(state["k"].evidence_ttl, EvidenceTtl::kSession);
  WriteFile(Store() + "/policy.toml", "version = 3\n");
  auto r = RunPolicyRecord(Store(), {"k", PolicyAction::kRecall, std::nullopt}, kNow);
  EXPECT_TRUE(r.status().Is(CliErrorCode::kUnsupportedPolicyConfigVersion));
}

TEST_F(PolicyCommandsTest, ClearOutcomes) {
  PolicyStateEntry only_recall;
  only_recall.evidence.actions = {PolicyAction::kRecall};
  PolicyStateEntry with_reason = only_recall;
  with_reason.evidence.skip_reason = "because";
  PolicyStateEntry reason_only;
  reason_only.evidence.skip_reason = "r";
  Seed({{"a", only_recall}, {"b", with_reason}, {"c", reason_only}});

  EXPECT_EQ(AsStatus(RunPolicyClear(Store(), {"zz", std::nullopt}, kNow)).message,
            "No policy evidence exists for workflow `zz`");
  std::string before = ReadFile(StatePath());
  const auto& unchanged = AsStatus(RunPolicyClear(Store(), {"a", PolicyAction::kCheckpoint}, kNow));
  EXPECT_EQ(unchanged.status, "unchanged");
  EXPECT_EQ(unchanged.message, "No `checkpoint` evidence was present for workflow `a`");
  EXPECT_EQ(ReadFile(StatePath()), before);

  EXPECT_EQ(AsStatus(RunPolicyClear(Store(), {"a", PolicyAction::kRecall}, kNow)).message,
            "Cleared `recall` and removed now-empty workflow `a`");
  EXPECT_EQ(AsStatus(RunPolicyClear(Store(), {"b", PolicyAction::kRecall}, kNow)).message,
            "Cleared `recall` for workflow `b`");
  const auto& c = AsStatus(RunPolicyClear(Store(), {"c", PolicyAction::kSkipReason}, kNow));
  EXPECT_EQ(c.status, "cleared");
  ASSERT_OK_AND_ASSIGN(PolicyState state, LoadPolicyState(Store()));
  EXPECT_EQ(state.count("a"), 0u);
  EXPECT_EQ(state.count("c"), 0u);
  EXPECT_TRUE(state["b"].evidence.actions.empty());
  EXPECT_EQ(state["b"].updated_at_unix, kNow);
  EXPECT_EQ(AsStatus(RunPolicyClear(Store(), {"b", std::nullopt}, kNow)).message,
            "Cleared all policy evidence for workflow `b`");
}

TEST_F(PolicyCommandsTest, CleanupByTtlAgeAndFilter) {
  auto entry = [](std::optional<EvidenceTtl> ttl, std::optional<uint64_t> updated) {
    PolicyStateEntry e;
    e.evidence.actions = {PolicyAction::kRecall};
    e.evidence_ttl = ttl;
    e.updated_at_unix = updated;
    return e;
  };
  PolicyStateEntry empty;
  empty.evidence_ttl = EvidenceTtl::kTask;
  empty.evidence.skip_reason = " ";
  PolicyState state{
      {"task_old", entry(EvidenceTtl::kTask, kNow - 21600)},
      {"task_new", entry(std::nullopt, kNow - 21599)},
      {"session_old", entry(EvidenceTtl::kSession, kNow - 86400)},
      {"session_new", entry(EvidenceTtl::kSession, kNow - 86399)},
      {"manual", entry(EvidenceTtl::kManual, 0)},
      {"timeless", entry(EvidenceTtl::kTask, std::nullopt)},
      {"future", entry(EvidenceTtl::kTask, kNow + 100)},
      {"empty", empty},
  };
  Seed(state);
  std::string before = ReadFile(StatePath());
  const auto& dry = AsStatus(RunPolicyCleanup(Store(), {std::nullopt, std::nullopt, true}, kNow));
  EXPECT_EQ(dry.status, "dry_run");
  EXPECT_EQ(dry.message,
            "Removed 3 workflow evidence entries using stored TTL semantics and default age "
            "thresholds");
  EXPECT_EQ(ReadFile(StatePath()), before);

  const auto& ttl =
      AsStatus(RunPolicyCleanup(Store(), {EvidenceTtl::kSession, std::string("0"), true}, kNow));
  EXPECT_EQ(ttl.message,
            "Removed 3 workflow evidence entries for stored `session` entries and `0s` age "
            "threshold");
  const auto& age =
      AsStatus(RunPolicyCleanup(Store(), {std::nullopt, std::string("36h"), true}, kNow));
  EXPECT_EQ(age.message,
            "Removed 1 workflow evidence entries using stored TTL semantics and `1day 12h` age "
            "threshold");

  const auto& real = AsStatus(RunPolicyCleanup(Store(), {std::nullopt, std::nullopt, false}, kNow));
  EXPECT_EQ(real.status, "cleaned");
  ASSERT_OK_AND_ASSIGN(PolicyState after, LoadPolicyState(Store()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : after) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"future", "manual", "session_new", "task_new", "timeless"}));

  auto bad = RunPolicyCleanup(Store(), {std::nullopt, std::string("7 fortnights"), false}, kNow);
  EXPECT_TRUE(bad.status().Is(CliErrorCode::kPolicyStateParseError));
  EXPECT_NE(bad.status().message().find("policy state could not be parsed: unknown time unit "
                                        "\"fortnights\""),
            std::string::npos);
}

TEST_F(PolicyCommandsTest, SavingNeverCreatesTheStoreDirectory) {
  Status st = SavePolicyState(dir_.Join("absent"), {});
  EXPECT_TRUE(st.Is(CliErrorCode::kIoError)) << st.ToString();
  EXPECT_FALSE(Exists(dir_.Join("absent")));
}

TEST_F(PolicyCommandsTest, CleanupWithoutStateWritesAnEmptyFile) {
  const auto& s = AsStatus(RunPolicyCleanup(Store(), {std::nullopt, std::nullopt, false}, kNow));
  EXPECT_EQ(s.message,
            "Removed 0 workflow evidence entries using stored TTL semantics and default age "
            "thresholds");
  EXPECT_EQ(ReadFile(StatePath()), "{\n  \"workflows\": {}\n}");
}

TEST_F(PolicyCommandsTest, CheckUsesFreshEvidenceAndIgnoresExpiredEvidence) {
  ASSERT_OK(CreateStore());
  WriteFile(Store() + "/policy.toml",
            "version = 1\n[[rules]]\nid = \"recall-first\"\ntrigger = \"on_task_start\"\n"
            "mode = \"required\"\nrequires = [\"recall\"]\non_unsatisfied = \"block\"\n");
  PolicyStateEntry fresh;
  fresh.evidence.actions = {PolicyAction::kRecall};
  fresh.updated_at_unix = kNow - 21599;
  PolicyStateEntry stale = fresh;
  stale.updated_at_unix = kNow - 21600;
  Seed({{"fresh", fresh}, {"stale", stale}});
  PolicyCheckArgs args;
  args.workflow_key = "fresh";
  ASSERT_OK_AND_ASSIGN(CommandOutput out, RunPolicyCheck(Store(), args, "explain", kNow));
  const auto& p = std::get<PolicyOutput>(out);
  EXPECT_EQ(p.action, "explain");
  EXPECT_EQ(p.decision, "allow");
  EXPECT_EQ(p.reasons, std::vector<std::string>{"Rule `recall-first` is already satisfied."});
  args.workflow_key = "stale";
  ASSERT_OK_AND_ASSIGN(out, RunPolicyCheck(Store(), args, "check", kNow));
  const auto& q = std::get<PolicyOutput>(out);
  EXPECT_EQ(q.decision, "block");
  ASSERT_EQ(q.reasons.size(), 2u);
  EXPECT_EQ(q.reasons[0],
            "Stored policy evidence expired under `task` TTL and was ignored for this decision.");
}

TEST_F(PolicyCommandsTest, CheckWithoutFilesThroughTheCommandLine) {
  std::string store = dir_.Join("absent");
  auto r = RunVantri({"--store", store, "--json", "policy", "check", "--trigger", "on_task_start",
                      "--workflow-key", "w"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"decision\": \"allow\""), std::string::npos);
  EXPECT_NE(r.out.find("\"workflow_key\": \"w\""), std::string::npos);
  EXPECT_NE(r.out.find("No `policy.toml` file was found or it did not contain any rules; "
                       "defaulting to allow."),
            std::string::npos);
  EXPECT_FALSE(Exists(store));
}

TEST(HumanDurationTest, ReadsAndWritesTheNotation) {
  struct Case {
    std::string in;
    std::string want;  // formatted value or "!" and the error
  };
  const Case cases[] = {
      {"0", "0s"},
      {"90m", "1h 30m"},
      {"1h 30m", "1h 30m"},
      {"1h30m", "1h 30m"},
      {"36h", "1day 12h"},
      {"7days", "7days"},
      {"2 weeks", "14days"},
      {"1.5h", "1h 30m"},
      {"1M", "1month"},
      {"2y", "2years"},
      {"1s 5ms 7us 9ns", "1s 5ms 7us 9ns"},
      {"3\xC2\xB5s", "3us"},
      {"", "!value was empty"},
      {"h", "!expected number at 0"},
      {"5", "!time unit needed, for example 5sec or 5ms"},
      {"5 fortnights",
       "!unknown time unit \"fortnights\", supported units: ns, us/\xC2\xB5s, ms, sec, min, "
       "hours, days, weeks, months, years (and few variations)"},
      {"5m!", "!invalid character at 2"},
      {"5.x", "!invalid character at 1"},
      {"1.5ns",
       "!number is too large or cannot be represented without a lack of precision "
       "(values below 1ns are not supported)"},
      {"99999999999999999999999s",
       "!number is too large or cannot be represented without a "
       "lack of precision (values below 1ns are not supported)"},
  };
  for (const auto& c : cases) {
    auto r = ParseHumanDuration(c.in);
    if (c.want[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), c.want.substr(1)) << c.in;
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(FormatHumanDuration(*r), c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace vantri::cli
