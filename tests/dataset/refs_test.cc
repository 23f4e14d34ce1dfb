#include <atomic>
#include <thread>

#include "engine/dataset/dataset.h"
#include "engine/dataset/dataset_builder.h"
#include "engine/dataset/tags.h"
#include "tests/dataset/dataset_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using dataset_testing::ErrorText;
using dataset_testing::KindOf;
using dataset_testing::MakeFragment;
using dataset_testing::TestTable;
using dataset_testing::VersionSpec;

TEST(RefNameTest, TagNames) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"release.2", nullptr},
      {"release_2024-01", nullptr},
      {"caf\xC3\xA9", nullptr},
      {"", "Ref cannot be empty"},
      {".beta", "Ref cannot begin with a dot"},
      {"beta.", "Ref cannot end with a dot"},
      {"beta..2", "Ref cannot have two consecutive dots"},
      {"beta.lock", "Ref cannot end with .lock"},
      {".lock", "Ref cannot begin with a dot"},
      {"a b", "Ref characters must be either alphanumeric, '.', '-' or '_'"},
      {"a/b", "Ref characters must be either alphanumeric, '.', '-' or '_'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = ValidateRefName(c.name);
    if (c.error == nullptr) {
      EXPECT_OK(status);
    } else {
      EXPECT_EQ(KindOf(status), ErrorKind::kInvalidRef) << c.name;
      EXPECT_EQ(ErrorText(status), c.error) << c.name;
    }
  }
}

TEST(RefNameTest, BranchNames) {
  struct Case {
    std::string name;
    const char* error;
  };
  const Case cases[] = {
      {"feature/x", nullptr},
      {"Main", nullptr},
      {"main/x", nullptr},
      {".hidden", nullptr},
      {"x.lock2", nullptr},
      {"/x", "Branch name cannot start or end with a '/'"},
      {"x/", "Branch name cannot start or end with a '/'"},
      {"a//b", "Branch name cannot contain consecutive '/'"},
      {"a..b", "Branch name cannot contain '..' or '\\'"},
      {"a\\b", "Branch name cannot contain '..' or '\\'"},
      {"main", "Branch name cannot be 'main'"},
      {"x.lock", "Branch name cannot end with '.lock'"},
      {"a/b c",
       "Branch segment 'b c' contains invalid characters. Only alphanumeric, '.', '-', '_' are "
       "allowed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = ValidateBranchName(c.name);
    if (c.error == nullptr) {
      EXPECT_OK(status);
    } else {
      EXPECT_EQ(ErrorText(status), c.error) << c.name;
    }
  }
}

TEST(BranchLocationTest, FindBranchAndRoot) {
  const BranchLocation main{ObjectPath::Parse("data/t").value(), "/data/t", std::nullopt};
  EXPECT_EQ(main.FindBranch(std::nullopt).value(), main);
  EXPECT_EQ(main.FindBranch("main").value(), main);
  const BranchLocation dev = main.FindBranch("dev").value();
  EXPECT_EQ(dev, (BranchLocation{ObjectPath::Parse("data/t/tree/dev").value(), "/data/t/tree/dev",
                                 "dev"}));
  EXPECT_EQ(dev.FindBranch("dev").value(), dev);
  EXPECT_EQ(dev.FindBranch("main").value(), main);
  EXPECT_EQ(dev.FindBranch("qa").value().uri, "/data/t/tree/qa");
  EXPECT_EQ(main.FindBranch("a/b").value().path.str(), "data/t/tree/a/b");
  EXPECT_EQ(main.FindBranch("a//b").value().uri, "/data/t/tree/a/b");
  const BranchLocation empty = dev.FindBranch(std::string()).value();
  EXPECT_EQ(empty.path, dev.path);
  EXPECT_EQ(empty.branch, std::string());

  EXPECT_EQ(StripBranchSuffix("C:\\data\\t\\tree\\dev", "dev").value(), "C:\\data\\t");
  EXPECT_EQ(JoinPathSegment("/data/t/", "tree"), "/data/t/tree");
  EXPECT_EQ(JoinPathSegment("", "/x"), "/x");

  const BranchLocation broken{ObjectPath::Parse("data/t/tree/qa").value(), "/data/t/tree/qa",
                              "dev"};
  Result<BranchLocation> root = broken.FindRoot();
  EXPECT_EQ(KindOf(root.status()), ErrorKind::kInvalidInput);
  EXPECT_EQ(ErrorText(root.status()),
            "Can not find the root location of branch dev by uri data/t/tree/qa");
}

TEST(RefRecordTest, WrittenAndReadForms) {
  EXPECT_EQ(TagContentsToJson(TagContents{std::nullopt, 12, 3456}),
            "{\n  \"branch\": null,\n  \"version\": 12,\n  \"manifestSize\": 3456\n}");
  vantri::testing::WriteFuzzSeed("ref_record_fuzz", "branch_record",
                                 BranchContentsToJson(BranchContents{"dev", 3, 99, 7}));
  EXPECT_EQ(BranchContentsToJson(BranchContents{"dev", 3, 99, 7}),
            "{\n  \"parentBranch\": \"dev\",\n  \"parentVersion\": 3,\n  \"createAt\": 99,\n  "
            "\"manifestSize\": 7\n}");

  struct Case {
    const char* text;
    std::optional<TagContents> expected;
    const char* error_prefix;
  };
  const Case cases[] = {
      {R"({"version": 1, "manifestSize": 2})", TagContents{std::nullopt, 1, 2}, nullptr},
      {R"({"branch":"b","version":1,"manifestSize":2,"other":[1,{}]})", TagContents{"b", 1, 2},
       nullptr},
      {R"(["b", 1, 2])", TagContents{"b", 1, 2}, nullptr},
      {"  {\"branch\": null, \"version\": 1, \"manifestSize\": 2}\n",
       TagContents{std::nullopt, 1, 2}, nullptr},
      {R"({"branch": null, "version": 1})", std::nullopt, "missing field `manifestSize` at line"},
      {R"({"version": 1, "version": 2, "manifestSize": 2})", std::nullopt,
       "duplicate field `version` at line"},
      {R"({"version": "1", "manifestSize": 2})", std::nullopt, "invalid type"},
      {"", std::nullopt, ""},
      {R"({"version": 1, "manifestSize": 2} x)", std::nullopt, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    vantri::testing::WriteFuzzSeed("ref_record_fuzz", StrCat("tag_", i), c.text);
    Result<TagContents> read = TagContentsFromJson(c.text);
    if (c.expected.has_value()) {
      ASSERT_OK(read.status());
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_EQ(KindOf(read.status()), ErrorKind::kArrow) << c.text;
      EXPECT_EQ(ErrorText(read.status()).rfind(c.error_prefix, 0), 0u)
          << c.text << ": " << ErrorText(read.status());
    }
  }
}

struct RefsTable {
  RefsTable() {
    std::vector<Fragment> fragments;
    for (uint64_t v = 1; v <= 3; ++v) {
      fragments.push_back(MakeFragment(v - 1, StrCat("f", v, ".quarn"), 10));
      EXPECT_OK(table.Commit(v, VersionSpec{fragments}).status());
    }
    dataset = Dataset::Open(table.uri()).value();
  }
  TestTable table;
  std::optional<Dataset> dataset;
};

TEST(TagsTest, CreateListGetCheckoutDelete) {
  RefsTable t;
  Tags tags = t.dataset->tags();
  const std::string accented = "caf\xC3\xA9";
  ASSERT_OK(tags.Create("v1", TagTarget{std::nullopt, 1}));
  ASSERT_OK(tags.Create(accented, TagTarget{"main", 2}));

  const ObjectPath dir = t.table.base().Child("_refs").Child("tags");
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> files, t.table.store()->read_dir(dir.str()));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"caf%C3%A9.json", "v1.json"}));
  ASSERT_OK_AND_ASSIGN(ByteBuffer bytes, t.table.store()->read_all(dir.Child("v1.json")));
  EXPECT_EQ(bytes.ToString().back(), '}');
  ASSERT_OK_AND_ASSIGN(
      uint64_t v1_size,
      t.table.store()->size(t.dataset->CheckoutVersion(1).value().manifest_location().path));
  EXPECT_EQ(bytes.ToString(), TagContentsToJson(TagContents{std::nullopt, 1, v1_size}));

  ASSERT_OK_AND_ASSIGN(auto listed, tags.List());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at(accented).version, 2u);
  ASSERT_OK_AND_ASSIGN(TagContents got, tags.Get(accented));
  EXPECT_EQ(got.version, 2u);
  EXPECT_FALSE(got.branch.has_value());

  ASSERT_OK_AND_ASSIGN(Dataset at_tag, t.dataset->CheckoutVersion(VersionRef::Tag("v1")));
  EXPECT_EQ(at_tag.version_number(), 1u);
  ASSERT_OK_AND_ASSIGN(auto resolved, t.dataset->ResolveReference(VersionRef::Tag(accented)));
  EXPECT_EQ(resolved.second, 2u);

  EXPECT_EQ(ErrorText(tags.Create("v1", TagTarget{std::nullopt, 2})), "tag v1 already exists");
  EXPECT_EQ(KindOf(tags.Create("v9", TagTarget{std::nullopt, 9})), ErrorKind::kVersionNotFound);
  EXPECT_EQ(ErrorText(tags.Create("v9", TagTarget{std::nullopt, 9})),
            "version main:9 does not exist");
  EXPECT_EQ(KindOf(tags.Create("a/b", TagTarget{std::nullopt, 1})), ErrorKind::kInvalidRef);
  ASSERT_OK(tags.Update("v1", TagTarget{std::nullopt, 3}));
  EXPECT_EQ(tags.Get("v1").value().version, 3u);
  EXPECT_EQ(ErrorText(tags.Update("nope", TagTarget{std::nullopt, 3})), "tag nope does not exist");

  ASSERT_OK(tags.Delete("v1"));
  Result<TagContents> gone = tags.Get("v1");
  EXPECT_EQ(KindOf(gone.status()), ErrorKind::kRefNotFound);
  EXPECT_EQ(ErrorText(gone.status()), "tag v1 does not exist");
  EXPECT_EQ(ErrorText(tags.Delete("v1")), "tag v1 does not exist");
}

TEST(TagsTest, UnreadableRecords) {
  RefsTable t;
  const ObjectPath dir = t.table.base().Child("_refs").Child("tags");
  ASSERT_OK(t.table.store()->put(dir.Child("bad.json"), "\xFF\xFE").status());
  ASSERT_OK(t.table.store()->put(dir.Child("half.json"), "{\"version\": 1}").status());
  Result<TagContents> bad = t.dataset->tags().Get("bad");
  EXPECT_EQ(KindOf(bad.status()), ErrorKind::kCorruptFile) << bad.status().ToString();
  Result<TagContents> half = t.dataset->tags().Get("half");
  EXPECT_EQ(KindOf(half.status()), ErrorKind::kArrow);
  EXPECT_EQ(ErrorText(half.status()).rfind("missing field `manifestSize`", 0), 0u);
}

// Two creators of one tag name: exactly one succeeds, the other is told the
// tag exists; neither overwrites the other.
TEST(TagsTest, ConcurrentCreationOfOneName) {
  RefsTable t;
  for (int round = 0; round < 20; ++round) {
    const std::string name = StrCat("race", round);
    std::atomic<int> created{0};
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    for (uint64_t version : {1, 2, 3, 1}) {
      threads.emplace_back([&, version] {
        Status status = t.dataset->tags().Create(name, TagTarget{std::nullopt, version});
        if (status.ok()) {
          ++created;
        } else if (KindOf(status) == ErrorKind::kRefConflict) {
          ++conflicts;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(created.load(), 1) << name;
    EXPECT_EQ(conflicts.load(), 3) << name;
  }
  // No temporary object is left beside the records.
  ASSERT_OK_AND_ASSIGN(
      auto files, t.table.store()->read_dir(t.table.base().Child("_refs").Child("tags").str()));
  EXPECT_EQ(files.size(), 20u);
}

TEST(BranchesTest, FeatureBranchRecordDirectoryAndCheckout) {
  RefsTable t;
  // The branch's first version, as a clone of version 2 would write it.
  ASSERT_OK_AND_ASSIGN(BranchLocation location, t.dataset->FindBranchLocation("feature/x"));
  EXPECT_EQ(location.path, t.table.base().Child("tree").Child("feature").Child("x"));
  ASSERT_OK(
      t.table.Commit(2, VersionSpec{{MakeFragment(0, "f1.quarn", 10)}, "feature/x"}, location.path)
          .status());
  ASSERT_OK(t.table.Commit(3, VersionSpec{{}, "feature/x"}, location.path).status());
  Branches branches = t.dataset->branches();
  ASSERT_OK(branches.Create("feature/x", 2, "main"));
  EXPECT_TRUE(
      t.table.Exists(t.table.base().Child("_refs").Child("branches").Child("feature%2Fx.json")));
  EXPECT_EQ(ErrorText(branches.Create("feature/x", 2, std::nullopt)),
            "branch feature/x already exists");
  EXPECT_EQ(KindOf(branches.Create("other", 9, std::nullopt)), ErrorKind::kVersionNotFound);

  ASSERT_OK_AND_ASSIGN(auto listed, branches.List());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at("feature/x").parent_version, 2u);
  EXPECT_FALSE(listed.at("feature/x").parent_branch.has_value());

  // Opened on the branch from the root URI: the newest version of the branch.
  ASSERT_OK_AND_ASSIGN(
      Dataset on_branch,
      DatasetBuilder::FromUri(t.table.uri()).WithBranch("feature/x", std::nullopt).Load());
  EXPECT_EQ(on_branch.version_number(), 3u);
  EXPECT_EQ(on_branch.branch(), "feature/x");
  EXPECT_EQ(on_branch.uri(), StrCat(t.table.uri(), "/tree/feature/x"));
  EXPECT_EQ(on_branch.base(), location.path);
  // Version numbers stay on the handle's branch; tags are read at the root.
  ASSERT_OK_AND_ASSIGN(Dataset branch_v2, on_branch.CheckoutVersion(2));
  EXPECT_EQ(branch_v2.branch(), "feature/x");
  EXPECT_EQ(branch_v2.fragments().size(), 1u);
  ASSERT_OK(t.dataset->tags().Create("t3", TagTarget{std::nullopt, 3}));
  ASSERT_OK_AND_ASSIGN(Dataset main_v3, on_branch.CheckoutVersion(VersionRef::Tag("t3")));
  EXPECT_FALSE(main_v3.branch().has_value());
  EXPECT_EQ(main_v3.fragments().size(), 3u);
  ASSERT_OK_AND_ASSIGN(Dataset main_latest,
                       on_branch.CheckoutVersion(VersionRef::Version(std::nullopt, std::nullopt)));
  EXPECT_EQ(main_latest.uri(), t.table.uri());

  ASSERT_OK(branches.Delete("feature/x", false));
  EXPECT_FALSE(t.table.Exists(ManifestPath(ManifestNamingScheme::kV2, location.path, 2)));
  EXPECT_TRUE(t.table.Exists(ManifestPath(ManifestNamingScheme::kV2, t.table.base(), 3)));
  EXPECT_EQ(ErrorText(branches.Delete("feature/x", false)), "Branch feature/x does not exist");
  EXPECT_OK(branches.Delete("feature/x", true));
  EXPECT_EQ(ErrorText(branches.Delete("main", true)), "Branch name cannot be 'main'");
}

TEST(BranchesTest, RemovableDirectory) {
  const BranchLocation root{ObjectPath::Parse("r").value(), "/r", std::nullopt};
  struct Case {
    const char* name;
    std::vector<std::string> others;
    std::optional<std::string> removed;  // path under r/tree
  };
  const Case cases[] = {
      {"a/b", {"a/c"}, "a/b"},          {"a/b/c", {}, "a"},
      {"a", {"a/b"}, std::nullopt},     {"x", {"x2"}, "x"},
      {"main/x", {}, "main"},           {"a/b/c", {"a/x"}, "a/b"},
      {"a/b", {"a/b/c"}, std::nullopt}, {"solo/x", {"other"}, "solo"},
      {"a/b", {"a/b"}, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(std::optional<BranchLocation> dir,
                         RemovableBranchDirectory(c.name, c.others, root));
    if (!c.removed.has_value()) {
      EXPECT_FALSE(dir.has_value()) << c.name;
    } else {
      ASSERT_TRUE(dir.has_value()) << c.name;
      EXPECT_EQ(dir->path.str(), StrCat("r/tree/", *c.removed)) << c.name;
    }
  }
}

TEST(BranchesTest, FileNamesBackToBranchNames) {
  struct Case {
    const char* file;
    std::optional<std::string> name;
    bool error;
  };
  const Case cases[] = {
      {"feature%2Fx.json", "feature/x", false},
      {".json", "", false},
      {"notes.txt", std::nullopt, false},
      {"b.JSON", std::nullopt, false},
      {"%2Fa.json", "a", false},
      {"%FF.json", std::nullopt, true},
      {"a%2F%2Fb.json", std::nullopt, true},
      {"%2E%2E.json", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    vantri::testing::WriteFuzzSeed("ref_record_fuzz", StrCat("name_", c.file), c.file);
    Result<std::optional<std::string>> name = BranchNameFromFileName(c.file);
    if (c.error) {
      EXPECT_EQ(KindOf(name.status()), ErrorKind::kInvalidRef) << c.file;
      EXPECT_NE(ErrorText(name.status()).find("Failed to decode branch name: "), std::string::npos);
    } else {
      ASSERT_OK(name.status());
      EXPECT_EQ(*name, c.name) << c.file;
    }
  }
}

}  // namespace
}  // namespace vantri::quarn
