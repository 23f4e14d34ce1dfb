#include "cli/command_line.h"

#include "tests/testing/testing.h"

namespace vantri::cli {
namespace {

using Args = std::vector<std::string>;

Cli MustParse(const Args& args) {
  ParseOutcome o = ParseCommandLine(args);
  EXPECT_TRUE(o.cli.has_value()) << o.err;
  return o.cli ? std::move(*o.cli) : Cli{};
}

TEST(CommandLineTest, ArgumentErrorsExitWithStatusTwoOnTheErrorStream) {
  struct Case {
    Args args;
    std::string err_part;  // expected in the error text
  };
  const Case cases[] = {
      {{}, "Usage: vantri [OPTIONS] <COMMAND>"},
      {{"providers"}, "Usage: vantri providers [OPTIONS] <COMMAND>"},
      {{"--json", "vectors"}, "Usage: vantri vectors"},
      {{"policy"}, "Usage: vantri policy"},
      {{"nope"}, "unrecognized subcommand 'nope'"},
      {{"--json", "nope"}, "unrecognized subcommand 'nope'"},
      {{"init", "--limit", "3"}, "unexpected argument '--limit'"},
      {{"show"}, "--id <ID>"},
      {{"show", "--id", "   "}, "field `memory_id` cannot be empty"},
      {{"pins", "--scope", "a", "--scope", "b"}, "cannot be used multiple times"},
      {{"--json", "--json", "stats"}, "cannot be used multiple times"},
      {{"versions", "--limit", "0"}, "0 is not in 1..=1000"},
      {{"versions", "--limit", "1001"}, "1001 is not in 1..=1000"},
      {{"versions", "--limit", "0x10"}, "invalid digit found in string"},
      {{"versions", "--limit", "1_0"}, "invalid digit found in string"},
      {{"versions", "--limit", ""}, "cannot parse integer from empty string"},
      {{"optimize", "--older-than-days", "3651"}, "3651 is not in 0..=3650"},
      {{"recall", "--mode", "Hybrid"}, "[possible values: lexical, semantic, hybrid]"},
      {{"recall", "--mode", " hybrid"}, "possible values"},
      {{"recall", "--disclosure-depth", "summary_only"}, "possible values"},
      {{"recall", "--provider", "two words"},
       "provider profile name may only contain ASCII letters, digits, `.`, `_`, and `-`"},
      {{"restore"}, "<--checkpoint <CHECKPOINT>|--version <VERSION>>"},
      {{"restore", "--checkpoint", "a", "--version", "1"}, "cannot be used with"},
      {{"restore", "--version", "-1"}, "a value is required"},
      {{"restore", "--version=-1"}, "invalid digit found in string"},
      {{"vectors", "enable"}, "<--provider <PROVIDER>|--model <MODEL>>"},
      {{"vectors", "enable", "--provider", "p", "--model", "m"}, "cannot be used with"},
      {{"vectors", "enable", "--provider", "p", "--dimensions", "3"}, "cannot be used with"},
      {{"vectors", "enable", "--model", "m"}, "--dimensions <DIMENSIONS>"},
      {{"vectors", "enable", "--dimensions", "3", "--provider", "p"}, "cannot be used with"},
      {{"vectors", "enable", "--model", "m", "--dimensions", "0"}, "0 is not in 1..=4294967295"},
      {{"remember", "--id", "a", "--scope", "s", "--kind", "fact", "--title", "t", "--summary", "s",
        "--detail", "d", "--importance", "101"},
       "101 is not in 0..=100"},
      {{"remember", "--id", "a", "--scope", "s", "--kind", "fact", "--title", "t", "--summary", "s",
        "--detail", "d", "--metadata", "nokey"},
       "metadata must use key=value format"},
      {{"providers", "set-cloud", "--name", "n", "--model", "m", "--base-url", "u"},
       "--api-key-env <API_KEY_ENV>"},
      {{"providers", "list", "--name", "x"}, "unexpected argument '--name'"},
      {{"policy", "check"}, "--trigger <TRIGGER>"},
      {{"policy", "check", "--trigger", "ON_PR_OPEN"}, "unsupported policy trigger `ON_PR_OPEN`"},
      {{"policy", "record", "--workflow-key", "k", "--action", "skip-reason"},
       "unsupported policy action `skip-reason`"},
      {{"policy", "cleanup", "--ttl", "Session"}, "unsupported evidence ttl `Session`"},
      {{"policy", "cleanup", "--older-than", "   "}, "value cannot be empty"},
      {{"--store", "bad\xff", "stats"}, "invalid UTF-8"},
      {{"search", "--text", "a\xff"}, "invalid UTF-8"},
      {{"stats", "--json=1"}, "unexpected value"},
  };
  for (const auto& c : cases) {
    ParseOutcome o = ParseCommandLine(c.args);
    EXPECT_FALSE(o.cli.has_value()) << c.err_part;
    EXPECT_EQ(o.exit_status, 2) << c.err_part;
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find(c.err_part), std::string::npos)
        << "want: " << c.err_part << "\ngot: " << o.err;
  }
}

TEST(CommandLineTest, HelpAndVersionGoToTheOutputStreamWithStatusZero) {
  for (const Args& args : {Args{"--help"}, Args{"remember", "-h"}, Args{"--version"},
                           Args{"policy", "check", "--help"}}) {
    ParseOutcome o = ParseCommandLine(args);
    EXPECT_FALSE(o.cli.has_value());
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_FALSE(o.out.empty());
    EXPECT_TRUE(o.err.empty());
  }
  EXPECT_EQ(ParseCommandLine({"--version"}).out, "vantri-cli 0.4.0\n");
  EXPECT_NE(ParseCommandLine({"remember", "--help"}).out.find("[possible values: observation"),
            std::string::npos);
}

TEST(CommandLineTest, GlobalOptionsMayStandAnywhere) {
  Cli before = MustParse({"--json", "--store", "/s", "stats", "--scope", " a "});
  Cli after = MustParse({"stats", "--scope", " a ", "--store=/s", "--json"});
  for (const Cli* cli : {&before, &after}) {
    EXPECT_TRUE(cli->json);
    EXPECT_EQ(cli->store, "/s");
    EXPECT_EQ(std::get<StatsArgs>(cli->command).scope, "a");
  }
  Cli defaults = MustParse({"init"});
  EXPECT_EQ(defaults.store, ".vantri");
  EXPECT_FALSE(defaults.json);
  Cli nested = MustParse({"providers", "list", "--store", " keep spaces "});
  EXPECT_EQ(nested.store, " keep spaces ");
}

TEST(CommandLineTest, RememberKeepsOrderTrimsIdentifiersAndFillsDefaults) {
  Cli cli = MustParse({"remember",
                       "--id",
                       " m1 ",
                       "--scope",
                       "s",
                       "--kind",
                       "summary",
                       "--title",
                       "  T ",
                       "--summary",
                       "S",
                       "--detail",
                       "D",
                       "--tag",
                       "b",
                       "--tag",
                       " a ",
                       "--tag",
                       "b",
                       "--metadata",
                       " k = v = w ",
                       "--metadata",
                       "k=2",
                       "--source-ref",
                       std::string(256, 'r'),
                       "--importance",
                       "+7"});
  const auto& a = std::get<RememberArgs>(cli.command);
  EXPECT_EQ(a.id, "m1");
  EXPECT_EQ(a.kind, MemoryKind::kSummary);
  EXPECT_EQ(a.title, "  T ");
  EXPECT_EQ(a.tag, (std::vector<std::string>{"b", "a", "b"}));
  ASSERT_EQ(a.metadata.size(), 2u);
  EXPECT_EQ(a.metadata[0], (std::pair<std::string, std::string>{"k", "v = w"}));
  EXPECT_EQ(a.importance, 7);
  EXPECT_EQ(a.confidence, 100);
  EXPECT_FALSE(a.pin_reason.has_value());
}

TEST(CommandLineTest, DefaultsOfTheOtherCommands) {
  auto recall = std::get<RecallArgs>(MustParse({"recall"}).command);
  EXPECT_EQ(recall.disclosure_depth, DisclosureDepth::kSummaryThenPinned);
  EXPECT_EQ(recall.mode, RetrievalMode::kLexical);
  EXPECT_EQ(recall.limit, 10);
  EXPECT_FALSE(recall.text || recall.scope || recall.provider);
  EXPECT_EQ(std::get<UiArgs>(MustParse({"ui"}).command).limit, 200);
  EXPECT_EQ(std::get<PinsArgs>(MustParse({"pins"}).command).limit, 20);
  EXPECT_EQ(std::get<VersionsArgs>(MustParse({"versions", "--limit", "1000"}).command).limit, 1000);
  auto opt = std::get<OptimizeArgs>(MustParse({"optimize"}).command);
  EXPECT_EQ(opt.older_than_days, 30);
  EXPECT_FALSE(opt.prune);
  auto restore =
      std::get<RestoreArgs>(MustParse({"restore", "--version", "18446744073709551615"}).command);
  EXPECT_EQ(restore.version, 18446744073709551615ULL);
  auto enable = std::get<VectorEnableArgs>(
      std::get<VectorsArgs>(
          MustParse({"vectors", "enable", "--model", " ", "--dimensions", "4294967295"}).command)
          .command);
  EXPECT_EQ(enable.model, " ");
  EXPECT_EQ(enable.dimensions, 4294967295u);
  auto check = std::get<PolicyCheck>(
      std::get<PolicyArgs>(
          MustParse({"policy", "check", "--trigger", " on_pr_open ", "--path", "a", "--path", "b"})
              .command)
          .command);
  EXPECT_EQ(check.args.trigger, PolicyTrigger::kOnPrOpen);
  EXPECT_EQ(check.args.path, (std::vector<std::string>{"a", "b"}));
  auto cleanup = std::get<PolicyCleanupArgs>(
      std::get<PolicyArgs>(MustParse({"policy", "cleanup", "--older-than", " 7days "}).command)
          .command);
  EXPECT_EQ(cleanup.older_than, "7days");
  auto local = std::get<ProviderSetLocalArgs>(
      std::get<ProvidersArgs>(MustParse({"providers", "set-local", "--name", " work ", "--model",
                                         " m ", "--endpoint", "e"})
                                  .command)
          .command);
  EXPECT_EQ(local.name, "work");
  EXPECT_EQ(local.model, "m");
  EXPECT_FALSE(local.auth_token_env.has_value());
}

TEST(ValueParsersTest, RejectionMessages) {
  struct Case {
    Result<std::string> (*parse)(std::string_view);
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {ParseProfileName, "  ", "!provider profile name cannot be empty"},
      {ParseProfileName, "a/b",
       "!provider profile name may only contain ASCII letters, digits, `.`, `_`, and `-`"},
      {ParseProfileName, "caf\xC3\xA9",
       "!provider profile name may only contain ASCII letters, digits, `.`, `_`, and `-`"},
      {ParseProfileName, "._-", "._-"},
      {ParseProfileName, "7", "7"},
      {ParseEnvVarName, "", "!environment variable name cannot be empty"},
      {ParseEnvVarName, "1KEY", "!environment variable name must start with a letter or `_`"},
      {ParseEnvVarName, "MY-KEY",
       "!environment variable name may only contain ASCII letters, digits, and `_`"},
      {ParseEnvVarName, " _K9_ ", "_K9_"},
      {ParseNonEmptyText, " ", "!value cannot be empty"},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.in);
    if (c.want[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), c.want.substr(1));
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(ParseMetadataPair(" = ").status().message(), "metadata key cannot be empty");
  EXPECT_EQ(ParseMetadataPair("=").status().message(), "metadata key cannot be empty");
  EXPECT_EQ(ParseMetadataPair("k=  ").status().message(), "metadata value cannot be empty");
  EXPECT_EQ(ParsePolicyAction("skip_reason ").value(), PolicyAction::kSkipReason);
  EXPECT_EQ(ParseRangedInteger("-9223372036854775808", INT64_MIN, 0).value(), INT64_MIN);
  EXPECT_EQ(ParseRangedInteger("9223372036854775808", 0, INT64_MAX).status().message(),
            "number too large to fit in target type");
  EXPECT_EQ(ParseUnsigned64("18446744073709551616").status().message(),
            "number too large to fit in target type");
  EXPECT_FALSE(ParseUnsigned64("-0").ok());
}

}  // namespace
}  // namespace vantri::cli
