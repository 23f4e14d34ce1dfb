#include "engine/index/scalar/frag_reuse.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/scalar/index_types.h"
#include "lib/arrow/builder.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::ErrorText;
using testing::KindOf;

constexpr uint64_t Addr(uint64_t fragment, uint64_t offset) { return (fragment << 32) | offset; }

std::string ChangedSet(const std::vector<uint64_t>& addrs) {
  RowAddrTreeMap map;
  for (uint64_t a : addrs) map.Insert(a);
  return map.SerializeTreemap().value();
}

// The worked example: fragment 1 (4 rows, row 1 deleted) copied into fragment 5.
FragReuseGroup ExampleGroup() {
  return FragReuseGroup{ChangedSet({Addr(1, 0), Addr(1, 2), Addr(1, 3)}),
                        {FragDigest{1, 4, 1}},
                        {FragDigest{5, 3, 0}}};
}

TEST(FragReuseTest, RowAddressesThroughVersions) {
  FragReuseIndexDetails details;
  details.versions.push_back(FragReuseVersion{3, {ExampleGroup()}});
  // A second compaction moves (5, 1) into fragment 9.
  details.versions.push_back(FragReuseVersion{
      4, {FragReuseGroup{ChangedSet({Addr(5, 1)}), {FragDigest{5, 3, 0}}, {FragDigest{9, 1, 0}}}}});
  ASSERT_OK_AND_ASSIGN(FragReuseIndex index, FragReuseIndex::FromDetails(UuidBytes{}, details));

  struct Case {
    uint64_t in;
    std::optional<uint64_t> out;
  };
  for (const Case& c : std::vector<Case>{{Addr(1, 0), std::nullopt},  // (5,0) gone in v4
                                         {Addr(1, 2), Addr(9, 0)},
                                         {Addr(1, 1), std::nullopt},
                                         {Addr(2, 0), Addr(2, 0)},
                                         {Addr(5, 1), Addr(9, 0)}}) {
    EXPECT_EQ(index.RemapRowId(c.in), c.out) << std::hex << c.in;
  }

  RowAddrTreeMap rows;
  for (uint64_t a : {Addr(1, 1), Addr(1, 2), Addr(2, 7)}) rows.Insert(a);
  ASSERT_OK_AND_ASSIGN(RowAddrTreeMap moved, index.RemapRowAddrsTreeMap(rows));
  RowAddrTreeMap expected;
  expected.Insert(Addr(2, 7));
  expected.Insert(Addr(9, 0));
  EXPECT_EQ(moved, expected);

  RowAddrTreeMap whole;
  whole.InsertFullFragment(1);
  EXPECT_EQ(KindOf(index.RemapRowAddrsTreeMap(whole).status()), ErrorKind::kInvalidInput);
  EXPECT_EQ(index.Statistics(), "{\"num_versions\":2}");
}

TEST(FragReuseTest, GroupMapsAgainstTheirInvariants) {
  // Empty changed set: every old row is gone.
  ASSERT_OK_AND_ASSIGN(RowAddrMapping gone, MapRewrittenRowAddrs(FragReuseGroup{
                                                ChangedSet({}), {FragDigest{7, 3, 0}}, {}}));
  EXPECT_EQ(gone.size(), 3u);
  for (uint64_t o = 0; o < 3; ++o) EXPECT_EQ(gone.at(Addr(7, o)), std::nullopt);

  // More changed rows than new rows: the extra rows keep no entry.
  ASSERT_OK_AND_ASSIGN(
      RowAddrMapping short_new,
      MapRewrittenRowAddrs(FragReuseGroup{
          ChangedSet({Addr(1, 0), Addr(1, 1)}), {FragDigest{1, 2, 0}}, {FragDigest{4, 1, 0}}}));
  EXPECT_EQ(short_new.at(Addr(1, 0)), Addr(4, 0));
  EXPECT_EQ(short_new.count(Addr(1, 1)), 0u);

  // Stored groups that break their invariants are refused, not trusted.
  for (const FragReuseGroup& bad :
       std::vector<FragReuseGroup>{{ChangedSet({}), {}, {FragDigest{2, 1, 0}}},
                                   {ChangedSet({}), {FragDigest{1, 0, 0}}, {}},
                                   {ChangedSet({Addr(3, 0)}), {FragDigest{1, 2, 0}}, {}},
                                   {ChangedSet({}), {FragDigest{1, 2, uint64_t{1} << 62}}, {}},
                                   {"not a map", {FragDigest{1, 2, 0}}, {}}}) {
    Result<RowAddrMapping> mapped = MapRewrittenRowAddrs(bad);
    EXPECT_EQ(KindOf(mapped.status()), ErrorKind::kCorruptFile);
  }
}

TEST(FragReuseTest, FragmentBitmaps) {
  FragReuseIndexDetails details;
  details.versions.push_back(
      FragReuseVersion{1,
                       {FragReuseGroup{ChangedSet({Addr(1, 0), Addr(2, 0)}),
                                       {FragDigest{1, 1, 0}, FragDigest{2, 1, 0}},
                                       {FragDigest{10, 2, 0}}}}});
  ASSERT_OK_AND_ASSIGN(FragReuseIndex index, FragReuseIndex::FromDetails(UuidBytes{}, details));
  struct Case {
    std::vector<uint32_t> in;
    std::vector<uint32_t> out;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {{1, 2, 3}, {3, 10}, true}, {{3}, {3}, true}, {{}, {}, true}, {{1, 3}, {}, false}}) {
    Bitmap bitmap = Bitmap::FromValues(c.in);
    Status status = index.UpdateFragmentBitmap(bitmap);
    EXPECT_EQ(status.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(bitmap.ToVector(), c.out);
    } else {
      EXPECT_NE(
          ErrorText(status).find("split of indexed and non-indexed data: [FragDigest { id: 1"),
          std::string::npos)
          << ErrorText(status);
    }
  }
}

TEST(FragReuseTest, RecordBatchOfRowIds) {
  FragReuseIndexDetails details;
  details.versions.push_back(FragReuseVersion{3, {ExampleGroup()}});
  ASSERT_OK_AND_ASSIGN(FragReuseIndex index, FragReuseIndex::FromDetails(UuidBytes{}, details));

  arrow::NumericBuilder<int32_t> values(arrow::Int32());
  arrow::NumericBuilder<uint64_t> ids(arrow::UInt64());
  for (auto [v, id] : std::vector<std::pair<int32_t, uint64_t>>{
           {10, Addr(1, 0)}, {11, Addr(1, 1)}, {12, Addr(2, 4)}, {13, Addr(1, 3)}}) {
    values.Append(v);
    ids.Append(id);
  }
  auto schema = arrow::MakeSchema(
      {arrow::MakeField("value", arrow::Int32()), arrow::MakeField("_rowid", arrow::UInt64())});
  auto batch =
      arrow::RecordBatch::MakeUnchecked(schema, {values.Finish().value(), ids.Finish().value()}, 4);
  ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr out, index.RemapRowIdsRecordBatch(*batch, 1));
  ASSERT_EQ(out->num_rows(), 3);
  arrow::PrimitiveView<int32_t> out_values(*out->column(0));
  arrow::PrimitiveView<uint64_t> out_ids(*out->column(1));
  std::vector<std::pair<int32_t, uint64_t>> got;
  for (int64_t i = 0; i < 3; ++i) got.emplace_back(out_values.Value(i), out_ids.Value(i));
  EXPECT_EQ(got, (std::vector<std::pair<int32_t, uint64_t>>{
                     {10, Addr(5, 0)}, {12, Addr(2, 4)}, {13, Addr(5, 2)}}));
  EXPECT_EQ(KindOf(index.RemapRowIdsRecordBatch(*batch, 0).status()), ErrorKind::kInvalidInput);
}

TEST(FragReuseTest, DetailsRoundTrip) {
  std::vector<FragReuseVersion> versions = {
      FragReuseVersion{0, {ExampleGroup()}},
      FragReuseVersion{7, {ExampleGroup(), FragReuseGroup{"", {FragDigest{2, 1, 0}}, {}}}}};
  ASSERT_OK_AND_ASSIGN(std::vector<FragReuseVersion> back,
                       DecodeInlineContent(EncodeInlineContent(versions)));
  EXPECT_EQ(back, versions);
  EXPECT_EQ(InlineFragReuseDetailsAny({}).value, std::string("\x0a\x00", 2));
  EXPECT_EQ(InlineFragReuseDetailsAny({}).type_url, kFragReuseIndexDetailsUrl);
  EXPECT_FALSE(DecodeInlineContent("\x0a\x05\x08").ok());
  ::vantri::testing::WriteFuzzSeed("frag_reuse_details_fuzz", "two_versions",
                                   EncodeInlineContent(versions));
}

}  // namespace
}  // namespace vantri::quarn
