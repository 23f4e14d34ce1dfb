#include "engine/index/scalar/generic_open.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/core/error.h"
#include "engine/index/scalar/dataset_indices.h"
#include "engine/index/scalar/mem_wal.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn::generic_open_test {

IndexMetadata ColumnRecord(std::string name, uint8_t uuid_byte, std::string type_url) {
  IndexMetadata r;
  r.uuid.fill(uuid_byte);
  r.name = std::move(name);
  r.fields = {0};
  r.fragment_bitmap = Bitmap::FromValues({0});
  r.index_details = std::make_shared<const pb::Any>(pb::Any{std::move(type_url), ""});
  return r;
}

IndexMetadata MemWalRecord(uint8_t uuid_byte, uint64_t generation) {
  MemWalIndexDetails details;
  MergedGeneration merged;
  merged.region_id.fill(7);
  merged.generation = generation;
  details.merged_generations = {merged};
  IndexMetadata r;
  r.uuid.fill(uuid_byte);
  r.name = std::string(kMemWalIndexRecordName);
  r.index_details = std::make_shared<const pb::Any>(
      pb::Any{std::string(kMemWalIndexDetailsUrl), EncodeMemWalIndexDetails(details)});
  return r;
}

class GenericOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(Dataset written,
                         write_testing::WriteIdTable(dir_.Join("t.quarn"), 10, 10));
    dataset_.emplace(std::move(written));
  }
  Dataset& ds() { return *dataset_; }

  ::vantri::testing::TempDir dir_;
  std::optional<Dataset> dataset_;
};

TEST_F(GenericOpenTest, FamiliesAndUnknownIndexes) {
  const IndexMetadata vector = ColumnRecord("vec", 0xab, "/quarn.table.VectorIndexDetails");
  const IndexMetadata scalar = ColumnRecord("sc", 2, "/quarn.table.UnservedIndexDetails");
  ASSERT_OK(CommitIndexChange(ds(), {vector, scalar}, {}));
  const std::string vector_uuid = UuidToString(vector.uuid);
  ASSERT_OK_AND_ASSIGN(ObjectPath dir, ds().IndicesDir(vector));
  ASSERT_OK(
      ds().object_store()->put(dir.Child(vector_uuid).Child(kVectorIndexFileName), "x").status());

  CountingMetricsRecorder metrics;
  Result<std::shared_ptr<const ScalarIndex>> opened =
      OpenGenericIndex(ds(), "id", vector_uuid, metrics);
  EXPECT_EQ(testing::KindOf(opened.status()), ErrorKind::kNotSupported);

  opened = OpenGenericIndex(ds(), "id", UuidToString(scalar.uuid), metrics);
  EXPECT_EQ(testing::ErrorText(opened.status()), "No scalar index plugin found for name unserved");

  std::string upper = vector_uuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& uuid : {std::string("nope"), upper}) {
    opened = OpenGenericIndex(ds(), "id", uuid, metrics);
    EXPECT_EQ(testing::KindOf(opened.status()), ErrorKind::kIndex);
    EXPECT_EQ(testing::ErrorText(opened.status()),
              StrCat("Index with id ", uuid, " does not exist"));
  }
  EXPECT_EQ(metrics.indices_loaded.load(), 0u);
}

TEST_F(GenericOpenTest, MemWalIndexIsLoadedOnceAndCached) {
  CountingMetricsRecorder metrics;
  ASSERT_OK_AND_ASSIGN(auto none, OpenMemWalIndex(ds(), metrics));
  EXPECT_EQ(none, nullptr);

  ASSERT_OK(CommitIndexChange(ds(), {MemWalRecord(5, 42)}, {}));
  ASSERT_OK_AND_ASSIGN(auto first, OpenMemWalIndex(ds(), metrics));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->details.merged_generations.size(), 1u);
  EXPECT_EQ(first->details.merged_generations[0].generation, 42u);
  ASSERT_OK_AND_ASSIGN(auto second, OpenMemWalIndex(ds(), metrics));
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(metrics.indices_loaded.load(), 1u);
}

}  // namespace vantri::quarn::generic_open_test
