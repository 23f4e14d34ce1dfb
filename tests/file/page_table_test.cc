#include "engine/file/page_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/error.h"
#include "engine/io/object_store.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

class PageTableTest : public ::testing::Test {
 protected:
  PageTableTest() : store_(ObjectStore::Memory()) {}

  // Writes "HEAD" and then `table`; returns the table's start.
  Result<uint64_t> WriteWithPrefix(const PageTable& table, int32_t field_id_offset) {
    ASSIGN_OR_RETURN(ObjectPath path, ObjectPath::Parse("t.bin"));
    ASSIGN_OR_RETURN(std::unique_ptr<ObjectWriter> out, store_->create(path));
    TRY(out->Write("HEAD"));
    ASSIGN_OR_RETURN(uint64_t start, table.Write(*out, field_id_offset));
    TRY(out->Shutdown().status());
    return start;
  }
  Result<std::string> Bytes() {
    ASSIGN_OR_RETURN(ObjectPath path, ObjectPath::Parse("t.bin"));
    ASSIGN_OR_RETURN(ByteBuffer bytes, store_->read_all(path));
    return bytes.ToString();
  }
  Result<PageTable> Load(uint64_t position, int32_t min, int32_t max, int32_t batches) {
    ASSIGN_OR_RETURN(ObjectPath path, ObjectPath::Parse("t.bin"));
    ASSIGN_OR_RETURN(std::unique_ptr<Reader> reader, store_->open(path));
    return PageTable::Load(*reader, position, min, max, batches);
  }

  std::shared_ptr<ObjectStore> store_;
};

uint64_t TableU64At(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

TEST_F(PageTableTest, GapsAreZeroEntriesAndLoadRoundTrips) {
  PageTable table;
  table.Set(0, 0, {100, 10});
  table.Set(0, 1, {200, 5});
  table.Set(2, 0, {300, 10});
  ASSERT_OK_AND_ASSIGN(uint64_t start, WriteWithPrefix(table, 0));
  EXPECT_EQ(start, 4u);
  ASSERT_OK_AND_ASSIGN(std::string bytes, Bytes());
  ASSERT_EQ(bytes.size(), 4u + 96u);
  const uint64_t expected[] = {100, 10, 200, 5, 0, 0, 0, 0, 300, 10, 0, 0};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(TableU64At(bytes, 4 + 8 * i), expected[i]) << i;

  ASSERT_OK_AND_ASSIGN(PageTable loaded, Load(start, 0, 2, 2));
  EXPECT_EQ(loaded.Get(0, 1), (LegacyPageInfo{200, 5}));
  EXPECT_EQ(loaded.Get(1, 0), (LegacyPageInfo{0, 0}));
  EXPECT_EQ(loaded.Get(2, 0), (LegacyPageInfo{300, 10}));
  EXPECT_EQ(loaded.Get(3, 0), std::nullopt);

  // A lower offset prefixes zero entries; no batches gives every field empty.
  ASSERT_OK_AND_ASSIGN(start, WriteWithPrefix(table, -1));
  ASSERT_OK_AND_ASSIGN(bytes, Bytes());
  EXPECT_EQ(bytes.size(), 4u + 128u);
  EXPECT_EQ(TableU64At(bytes, 4 + 32), 100u);
  ASSERT_OK_AND_ASSIGN(loaded, Load(start, 5, 7, 0));
  EXPECT_EQ(loaded.pages().size(), 3u);
  EXPECT_TRUE(loaded.pages().at(6).empty());
}

TEST_F(PageTableTest, Refusals) {
  PageTable empty;
  Result<uint64_t> written = WriteWithPrefix(empty, 0);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.status().ToString().find("empty page table"), std::string::npos);

  PageTable table;
  table.Set(0, 0, {1, 1});
  written = WriteWithPrefix(table, 1);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(
      written.status().ToString().find("field_id_offset 1 is greater than the minimum field_id 0"),
      std::string::npos);

  ASSERT_OK(WriteWithPrefix(table, 0).status());
  Result<PageTable> loaded = Load(4, 5, 2, 1);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.status().ToString().find("max_field_id 2 is less than min_field_id 5"),
            std::string::npos);
  // Damaged metadata: a count or position that does not fit the file.
  EXPECT_TRUE(Load(4, 0, 0, 2).status().Is(ErrorKind::kIO));
  EXPECT_TRUE(Load(1u << 20, 0, 0, 1).status().Is(ErrorKind::kIO));
  EXPECT_TRUE(Load(4, INT32_MIN, INT32_MAX, INT32_MAX).status().Is(ErrorKind::kIO));
  EXPECT_FALSE(Load(4, 0, 0, -1).ok());
}

}  // namespace
}  // namespace vantri::quarn
