#include "engine/table/deletion_file.h"

#include <limits>
#include <mutex>

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/ipc/ipc.h"
#include "lib/base/log.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using ::vantri::testing::Describe;
using ::vantri::testing::WriteFuzzSeed;

DeletionFile Ref(uint64_t read_version, uint64_t id, DeletionFileType type) {
  DeletionFile f;
  f.read_version = read_version;
  f.id = id;
  f.file_type = type;
  return f;
}

TEST(DeletionFilePath, NamesAndExtensions) {
  const ObjectPath base = ObjectPath::FromLoose("tables/t.quarn");
  EXPECT_EQ(DeletionFilePath(base, 7, Ref(12, 5, DeletionFileType::kArrowArray)).str(),
            "tables/t.quarn/_deletions/7-12-5.arrow");
  EXPECT_EQ(DeletionFilePath(
                base, 0, Ref(3, std::numeric_limits<uint64_t>::max(), DeletionFileType::kBitmap))
                .str(),
            "tables/t.quarn/_deletions/0-3-18446744073709551615.bin");
  EXPECT_EQ(DeletionFilePath(ObjectPath(), 1, Ref(2, 3, DeletionFileType::kBitmap)).str(),
            "_deletions/1-2-3.bin");
  EXPECT_EQ(DeletionVectorCacheKeyText(7, Ref(12, 99, DeletionFileType::kArrowArray)),
            "deletion/7/12/99/arrow");
  EXPECT_EQ(DeletionVectorCacheKeyText(7, Ref(12, 99, DeletionFileType::kBitmap)),
            "deletion/7/12/99/bin");
}

class DeletionFileTest : public ::testing::Test {
 protected:
  std::string Stored(uint64_t fragment, const DeletionFile& f) {
    auto bytes = store_->read_all(DeletionFilePath(base_, fragment, f));
    EXPECT_OK(bytes.status());
    return bytes.ok() ? bytes->ToString() : std::string();
  }
  // Stores `bytes` as fragment 1's deletion file of `type` and reads it back.
  Result<DeletionVector> ReadBytes(std::string_view bytes, DeletionFileType type) {
    const DeletionFile f = Ref(4, 9, type);
    TRY(store_->put(DeletionFilePath(base_, 1, f), bytes));
    return ReadDeletionFile(1, f, *store_, base_);
  }

  std::shared_ptr<ObjectStore> store_ = ObjectStore::Memory();
  ObjectPath base_ = ObjectPath::FromLoose("t.quarn");
};

TEST_F(DeletionFileTest, BitmapFileBytes) {
  ASSERT_OK_AND_ASSIGN(
      auto ref,
      WriteDeletionFile(base_, 0, 3, DeletionVector::FromBitmap(Bitmap::Of({5})), *store_));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->file_type, DeletionFileType::kBitmap);
  EXPECT_EQ(ref->num_deleted_rows, 1u);
  EXPECT_EQ(ref->read_version, 3u);
  EXPECT_FALSE(ref->base_id.has_value());
  const std::string want("\x3A\x30\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x05\x00",
                         18);
  EXPECT_EQ(Stored(0, *ref), want);

  ASSERT_OK_AND_ASSIGN(
      auto big, WriteDeletionFile(base_, 0, 3,
                                  DeletionVector::FromBitmap(Bitmap::FromRange(0, 4097)), *store_));
  const std::string bytes = Stored(0, *big);
  ASSERT_EQ(bytes.size(), 8u + 8u + 8192u);
  EXPECT_EQ(bytes.substr(10, 2), std::string("\x00\x10", 2));  // count - 1 = 4096
  WriteFuzzSeed("ipc_file_fuzz", "deletion-bitmap", bytes.substr(0, 64));
}

// Each form round-trips through its own file type; sets come back as sets
// whatever their order in the file.
TEST_F(DeletionFileTest, RoundTrips) {
  const std::vector<std::vector<uint32_t>> cases = {
      {}, {5}, {9, 1, 7, 1u << 20, 3}, {0, 4294967295u}};
  for (const auto& offsets : cases) {
    SCOPED_TRACE(offsets.size());
    std::unordered_set<uint32_t> set(offsets.begin(), offsets.end());
    ASSERT_OK_AND_ASSIGN(auto set_ref,
                         WriteDeletionFile(base_, 2, 8, DeletionVector::FromSet(set), *store_));
    ASSERT_TRUE(set_ref.has_value());
    EXPECT_EQ(set_ref->file_type, DeletionFileType::kArrowArray);
    EXPECT_EQ(set_ref->num_deleted_rows, set.size());
    ASSERT_OK_AND_ASSIGN(DeletionVector got, ReadDeletionFile(2, *set_ref, *store_, base_));
    ASSERT_EQ(got.kind(), DeletionVector::Kind::kSet);
    EXPECT_EQ(*got.set(), set);
    const std::string file = Stored(2, *set_ref);
    EXPECT_EQ(file.substr(0, 64), std::string("ARROW1") + std::string(58, '\0'));
    WriteFuzzSeed("ipc_file_fuzz", StrCat("deletion-set-", offsets.size()), file);
    WriteFuzzSeed("deletion_file_fuzz", StrCat("set-", offsets.size()),
                  std::string(1, '\0') + file);

    const Bitmap bitmap = Bitmap::FromValues(offsets);
    ASSERT_OK_AND_ASSIGN(
        auto bitmap_ref,
        WriteDeletionFile(base_, 2, 8, DeletionVector::FromBitmap(bitmap), *store_));
    ASSERT_TRUE(bitmap_ref.has_value());
    EXPECT_EQ(bitmap_ref->file_type, DeletionFileType::kBitmap);
    EXPECT_EQ(bitmap_ref->num_deleted_rows, bitmap.Cardinality());
    ASSERT_OK_AND_ASSIGN(DeletionVector back, ReadDeletionFile(2, *bitmap_ref, *store_, base_));
    ASSERT_EQ(back.kind(), DeletionVector::Kind::kBitmap);
    EXPECT_TRUE(*back.bitmap() == bitmap);
    WriteFuzzSeed("deletion_file_fuzz", StrCat("bitmap-", offsets.size()),
                  "\x01" + Stored(2, *bitmap_ref));
    EXPECT_NE(set_ref->id, bitmap_ref->id);
  }
  // Duplicates in a file collapse into one member.
  auto schema = DeletionFileSchema();
  arrow::NumericBuilder<uint32_t> b(arrow::UInt32());
  for (uint32_t v : {4u, 4u, 2u}) b.Append(v);
  ASSERT_OK_AND_ASSIGN(auto column, b.Finish());
  ASSERT_OK_AND_ASSIGN(auto batch, arrow::RecordBatch::Make(schema, {column}));
  ASSERT_OK_AND_ASSIGN(std::string file, arrow::ipc::WriteIpcFile(schema, {batch}));
  ASSERT_OK_AND_ASSIGN(DeletionVector dup, ReadBytes(file, DeletionFileType::kArrowArray));
  EXPECT_EQ(*dup.set(), (std::unordered_set<uint32_t>{2, 4}));
}

TEST_F(DeletionFileTest, NoDeletionsWritesNothingAndEmitsNoEvent) {
  std::vector<std::string> events;
  std::mutex mu;
  LogSink previous = SetLogSink([&](const LogRecord& r) {
    if (r.target != "quarn::file_audit") return;
    std::lock_guard<std::mutex> lock(mu);
    std::string text;
    for (const LogField& f : r.fields) text += f.key + "=" + f.value + ";";
    events.push_back(text);
  });
  SetLogLevel(LogLevel::kInfo);
  ASSERT_OK_AND_ASSIGN(auto none, WriteDeletionFile(base_, 1, 1, DeletionVector(), *store_));
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(events.empty());
  ASSERT_OK_AND_ASSIGN(auto ref,
                       WriteDeletionFile(base_, 7, 12, DeletionVector::FromSet({1}), *store_));
  SetLogLevel(LogLevel::kOff);
  SetLogSink(previous);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            StrCat("mode=create;type=deletion;path=t.quarn/_deletions/7-12-", ref->id, ".arrow;"));
}

// The reader's error table.
TEST_F(DeletionFileTest, ReaderErrors) {
  const std::string path = "t.quarn/_deletions/1-4-9.arrow";
  auto schema = DeletionFileSchema();
  arrow::NumericBuilder<uint32_t> values(arrow::UInt32());
  values.Append(3);
  values.AppendNull();
  ASSERT_OK_AND_ASSIGN(auto with_null, values.Finish());
  auto good_column = with_null->Slice(0, 1);
  ASSERT_OK_AND_ASSIGN(auto good, arrow::RecordBatch::Make(schema, {good_column}));

  auto expect_corrupt = [&](const std::string& bytes, const std::string& message) {
    Result<DeletionVector> r = ReadBytes(bytes, DeletionFileType::kArrowArray);
    ASSERT_FALSE(r.ok());
    const Error* e = AsQuarnError(r.status());
    ASSERT_NE(e, nullptr) << Describe(r.status());
    EXPECT_EQ(e->kind(), ErrorKind::kCorruptFile) << Describe(r.status());
    EXPECT_EQ(e->text(), path);
    if (!message.empty()) {
      EXPECT_EQ(e->source().error().Display(), message);
      EXPECT_EQ(
          e->Display().rfind(StrCat("Encountered corrupt file ", path, ": ", message, ", "), 0), 0u)
          << e->Display();
    }
  };

  ASSERT_OK_AND_ASSIGN(std::string two, arrow::ipc::WriteIpcFile(schema, {good, good}));
  expect_corrupt(two, "Expected exactly one batch in deletion file, got 2");
  ASSERT_OK_AND_ASSIGN(std::string zero, arrow::ipc::WriteIpcFile(schema, {}));
  expect_corrupt(zero, "Expected exactly one batch in deletion file, got 0");

  auto nullable = arrow::MakeSchema({arrow::MakeField("row_id", arrow::UInt32(), true)});
  ASSERT_OK_AND_ASSIGN(auto nb, arrow::RecordBatch::Make(nullable, {good_column}));
  ASSERT_OK_AND_ASSIGN(std::string nullable_file, arrow::ipc::WriteIpcFile(nullable, {nb}));
  expect_corrupt(nullable_file, StrCat("Expected schema ", schema->ToString(),
                                       " in deletion file, got ", nullable->ToString()));
  auto with_metadata = schema->WithMetadata({{"k", "v"}});
  ASSERT_OK_AND_ASSIGN(
      std::string metadata_file,
      arrow::ipc::WriteIpcFile(with_metadata, {good->WithSchemaMetadata({{"k", "v"}})}));
  expect_corrupt(metadata_file, StrCat("Expected schema ", schema->ToString(),
                                       " in deletion file, got ", with_metadata->ToString()));

  // A null in the non-nullable column fails while the batch is decoded.
  auto null_batch = arrow::RecordBatch::MakeUnchecked(schema, {with_null}, 2);
  ASSERT_OK_AND_ASSIGN(std::string null_file, arrow::ipc::WriteIpcFile(schema, {null_batch}));
  expect_corrupt(null_file, "");
  {
    const Status st = ReadBytes(null_file, DeletionFileType::kArrowArray).status();
    const Error* e = AsQuarnError(st);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->source().InDomain<arrow::ArrowCode>()) << e->source().ToString();
  }

  // Not an IPC file at all: the columnar layer's error, as Arrow.
  ASSERT_OK_AND_ASSIGN(std::string valid, arrow::ipc::WriteIpcFile(schema, {good}));
  std::string bad_magic = valid;
  bad_magic[bad_magic.size() - 1] = 'X';
  for (const std::string& bytes : {bad_magic, std::string("\x3A\x30\x00\x00\x00\x00\x00\x00", 8)}) {
    const Status st = ReadBytes(bytes, DeletionFileType::kArrowArray).status();
    const Error* e = AsQuarnError(st);
    ASSERT_NE(e, nullptr) << Describe(st);
    EXPECT_EQ(e->kind(), ErrorKind::kArrow);
  }
  // An IPC file read as a bitmap.
  Result<DeletionVector> cookie = ReadBytes(valid, DeletionFileType::kBitmap);
  ASSERT_FALSE(cookie.ok());
  ASSERT_NE(AsQuarnError(cookie.status()), nullptr) << Describe(cookie.status());
  EXPECT_EQ(AsQuarnError(cookie.status())->kind(), ErrorKind::kCorruptFile);
  EXPECT_EQ(AsQuarnError(cookie.status())->source().error().Display(), "unknown cookie value");
  // A missing object: the store's own error.
  Result<DeletionVector> missing =
      ReadDeletionFile(1, Ref(1, 1, DeletionFileType::kArrowArray), *store_, base_);
  ASSERT_FALSE(missing.ok());
  const Error* me = AsQuarnError(missing.status());
  EXPECT_TRUE(me == nullptr || me->kind() != ErrorKind::kCorruptFile) << Describe(missing.status());
}

TEST_F(DeletionFileTest, CachedReadServesRepeatsFromTheCache) {
  QuarnCache cache = QuarnCache::WithCapacity(1 << 20);
  ASSERT_OK_AND_ASSIGN(auto ref,
                       WriteDeletionFile(base_, 3, 7, DeletionVector::FromSet({1, 2}), *store_));
  DeletionFile other_type = *ref;
  other_type.file_type = DeletionFileType::kBitmap;
  // A failed read caches nothing; the next call reads again.
  EXPECT_FALSE(ReadCachedDeletionVector(cache, *store_, base_, 3, other_type).ok());
  ASSERT_OK_AND_ASSIGN(auto first, ReadCachedDeletionVector(cache, *store_, base_, 3, *ref));
  ASSERT_OK(store_->delete_object(DeletionFilePath(base_, 3, *ref)));
  ASSERT_OK_AND_ASSIGN(auto second, ReadCachedDeletionVector(cache, *store_, base_, 3, *ref));
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(second->Count(), 2u);
  // Records differing only in the row count share the entry.
  DeletionFile recount = *ref;
  recount.num_deleted_rows = 99;
  ASSERT_OK_AND_ASSIGN(auto third, ReadCachedDeletionVector(cache, *store_, base_, 3, recount));
  EXPECT_EQ(third.get(), first.get());
  EXPECT_FALSE(ReadCachedDeletionVector(cache, *store_, base_, 3, other_type).ok());
}

}  // namespace
}  // namespace vantri::quarn
