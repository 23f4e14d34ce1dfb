#include "cli/output.h"

#include "cli/cli_error.h"
#include "tests/testing/testing.h"

namespace vantri::cli {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Timestamp At(int64_t secs, int64_t nanos = 0) {
  return Timestamp(seconds(secs) + nanoseconds(nanos));
}

MemoryRecord Sample() {
  MemoryRecord r;
  r.id = "m1";
  r.scope_id = "repo";
  r.kind = MemoryKind::kSummary;
  r.title = "Title \"quoted\"";
  r.summary = "line1\nline2";
  r.detail = "tab\there";
  r.importance = 70;
  r.confidence = 90;
  r.created_at = At(0);
  r.updated_at = At(1700000000, 5);
  r.tags = {"b", "a"};
  r.metadata = {{"b", "2"}, {"a", "1"}};
  return r;
}

TEST(TimestampTest, Rfc3339WithOptionalNineDigitFraction) {
  EXPECT_EQ(FormatTimestamp(At(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTimestamp(At(1700000000, 5)), "2023-11-14T22:13:20.000000005Z");
  EXPECT_EQ(FormatTimestamp(At(951782400 + 86399, 999999999)), "2000-02-29T23:59:59.999999999Z");
  EXPECT_EQ(FormatScore(0.5f), "0.500");
  EXPECT_EQ(FormatScore(0.12345f), "0.123");
}

TEST(JsonRenderTest, MemoryEnvelopeHasFixedOrderNullsAndEscapes) {
  std::string json = RenderOutputJson(BuildMemoryView("show", "displayed memory", Sample()));
  EXPECT_EQ(json,
            "{\n"
            "  \"kind\": \"memory\",\n"
            "  \"data\": {\n"
            "    \"command\": \"show\",\n"
            "    \"action\": \"displayed memory\",\n"
            "    \"memory\": {\n"
            "      \"id\": \"m1\",\n"
            "      \"scope_id\": \"repo\",\n"
            "      \"kind\": \"summary\",\n"
            "      \"title\": \"Title \\\"quoted\\\"\",\n"
            "      \"summary\": \"line1\\nline2\",\n"
            "      \"detail\": \"tab\\there\",\n"
            "      \"pinned\": false,\n"
            "      \"pin_reason\": null,\n"
            "      \"importance\": 70,\n"
            "      \"confidence\": 90,\n"
            "      \"created_at\": \"1970-01-01T00:00:00Z\",\n"
            "      \"updated_at\": \"2023-11-14T22:13:20.000000005Z\",\n"
            "      \"source_session_id\": null,\n"
            "      \"source_tool\": null,\n"
            "      \"source_ref\": null,\n"
            "      \"tags\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ],\n"
            "      \"entities\": [],\n"
            "      \"metadata\": {\n"
            "        \"a\": \"1\",\n"
            "        \"b\": \"2\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(JsonRenderTest, EveryKindNamesItselfAndListsAllMembers) {
  MemoryRecord pinned = Sample();
  pinned.pin_state = PinState{true, ""};
  SearchHit both{pinned, 0.5f, true, true};
  SearchHit neither{Sample(), std::nullopt, false, false};
  RecallResult recall;
  recall.summaries.push_back(RecallEntryRecord{Sample(), {1, 5}, 1});
  VersionRecord v1{3, At(10), std::nullopt, 0, std::nullopt};
  VersionRecord v2{4, At(11), "cp", 4, "s"};
  struct Case {
    CommandOutput output;
    std::vector<std::string> parts;
  };
  std::vector<Case> cases;
  cases.push_back({StatusOutput{"init", "ok", "Initialized Vantri store", ".vantri", 4},
                   {"\"kind\": \"status\"", "\"schema_version\": 4"}});
  cases.push_back({StatusOutput{"export", "ok", "m", std::nullopt, std::nullopt},
                   {"\"path\": null", "\"schema_version\": null"}});
  cases.push_back({ProviderProfileListOutput{}, {"\"profiles\": []", "\"count\": 0"}});
  cases.push_back({BuildSearchOutput(std::nullopt, " q ", RetrievalMode::kHybrid, "p",
                                     BuildSearchSummaries({both, neither})),
                   {"\"kind\": \"memory_list\"", "\"kind\": \"hybrid\"", "\"kind\": \"unknown\"",
                    "\"semantic_score\": \"0.500\"", "\"semantic_score\": null",
                    "\"pin_reason\": \"\"", "\"query_text\": \" q \"", "\"count\": 2"}});
  cases.push_back({BuildPinsOutput("s", {}),
                   {"\"retrieval_mode\": null", "\"memories\": []", "\"scope\": \"s\""}});
  cases.push_back(
      {BuildRecallOutput(std::nullopt, "t", RetrievalMode::kLexical, std::nullopt, recall),
       {"\"kind\": \"recall\"", "\"layer\": \"summary\"", "\"summary_kind\"", "\"scope_filter\"",
        "\"search_match\": null", "\"pinned_context\": []",
        "\"disclosure_depth\": \"summary_then_pinned\"", "\"count\": 1"}});
  cases.push_back({BuildVersionListOutput("versions", std::nullopt, {v1, v2}),
                   {"\"checkpoint_name\": null", "\"checkpoint_version\": null",
                    "\"checkpoint_name\": \"cp\"", "\"checkpoint_version\": 4"}});
  cases.push_back({RestoreOutput{}, {"\"kind\": \"restore\"", "\"pre_restore_checkpoint\": null"}});
  cases.push_back({OptimizeOutput{}, {"\"retention\": {", "\"pre_optimize_checkpoint\": null"}});
  cases.push_back({StatsOutput{}, {"\"kind\": \"stats\"", "\"latest_checkpoint\": null"}});
  cases.push_back({CheckpointOutput{}, {"\"action\": \"created checkpoint\""}});
  cases.push_back({PolicyOutput{}, {"\"kind\": \"policy\"", "\"matched_rules\": []"}});
  for (const auto& c : cases) {
    std::string json = RenderOutputJson(c.output);
    for (const auto& part : c.parts) {
      EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    }
    EXPECT_NE(json.back(), '\n');
  }
}

TEST(ErrorRenderTest, TextLineAndJsonEnvelope) {
  Status st = ScopedHistoryNotSupported();
  EXPECT_EQ(RenderError(st, false), "error: scoped history is not implemented yet\n");
  EXPECT_EQ(RenderError(st, true),
            "{\n"
            "  \"kind\": \"error\",\n"
            "  \"message\": \"scoped history is not implemented yet\",\n"
            "  \"code\": \"scoped_history_not_supported\"\n"
            "}\n");
  Status quoted = MemoryNotFound("a\"b\tc\x1b");
  EXPECT_EQ(RenderError(quoted, false), "error: memory `a\"b\tc\x1b` was not found\n");
  EXPECT_NE(RenderError(quoted, true).find("memory `a\\\"b\\tc\\u001b` was not found"),
            std::string::npos);
}

TEST(CliErrorTest, TwentyCodesInOrderWithTheirMessages) {
  const char* codes[] = {"core_error",
                         "backend_error",
                         "json_error",
                         "io_error",
                         "policy_config_parse_error",
                         "provider_config_parse_error",
                         "provider_config_serialize_error",
                         "unsupported_policy_config_version",
                         "unsupported_provider_config_version",
                         "policy_state_parse_error",
                         "provider_config_home_unavailable",
                         "provider_profile_not_found",
                         "provider_secret_missing",
                         "provider_runtime_error",
                         "provider_store_incompatible",
                         "provider_required",
                         "memory_not_found",
                         "scoped_history_not_supported",
                         "store_not_initialized",
                         "ui_json_unsupported"};
  for (int i = 0; i < kCliErrorCodeCount; ++i) {
    EXPECT_STREQ(CliErrorCodeText(static_cast<CliErrorCode>(i)), codes[i]);
  }
  struct Case {
    Status st;
    CliErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {StoreNotInitialized(".vantri"), CliErrorCode::kStoreNotInitialized,
       "store `.vantri` has not been initialized; run `vantri init` first"},
      {UnsupportedProviderConfigVersion(2, 1), CliErrorCode::kUnsupportedProviderConfigVersion,
       "provider config version `2` is unsupported (expected 1)"},
      {ProviderRequired("vantri recall --mode hybrid"), CliErrorCode::kProviderRequired,
       "`vantri recall --mode hybrid` requires `--provider <NAME>`"},
      {ProviderStoreIncompatible("p", "detail", "vantri search"),
       CliErrorCode::kProviderStoreIncompatible,
       "provider `p` is not compatible with `vantri search`: detail"},
      {ProviderSecretMissing("p", "KEY"), CliErrorCode::kProviderSecretMissing,
       "provider profile `p` requires environment variable `KEY`"},
      {UiJsonUnsupported(), CliErrorCode::kUiJsonUnsupported,
       "`vantri ui` does not support `--json`"},
      {WrapBackend(InvalidArgument("backend says")), CliErrorCode::kBackendError, "backend says"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.st.Is(c.code));
    EXPECT_EQ(c.st.error().Display(), c.message);
  }
}

TEST(TextRenderTest, LayoutsOfEachKind) {
  MemoryRecord r = Sample();
  r.pin_state = PinState{true, ""};
  r.source_tool = "tool";
  EXPECT_EQ(RenderOutputText(BuildMemoryView("remember", "stored memory", r)),
            "remember: stored memory\n"
            "id: m1\n"
            "scope_id: repo\n"
            "kind: summary\n"
            "title: Title \"quoted\"\n"
            "summary: line1\nline2\n"
            "created_at: 1970-01-01T00:00:00Z\n"
            "updated_at: 2023-11-14T22:13:20.000000005Z\n"
            "importance: 70\n"
            "confidence: 90\n"
            "pinned: true\n"
            "pin_reason: \n"
            "detail: tab\there\n"
            "source_tool: tool\n"
            "tags: a, b\n"
            "metadata:\n"
            "  a=1\n"
            "  b=2\n");
  EXPECT_EQ(RenderOutputText(BuildPinsOutput(std::nullopt, {})),
            "pins: 0 result(s)\n(no memories)\n");
  EXPECT_EQ(RenderOutputText(BuildVersionListOutput("history", std::nullopt, {})),
            "history: 0 version(s)\n(no versions)\n");
  EXPECT_EQ(RenderOutputText(ProviderProfileListOutput{"providers list", 0, "/c/p.toml", {}}),
            "providers list: 0 profile(s)\nconfig_path: /c/p.toml\n(no provider profiles)\n");
  RecallResult empty;
  EXPECT_EQ(RenderOutputText(
                BuildRecallOutput("s", std::nullopt, RetrievalMode::kLexical, std::nullopt, empty)),
            "recall: 0 result(s)\nscope: s\ndisclosure_depth: summary_then_pinned\n"
            "retrieval_mode: lexical\npinned_context: 0\nsummaries: 0\narchival: 0\n");
  RecallResult one;
  MemoryRecord plain = Sample();
  plain.tags.clear();
  one.archival.push_back(RecallEntryRecord{plain, {}, 2});
  std::string recall_text = RenderOutputText(
      BuildRecallOutput(std::nullopt, "q", RetrievalMode::kLexical, std::nullopt, one));
  EXPECT_NE(recall_text.find("archival: 1\n---\nlayer: archival\nreasons: \nid: m1\n"),
            std::string::npos);
  EXPECT_EQ(recall_text.find("search_match"), std::string::npos);
  EXPECT_EQ(RenderOutputText(StatusOutput{"policy", "recorded", "a\nb", "/s", std::nullopt}),
            "policy: recorded\na\nb\npath: /s\n");
  SearchHit hit{plain, std::nullopt, true, false};
  EXPECT_NE(RenderOutputText(BuildSearchOutput(std::nullopt, "q", RetrievalMode::kLexical,
                                               std::nullopt, BuildSearchSummaries({hit})))
                .find("pinned: false\nsearch_match: lexical\nlexical_match: true\n"
                      "semantic_match: false\n"),
            std::string::npos);
  RestoreOutput restore;
  restore.target = RestoreTarget{"checkpoint", "cp", 3};
  restore.previous_version = 5;
  restore.restored_version = 3;
  restore.current_version = 6;
  restore.pre_restore_checkpoint = CheckpointView{"pre-restore-v5", 5, "x", std::nullopt};
  EXPECT_EQ(RenderOutputText(restore),
            "restore\ntarget_kind: checkpoint\ntarget_name: cp\nrestored_version: 3\n"
            "previous_version: 5\ncurrent_version: 6\npre_restore_checkpoint:\n"
            "  name: pre-restore-v5\n  version: 5\n");
  StatsOutput stats;
  stats.stats.total_memories = 2;
  EXPECT_EQ(RenderOutputText(stats),
            "stats:\ntotal_memories: 2\npinned_memories: 0\nversion_count: 0\n");
  PolicyOutput policy;
  policy.action = "check";
  policy.trigger = "on_git_commit";
  policy.decision = "block";
  policy.scope_strategy = "repo";
  policy.reasons = {"r1"};
  policy.matched_rules.push_back(PolicyRuleMatch{"rule", "required", false, false, {}, {}, {"x"}});
  EXPECT_EQ(RenderOutputText(policy),
            "policy check: block\ntrigger: on_git_commit\nscope_strategy: repo\nreason: r1\n"
            "matched_rules:\n---\nid: rule\nmode: required\nsatisfied: false\n"
            "skipped_via_reason: false\nreason: x\n");
  OptimizeOutput optimize;
  std::string opt_text = RenderOutputText(optimize);
  EXPECT_EQ(opt_text.substr(0, 9), "optimize\n");
  EXPECT_NE(opt_text.find("retention_error_if_tagged_old_versions: false\n"), std::string::npos);
}

}  // namespace
}  // namespace vantri::cli
