// Record list helpers, record orderings and the shared column definitions.
#include "engine/index/scalar/record_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/system_fields.h"
#include "engine/index/scalar/record_orderings.h"
#include "engine/index/scalar/shared_columns.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace record_helpers_test {

std::vector<Fragment> MakeFragments(std::vector<uint64_t> ids) {
  std::vector<Fragment> out;
  for (uint64_t id : ids) {
    Fragment f;
    f.id = id;
    out.push_back(f);
  }
  return out;
}

std::vector<uint64_t> FragmentIdsOf(const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> ids;
  for (const Fragment& f : fragments) ids.push_back(f.id);
  return ids;
}

IndexMetadata ListRecord(std::string name, uint8_t uuid, int32_t field = 0, uint64_t version = 0) {
  IndexMetadata r;
  r.uuid.fill(uuid);
  r.name = std::move(name);
  r.fields = {field};
  r.dataset_version = version;
  return r;
}

std::vector<uint8_t> UuidBytesOf(const std::vector<IndexMetadata>& list) {
  std::vector<uint8_t> out;
  for (const IndexMetadata& r : list) out.push_back(r.uuid[0]);
  return out;
}

TEST(RecordHelpersTest, RemovalsKeepTheOrderOfWhatStays) {
  struct Case {
    std::vector<uint64_t> fragments;
    std::vector<uint64_t> remove;
    std::vector<uint64_t> left;
  };
  for (const Case& c : std::vector<Case>{{{}, {1}, {}},
                                         {{3, 1, 2}, {}, {3, 1, 2}},
                                         {{3, 1, 2, 1}, {1, 9}, {3, 2}},
                                         {{5, 6}, {6, 5}, {}}}) {
    std::vector<Fragment> fragments = MakeFragments(c.fragments);
    RemoveFragmentsById(fragments, c.remove);
    EXPECT_EQ(FragmentIdsOf(fragments), c.left);
  }

  std::vector<IndexMetadata> list = {ListRecord("a", 1), ListRecord("b", 2), ListRecord("a", 3)};
  RemoveIndexRecordsByName(list, "a");
  EXPECT_EQ(UuidBytesOf(list), (std::vector<uint8_t>{2}));
  RemoveIndexRecordsByName(list, "B");
  EXPECT_EQ(UuidBytesOf(list), (std::vector<uint8_t>{2}));

  // Both records named like a new one go; so does a record with another name
  // but the uuid of a removed one.
  list = {ListRecord("a", 1), ListRecord("b", 2), ListRecord("a", 3), ListRecord("c", 4)};
  RemoveReplacedIndexRecords(list, {ListRecord("a", 9)}, {ListRecord("zzz", 2)});
  EXPECT_EQ(UuidBytesOf(list), (std::vector<uint8_t>{4}));
}

TEST(RecordHelpersTest, ColumnStatisticsFollowTheOutputFields) {
  auto fields = [](std::vector<std::string> names) {
    arrow::FieldVector out;
    for (const std::string& n : names) out.push_back(arrow::MakeField(n, arrow::Int32()));
    return out;
  };
  const arrow::FieldVector input = fields({"a", "b", "c", "d"});
  const std::vector<int> stats = {10, 20, 30, 40};
  struct Case {
    std::vector<std::string> output;
    std::vector<int> kept;
  };
  for (const Case& c : std::vector<Case>{{{"a", "b", "c", "d"}, {10, 20, 30, 40}},
                                         {{}, {}},
                                         {{"b", "d"}, {20, 40}},
                                         {{"a"}, {10}}}) {
    EXPECT_EQ(ProjectColumnStatistics(stats, input, fields(c.output)), c.kept);
  }
}

TEST(RecordOrderingsTest, StableOrdersByTheirKeys) {
  IndexMetadata a = ListRecord("a", 1, 4, 7), b = ListRecord("b", 2, 1, 3),
                c = ListRecord("c", 3, 4, 7);
  std::vector<const IndexMetadata*> by_field = {&a, &b, &c};
  OrderIndexRecordsByFirstField(by_field);
  EXPECT_EQ(by_field, (std::vector<const IndexMetadata*>{&b, &a, &c}));
  std::vector<const IndexMetadata*> by_version = {&a, &b, &c};
  OrderIndexRecordsByDatasetVersion(by_version);
  EXPECT_EQ(by_version, (std::vector<const IndexMetadata*>{&b, &a, &c}));

  std::vector<Fragment> fragments = MakeFragments({5, 2, 9, 0});
  OrderFragmentsById(fragments);
  EXPECT_EQ(FragmentIdsOf(fragments), (std::vector<uint64_t>{0, 2, 5, 9}));

  std::vector<ManifestLocation> locations(3);
  locations[0].version = 4;
  locations[1].version = 2;
  locations[2].version = 3;
  OrderManifestLocations(locations);
  EXPECT_EQ(locations[0].version, 2u);
  EXPECT_EQ(locations[2].version, 4u);

  const std::vector<uint64_t> addrs = {30, 10, 20, 10};
  EXPECT_EQ(RowAddrOrder(addrs), (std::vector<size_t>{1, 3, 2, 0}));

  DataFile file;
  file.fields = {5, -2, 1, 3, 8};
  file.column_indices = {0, 1, -1, 3};
  EXPECT_EQ(OrderedFieldColumns(file),
            (std::vector<std::pair<int32_t, int32_t>>{{3, 3}, {5, 0}, {-2, 1}}));

  std::vector<std::pair<uint64_t, uint64_t>> pairs = {{3, 0}, {1, 1}, {3, 2}, {0, 3}};
  OrderPairsByFirst(pairs);
  EXPECT_EQ(pairs, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 3}, {1, 1}, {3, 0}, {3, 2}}));

  std::vector<std::vector<int>> lists = {{1}, {2, 2, 2}, {3, 3}, {4, 4, 4}};
  OrderByLengthDescending(lists);
  EXPECT_EQ(lists, (std::vector<std::vector<int>>{{2, 2, 2}, {4, 4, 4}, {3, 3}, {1}}));
}

TEST(RecordOrderingsTest, ScoresUseTheTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> scores = {0.5f, nan, 2.0f, -1.0f, -nan, -0.0f, 0.0f, -inf, inf};
  OrderByScoreDescending(scores, [](float s) { return s; });
  ASSERT_EQ(scores.size(), 9u);
  EXPECT_TRUE(std::isnan(scores[0]) && !std::signbit(scores[0]));
  EXPECT_EQ(scores[1], inf);
  EXPECT_EQ(scores[2], 2.0f);
  EXPECT_EQ(scores[3], 0.5f);
  EXPECT_TRUE(scores[4] == 0.0f && !std::signbit(scores[4]));
  EXPECT_TRUE(scores[5] == 0.0f && std::signbit(scores[5]));
  EXPECT_EQ(scores[6], -1.0f);
  EXPECT_EQ(scores[7], -inf);
  EXPECT_TRUE(std::isnan(scores[8]) && std::signbit(scores[8]));
}

TEST(RecordOrderingsTest, ResultsGoBackIntoFragmentOrder) {
  const std::vector<Fragment> fragments = MakeFragments({10, 11, 12, (uint64_t{1} << 32) | 13});
  std::vector<uint32_t> results = {12, 10, 13, 11};
  ASSERT_OK(OrderByFragmentPosition(results, fragments, [](uint32_t id) { return id; }));
  EXPECT_EQ(results, (std::vector<uint32_t>{10, 11, 12, 13}));

  std::vector<uint32_t> stray = {12, 99};
  Status s = OrderByFragmentPosition(stray, fragments, [](uint32_t id) { return id; });
  EXPECT_EQ(testing::KindOf(s), ErrorKind::kInternal);
  EXPECT_EQ(testing::ErrorText(s), "Fragment not found");
  EXPECT_EQ(stray, (std::vector<uint32_t>{12, 99}));
}

TEST(SharedColumnsTest, DefinitionsAreBuiltOnceAndShared) {
  struct Case {
    const arrow::FieldPtr& field;
    std::string name;
    arrow::DataTypePtr type;
    bool nullable;
  };
  const Case cases[] = {
      {PostingListField(), "posting_list", arrow::Binary(), false},
      {TokensField(), "tokens", arrow::UInt32(), true},
      {IvfPartIdField(), "__ivf_part_id", arrow::UInt32(), true},
      {RtreeNullsSchema()->field(0), "nulls", arrow::Binary(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.field->name(), c.name);
    EXPECT_TRUE(c.field->type()->Equals(*c.type)) << c.name;
    EXPECT_FALSE(c.field->type()->Equals(*arrow::LargeBinary())) << c.name;
    EXPECT_EQ(c.field->nullable(), c.nullable) << c.name;
    EXPECT_TRUE(c.field->metadata().empty()) << c.name;
  }
  // A renamed copy leaves the shared definition as it was.
  arrow::FieldPtr renamed = IvfPartIdField()->WithName("other");
  EXPECT_EQ(IvfPartIdField()->name(), "__ivf_part_id");
  EXPECT_EQ(renamed->name(), "other");

  std::vector<const arrow::Schema*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = FtsResultSchema().get(); });
  }
  for (std::thread& t : threads) t.join();
  for (const arrow::Schema* s : seen) EXPECT_EQ(s, FtsResultSchema().get());
  EXPECT_EQ(RtreeNullsSchema().get(), RtreeNullsSchema().get());

  const arrow::Schema& fts = *FtsResultSchema();
  ASSERT_EQ(fts.num_fields(), 2);
  EXPECT_TRUE(fts.field(0)->Equals(*SystemFieldRowId()));
  EXPECT_EQ(fts.field(0)->name(), "_rowid");
  EXPECT_EQ(fts.field(1)->name(), "_score");
  EXPECT_TRUE(fts.field(1)->type()->Equals(*arrow::Float32()));
  EXPECT_TRUE(fts.field(1)->nullable());
  EXPECT_TRUE(fts.metadata().empty());
  EXPECT_EQ(RtreeNullsSchema()->num_fields(), 1);
}

}  // namespace record_helpers_test
}  // namespace vantri::quarn
