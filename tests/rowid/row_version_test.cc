#include <gtest/gtest.h>

#include "engine/core/error.h"
#include "engine/table/row_id_codec.h"
#include "engine/table/row_version_meta.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using Seg = U64Segment;
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;  // (rows, version)

RowDatasetVersionSequence Make(const Runs& runs) {
  RowDatasetVersionSequence s;
  uint64_t at = 0;
  for (auto [rows, version] : runs) {
    s.runs.push_back({Seg::Range{at, at + rows}, version});
    at += rows;
  }
  return s;
}

Runs Shape(const RowDatasetVersionSequence& s) {
  Runs out;
  for (const auto& run : s.runs) out.emplace_back(run.span.Len(), run.version);
  return out;
}

Fragment FragmentWithRows(std::optional<uint64_t> rows) {
  Fragment f;
  f.physical_rows = rows;
  if (rows) f.row_id_meta = SequenceMeta(WriteRowIdSequence(RowIdSequence{{Seg::Range{0, *rows}}}));
  return f;
}

Runs LastUpdated(const Fragment& f) {
  auto decoded = LoadVersionSequence(*f.last_updated_at_version_meta);
  EXPECT_OK(decoded.status());
  return decoded.ok() ? Shape(*decoded) : Runs{};
}

TEST(RowVersionTest, VersionsAndRanges) {
  EXPECT_EQ(Make({{2, 4}, {1, 6}}).Versions(), (std::vector<uint64_t>{4, 4, 6}));
  const auto s = Make({{4, 2}, {6, 5}});
  EXPECT_EQ(s.VersionsInRanges({{0, 3}, {5, 7}}), (std::vector<uint64_t>{2, 2, 2, 5, 5}));
  EXPECT_EQ(s.VersionsInRanges({{8, 12}}), (std::vector<uint64_t>{5, 5}));
  EXPECT_EQ(s.VersionsInRanges({{3, 5}, {2, 4}}), (std::vector<uint64_t>{2, 5, 2, 2}));
  EXPECT_TRUE(RowDatasetVersionSequence{}.VersionsInRanges({{0, 3}}).empty());
  EXPECT_TRUE(s.VersionsInRanges({{3, 3}}).empty());
}

TEST(RowVersionTest, UniformMetaNeedsRowsAndRowIds) {
  for (std::optional<uint64_t> rows : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
    Fragment f;
    f.physical_rows = rows;
    ASSERT_OK_AND_ASSIGN(auto meta, UniformVersionMeta(f, 3));
    EXPECT_FALSE(meta.has_value());
  }
  Fragment no_ids;
  no_ids.physical_rows = 10;
  auto refused = UniformVersionMeta(no_ids, 3);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().ToString().find(
                "Can not find row id meta, please make sure you have enabled stable row id."),
            std::string::npos);
}

TEST(RowVersionTest, UpdateLastUpdatedVersions) {
  struct Case {
    std::optional<Runs> existing;
    uint64_t rows;
    std::vector<uint64_t> offsets;
    uint64_t version;
    uint64_t fallback;
    Runs expected;
  };
  const std::vector<Case> cases = {
      {Runs{{4, 5}}, 4, {1, 2}, 9, 0, {{1, 5}, {2, 9}, {1, 5}}},
      {Runs{{4, 5}}, 4, {0, 1, 2, 3}, 8, 0, {{4, 8}}},
      {std::nullopt, 4, {2}, 4, 3, {{2, 3}, {1, 4}, {1, 3}}},
      {Runs{{4, 5}}, 4, {4, 99}, 9, 0, {{4, 5}}},
      {Runs{{2, 5}}, 4, {0}, 9, 1, {{1, 9}, {1, 5}, {2, 1}}},
  };
  for (const Case& c : cases) {
    Fragment f = FragmentWithRows(c.rows);
    if (c.existing) f.last_updated_at_version_meta = WriteDatasetVersionSequence(Make(*c.existing));
    ASSERT_OK(UpdateLastUpdatedVersions(&f, c.offsets, c.version, c.fallback));
    EXPECT_EQ(LastUpdated(f), c.expected);
  }
  // Undecodable metadata: every row starts from the fallback.
  Fragment garbage = FragmentWithRows(3);
  garbage.last_updated_at_version_meta = SequenceMeta(std::string("\x0A\x05", 2));
  ASSERT_OK(UpdateLastUpdatedVersions(&garbage, {1}, 7, 2));
  EXPECT_EQ(LastUpdated(garbage), (Runs{{1, 2}, {1, 7}, {1, 2}}));
  // Row count from the inline row-id sequence when physical rows are unknown.
  Fragment from_ids = FragmentWithRows(3);
  from_ids.physical_rows.reset();
  ASSERT_OK(SetLastUpdatedVersion(&from_ids, 6));
  EXPECT_EQ(LastUpdated(from_ids), (Runs{{3, 6}}));
  // External row ids without a row count: refused, fragment unchanged.
  Fragment external;
  external.row_id_meta = SequenceMeta(ExternalFile{"ids", 0, 10});
  const Fragment before = external;
  EXPECT_FALSE(UpdateLastUpdatedVersions(&external, {0}, 2, 1).ok());
  EXPECT_EQ(external, before);
  ASSERT_OK(SetLastUpdatedVersion(&external, 2));
  EXPECT_EQ(external, before);
  // A row count no fragment can hold is refused instead of allocated.
  Fragment huge;
  huge.physical_rows = 1ull << 40;
  const Fragment huge_before = huge;
  EXPECT_FALSE(UpdateLastUpdatedVersions(&huge, {0}, 2, 1).ok());
  EXPECT_EQ(huge, huge_before);
}

TEST(RowVersionTest, DeletePositionsDropsEmptiedRuns) {
  auto s = Make({{4, 1}, {2, 3}});
  s.DeletePositions({1, 4, 5});
  EXPECT_EQ(Shape(s), (Runs{{3, 1}}));
  auto unchanged = Make({{4, 1}});
  unchanged.DeletePositions({9});
  EXPECT_EQ(unchanged, Make({{4, 1}}));
}

TEST(RowVersionTest, SplitVersionSequences) {
  ASSERT_OK_AND_ASSIGN(auto one, SplitVersionSequences({Make({{3, 4}}), Make({{2, 4}})}, {5}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(Shape(one[0]), (Runs{{3, 4}, {2, 4}}));
  ASSERT_OK_AND_ASSIGN(auto two, SplitVersionSequences({Make({{4, 1}, {4, 2}})}, {2, 6}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(Shape(two[0]), (Runs{{2, 1}}));
  EXPECT_EQ(Shape(two[1]), (Runs{{2, 1}, {4, 2}}));
  auto too_few = SplitVersionSequences({Make({{5, 1}})}, {4, 2});
  ASSERT_FALSE(too_few.ok());
  EXPECT_NE(
      too_few.status().ToString().find(
          "Got too few version runs for chunk 1. Expected chunk size: 2, remaining needed: 1"),
      std::string::npos);
  auto too_many = SplitVersionSequences({Make({{5, 1}})}, {2, 2});
  ASSERT_FALSE(too_many.ok());
  EXPECT_NE(too_many.status().ToString().find("Got too many version runs for the provided chunk "
                                              "lengths. Processed 2 chunks out of 2 expected"),
            std::string::npos);
}

}  // namespace
}  // namespace vantri::quarn
