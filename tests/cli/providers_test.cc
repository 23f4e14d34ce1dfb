#include <dirent.h>
#include <sys/stat.h>

#include "cli/cli_error.h"
#include "cli/provider_config.h"
#include "tests/cli/cli_test_util.h"

namespace vantri::cli {
namespace {

using testing::ReadFile;
using testing::RunVantri;
using testing::ScopedEnv;
using testing::WriteFile;

class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VANTRI_CONFIG_HOME", dir_.path());
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    env_.Set("APPDATA", std::nullopt);
    path_ = dir_.Join("vantri/providers.toml");
  }
  vantri::testing::TempDir dir_;
  ScopedEnv env_;
  std::string path_;
};

TEST_F(ProvidersTest, ConfigHomeFollowsTheVariablesInOrder) {
  env_.Set("VANTRI_CONFIG_HOME", "");
  env_.Set("XDG_CONFIG_HOME", "xdg");
  EXPECT_EQ(*ProviderConfigHome(), "xdg/vantri");
  env_.Set("XDG_CONFIG_HOME", std::nullopt);
  env_.Set("APPDATA", "/app");
  EXPECT_EQ(*ProviderConfigHome(), "/app/vantri");
  env_.Set("APPDATA", std::nullopt);
  env_.Set("HOME", "/home/u");
  EXPECT_EQ(*ProviderConfigHome(), "/home/u/.config/vantri");
  env_.Set("HOME", std::nullopt);
  EXPECT_TRUE(ProviderConfigHome().status().Is(CliErrorCode::kProviderConfigHomeUnavailable));
  auto r = RunVantri({"providers", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: provider config home is unavailable; set `VANTRI_CONFIG_HOME` or a home "
            "directory\n");
}

TEST_F(ProvidersTest, ListWithoutAFileCreatesNothing) {
  auto r = RunVantri({"--json", "providers", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"count\": 0"), std::string::npos);
  EXPECT_NE(r.out.find(path_), std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');
  struct stat st;
  EXPECT_NE(::stat(dir_.Join("vantri").c_str(), &st), 0);
}

TEST_F(ProvidersTest, SetShowReplaceAndRemove) {
  auto r = RunVantri({"providers", "set-local", "--name", "b", "--model", "m1", "--endpoint",
                      "http://127.0.0.1:9/v1", "--auth-token-env", "TOK"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "providers set-local: ok\nsaved local provider profile `b` with model=m1 "
            "endpoint=http://127.0.0.1:9/v1 auth_token_source=env:TOK\npath: " +
                path_ + "\n");
  ASSERT_EQ(RunVantri({"providers", "set-cloud", "--name", "A.x", "--model", "m2", "--base-url",
                       "https://e/v1", "--api-key-env", "KEY"})
                .status,
            0);
  ASSERT_EQ(RunVantri({"providers", "set-local", "--name", "a", "--model", "m3", "--endpoint", "e"})
                .status,
            0);
  EXPECT_EQ(
      ReadFile(path_),
      "version = 1\n"
      "\n[profiles.\"A.x\"]\nkind = \"cloud\"\nmodel = \"m2\"\nbase_url = \"https://e/v1\"\n"
      "api_key_env = \"KEY\"\n"
      "\n[profiles.a]\nkind = \"local\"\nmodel = \"m3\"\nendpoint = \"e\"\n"
      "\n[profiles.b]\nkind = \"local\"\nmodel = \"m1\"\nendpoint = \"http://127.0.0.1:9/v1\"\n"
      "auth_token_env = \"TOK\"\n");
  // A cloud profile replaces a local one of the same name.
  ASSERT_EQ(RunVantri({"providers", "set-cloud", "--name", "b", "--model", "m4", "--base-url", "u",
                       "--api-key-env", "K2"})
                .status,
            0);
  r = RunVantri({"--json", "providers", "show", "--name", "b"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"kind\": \"cloud\""), std::string::npos);
  EXPECT_NE(r.out.find("\"api_key_source\": \"env:K2\""), std::string::npos);
  EXPECT_NE(r.out.find("\"auth_token_source\": null"), std::string::npos);
  r = RunVantri({"providers", "show", "--name", "B"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: provider profile `B` was not found\n");
  r = RunVantri({"providers", "list"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "providers list: 3 profile(s)");
  EXPECT_LT(r.out.find("name: A.x"), r.out.find("name: a\n"));

  std::string before = ReadFile(path_);
  r = RunVantri({"--json", "providers", "remove", "--name", "zz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"code\": \"provider_profile_not_found\""), std::string::npos);
  EXPECT_EQ(ReadFile(path_), before);
  for (const char* name : {"A.x", "a", "b"}) {
    ASSERT_EQ(RunVantri({"providers", "remove", "--name", name}).status, 0);
  }
  EXPECT_EQ(ReadFile(path_), "version = 1\n\n[profiles]\n");
  // Saves replace the file through a temporary file that does not linger.
  std::vector<std::string> entries;
  if (DIR* d = ::opendir(dir_.Join("vantri").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') entries.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  EXPECT_EQ(entries, std::vector<std::string>{"providers.toml"});
  ASSERT_OK_AND_ASSIGN(LoadedProviderProfiles loaded, LoadProviderProfiles());
  EXPECT_TRUE(loaded.profiles.empty());
}

TEST_F(ProvidersTest, CorruptOrForeignFilesAreReportedWithTheirCodes) {
  ASSERT_OK(SaveProviderProfiles(path_, {}));
  struct Case {
    std::string text;
    CliErrorCode code;
    std::string part;
  };
  const Case cases[] = {
      {"", CliErrorCode::kProviderConfigParseError, "missing field `version`"},
      {"version = 2\n", CliErrorCode::kUnsupportedProviderConfigVersion,
       "provider config version `2` is unsupported (expected 1)"},
      {"version = 0\n", CliErrorCode::kUnsupportedProviderConfigVersion, "version `0`"},
      {"version = 70000\n", CliErrorCode::kProviderConfigParseError, "expected u16"},
      {"version = -1\n", CliErrorCode::kProviderConfigParseError, "expected u16"},
      {"version = \"1\"\n", CliErrorCode::kProviderConfigParseError,
       "invalid type: string \"1\", expected u16"},
      {"version = 2\n[profiles.p]\nkind = \"local\"\n", CliErrorCode::kProviderConfigParseError,
       "missing field `model`"},
      {"version = 1\n[profiles.p]\nkind = \"Cloud\"\n", CliErrorCode::kProviderConfigParseError,
       "unknown variant `Cloud`, expected `cloud` or `local`"},
      {"version = 1\n[profiles.p]\nmodel = \"m\"\n", CliErrorCode::kProviderConfigParseError,
       "missing field `kind`"},
      {"version = 1\n[profiles.p]\nkind = \"cloud\"\nmodel = \"m\"\nbase_url = \"u\"\n",
       CliErrorCode::kProviderConfigParseError, "missing field `api_key_env`"},
      {"version = 1\nversion = 1\n", CliErrorCode::kProviderConfigParseError, "TOML parse error"},
      {"version = 1\n[x\n", CliErrorCode::kProviderConfigParseError, "at line 2"},
      {"\xff\xfe", CliErrorCode::kIoError, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    WriteFile(path_, c.text);
    vantri::testing::WriteFuzzSeed("config_fuzz", "providers", c.text);
    auto loaded = LoadProviderProfiles();
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_TRUE(loaded.status().Is(c.code)) << c.text << ": " << loaded.status().ToString();
    EXPECT_NE(loaded.status().message().find(c.part), std::string::npos)
        << loaded.status().message();
    // Commands stop at the load and leave the file as it was.
    auto r =
        RunVantri({"providers", "set-local", "--name", "x", "--model", "m", "--endpoint", "e"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(path_), c.text);
  }
  // Unknown keys are ignored; a local profile may omit its token variable.
  WriteFile(path_,
            "extra = 3\nversion = 1\n[profiles.p]\nendpoint = \"e\"\nkind = \"local\"\n"
            "model = \"m\"\nbase_url = \"ignored\"\n");
  ASSERT_OK_AND_ASSIGN(LoadedProviderProfiles loaded, LoadProviderProfiles());
  ASSERT_EQ(loaded.profiles.size(), 1u);
  const auto& local = std::get<LocalProviderProfile>(loaded.profiles.at("p"));
  EXPECT_EQ(local.endpoint, "e");
  EXPECT_FALSE(local.auth_token_env.has_value());
  ::mkdir(dir_.Join("other").c_str(), 0777);
  env_.Set("VANTRI_CONFIG_HOME", dir_.Join("other"));
  ::mkdir(dir_.Join("other/vantri").c_str(), 0777);
  ::mkdir(dir_.Join("other/vantri/providers.toml").c_str(), 0777);
  EXPECT_TRUE(LoadProviderProfiles().status().Is(CliErrorCode::kIoError));
}

TEST_F(ProvidersTest, SavedTextReadsBackTheSameProfiles) {
  ProviderProfiles profiles;
  profiles["q\"uote"] = CloudProviderProfile{"m\n\"x\"\x7f", "u\\v", "K"};
  profiles["plain"] = LocalProviderProfile{"", "", std::nullopt};
  std::string text = RenderProviderProfiles(profiles);
  vantri::testing::WriteFuzzSeed("config_fuzz", "rendered", text);
  ASSERT_OK_AND_ASSIGN(ProviderProfiles again, ParseProviderProfiles(text));
  ASSERT_EQ(again.size(), 2u);
  const auto& c = std::get<CloudProviderProfile>(again.at("q\"uote"));
  EXPECT_EQ(c.model, "m\n\"x\"\x7f");
  EXPECT_EQ(c.base_url, "u\\v");
}

TEST_F(ProvidersTest, ValidateOfAnUnknownOrSecretlessProfileContactsNothing) {
  auto r = RunVantri({"providers", "validate", "--name", "nope"});
  EXPECT_EQ(r.err, "error: provider profile `nope` was not found\n");
  ASSERT_EQ(RunVantri({"providers", "set-cloud", "--name", "c", "--model", "m", "--base-url",
                       "http://127.0.0.1:9", "--api-key-env", "VANTRI_TEST_UNSET_KEY"})
                .status,
            0);
  env_.Set("VANTRI_TEST_UNSET_KEY", std::nullopt);
  r = RunVantri({"--json", "providers", "validate", "--name", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"code\": \"provider_secret_missing\""), std::string::npos);
  EXPECT_NE(r.err.find("provider profile `c` requires environment variable "
                       "`VANTRI_TEST_UNSET_KEY`"),
            std::string::npos);
}

}  // namespace
}  // namespace vantri::cli
