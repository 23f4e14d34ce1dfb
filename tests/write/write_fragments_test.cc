#include "engine/dataset/write_fragments.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/file/reader.h"
#include "engine/io/object_store.h"
#include "engine/io/scheduler.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/record_batch.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

// Column "a" (int32, not null) holding start, start + 1, ...
arrow::RecordBatchPtr Rows(int64_t rows, int32_t start) {
  arrow::NumericBuilder<int32_t> b(arrow::Int32());
  for (int64_t r = 0; r < rows; ++r) b.Append(static_cast<int32_t>(start + r));
  arrow::FieldVector fields{arrow::MakeField("a", arrow::Int32(), /*nullable=*/false)};
  return arrow::RecordBatch::MakeUnchecked(std::make_shared<arrow::Schema>(fields),
                                           {b.Finish().value()}, rows);
}

class VectorStream final : public Stream<arrow::RecordBatchPtr> {
 public:
  explicit VectorStream(std::vector<Result<arrow::RecordBatchPtr>> items)
      : items_(std::move(items)) {}
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (next_ == items_.size()) return std::nullopt;
    return items_[next_++];
  }

 private:
  std::vector<Result<arrow::RecordBatchPtr>> items_;
  size_t next_ = 0;
};

// Batches of the given sizes with consecutive values from 0.
VectorStream StreamOf(const std::vector<int64_t>& sizes) {
  std::vector<Result<arrow::RecordBatchPtr>> items;
  int32_t start = 0;
  for (int64_t n : sizes) {
    items.emplace_back(Rows(n, start));
    start += static_cast<int32_t>(n);
  }
  return VectorStream(std::move(items));
}

Schema TestSchema() { return Schema::TryFromArrow(*Rows(1, 0)->schema()).value(); }

// Reads every value of column "a" of one data file.
std::vector<int32_t> ReadFile(const std::shared_ptr<ObjectStore>& store, const ObjectPath& path) {
  std::vector<int32_t> out;
  auto scheduler = ScanScheduler::New(store, 64ull << 20).value();
  CachedFileSize size{0};
  FileScheduler file = ScanScheduler::OpenFile(scheduler, path, &size).value();
  auto reader = FileReader::TryOpen(std::move(file), std::nullopt, nullptr, {}).value();
  auto stream = reader->ReadRowRange(RowRange{0, reader->num_rows()}, 1024).value();
  while (std::optional<Result<PendingBatch>> next = stream->Next()) {
    EXPECT_OK(next->status());
    if (!next->ok()) break;
    arrow::RecordBatchPtr batch = (*next)->decode().value();
    arrow::PrimitiveView<int32_t> view(*batch->column(0));
    for (int64_t i = 0; i < view.length(); ++i) out.push_back(view.Value(i));
  }
  return out;
}

struct CutCase {
  std::string name;
  std::vector<int64_t> batches;
  uint64_t max_rows_per_file;
  uint64_t max_bytes_per_file;
  std::vector<uint64_t> expected_file_rows;
};

TEST(WriteFragmentsTest, CutsFilesByRowAndByteLimits) {
  const uint64_t kNoByteLimit = WriteParams::kDefaultMaxBytesPerFile;
  const std::vector<CutCase> cases = {
      {"pieces end at multiples", {60, 60, 60}, 100, kNoByteLimit, {100, 80}},
      {"one batch cut three ways", {250}, 100, kNoByteLimit, {100, 100, 50}},
      {"exact multiple", {50, 50}, 100, kNoByteLimit, {100}},
      {"empty batches dropped", {0, 30, 0}, 100, kNoByteLimit, {30}},
      {"empty stream", {}, 100, kNoByteLimit, {}},
      {"byte limit 0: one file per piece", {10, 20, 5}, 100, 0, {10, 20, 5}},
      // After a size close the multiples still count from the stream start.
      {"size close then row multiples", {10, 95, 20}, 100, 0, {10, 90, 5, 20}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = ObjectStore::Memory();
    const ObjectPath base = ObjectPath::Parse("tables/t").value();
    WriteParams params;
    params.max_rows_per_file = c.max_rows_per_file;
    params.max_bytes_per_file = c.max_bytes_per_file;
    VectorStream data = StreamOf(c.batches);
    ASSERT_OK_AND_ASSIGN(WrittenFragments written,
                         WriteFragments(store, base, TestSchema(), data, params));
    ASSERT_EQ(written.fragments.size(), c.expected_file_rows.size());
    std::vector<int32_t> all;
    for (size_t i = 0; i < written.fragments.size(); ++i) {
      const Fragment& f = written.fragments[i];
      EXPECT_EQ(f.id, 0u);
      ASSERT_EQ(f.files.size(), 1u);
      EXPECT_EQ(f.physical_rows, c.expected_file_rows[i]);
      const DataFile& file = f.files[0];
      EXPECT_EQ(file.path.size(), 56u) << file.path;
      EXPECT_EQ(file.path.substr(50), ".quarn");
      EXPECT_EQ(file.fields, std::vector<int32_t>{0});
      EXPECT_EQ(file.column_indices, std::vector<int32_t>{0});
      EXPECT_EQ(file.file_major_version, 2u);
      EXPECT_EQ(file.file_minor_version, 0u);
      const ObjectPath path = base.Child("data").Child(file.path);
      ASSERT_OK_AND_ASSIGN(uint64_t stored, store->size(path));
      EXPECT_EQ(file.file_size_bytes, stored);
      std::vector<int32_t> values = ReadFile(store, path);
      EXPECT_EQ(values.size(), c.expected_file_rows[i]);
      all.insert(all.end(), values.begin(), values.end());
    }
    // Reading the files in fragment order gives back the stream.
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int32_t>(i));
  }
}

TEST(WriteFragmentsTest, VersionNumbersFollowRequestedVersion) {
  const struct {
    QuarnFileVersion version;
    uint32_t major, minor;
  } cases[] = {{QuarnFileVersion::kV2_0, 2, 0}, {QuarnFileVersion::kStable, 2, 0}};
  for (const auto& c : cases) {
    auto store = ObjectStore::Memory();
    WriteParams params;
    params.data_storage_version = c.version;
    VectorStream data = StreamOf({3, 5});
    ASSERT_OK_AND_ASSIGN(
        WrittenFragments written,
        WriteFragments(store, ObjectPath::Parse("t").value(), TestSchema(), data, params));
    ASSERT_EQ(written.fragments.size(), 1u);
    EXPECT_EQ(written.fragments[0].physical_rows, 8u);
    EXPECT_EQ(written.fragments[0].files[0].file_major_version, c.major);
    EXPECT_EQ(written.fragments[0].files[0].file_minor_version, c.minor);
  }
}

// Records calls; fails the named call once `fail_after` calls have passed.
class ScriptedProgress final : public FragmentWriteProgress {
 public:
  std::string DebugText() const override { return "ScriptedProgress"; }
  Status Begin(const Fragment&) override {
    ++begins;
    if (fail_begin_at == begins) return Error::InvalidInputMessage("begin refused");
    return Status::OK();
  }
  Status Complete(const Fragment& fragment) override {
    ++completes;
    // Called before the fragment receives its data file.
    EXPECT_TRUE(fragment.files.empty());
    if (fail_complete_at == completes) return Error::InvalidInputMessage("complete refused");
    return Status::OK();
  }
  int begins = 0, completes = 0;
  int fail_begin_at = -1, fail_complete_at = -1;
};

TEST(WriteFragmentsTest, ObserverCallsAndFailures) {
  const ObjectPath base = ObjectPath::Parse("t").value();
  {
    auto progress = std::make_shared<ScriptedProgress>();
    WriteParams params;
    params.max_rows_per_file = 100;
    params.progress = progress;
    VectorStream data = StreamOf({250});
    ASSERT_OK(WriteFragments(ObjectStore::Memory(), base, TestSchema(), data, params).status());
    EXPECT_EQ(progress->begins, 3);
    EXPECT_EQ(progress->completes, 2);  // not for the last file
  }
  {
    auto progress = std::make_shared<ScriptedProgress>();
    progress->fail_begin_at = 2;
    WriteParams params;
    params.max_rows_per_file = 100;
    params.progress = progress;
    VectorStream data = StreamOf({250});
    Status st = WriteFragments(ObjectStore::Memory(), base, TestSchema(), data, params).status();
    EXPECT_TRUE(st.Is(ErrorKind::kInvalidInput)) << st.ToString();
  }
  {
    auto progress = std::make_shared<ScriptedProgress>();
    progress->fail_complete_at = 1;
    WriteParams params;
    params.max_rows_per_file = 100;
    params.progress = progress;
    VectorStream data = StreamOf({250});
    Status st = WriteFragments(ObjectStore::Memory(), base, TestSchema(), data, params).status();
    EXPECT_TRUE(st.Is(ErrorKind::kInvalidInput)) << st.ToString();
    EXPECT_EQ(progress->begins, 1);
  }
}

TEST(WriteFragmentsTest, ErrorsEndTheWrite) {
  const ObjectPath base = ObjectPath::Parse("t").value();
  {
    std::vector<Result<arrow::RecordBatchPtr>> items;
    items.emplace_back(Rows(5, 0));
    items.emplace_back(Error::IOMessage("stream broke"));
    VectorStream data(std::move(items));
    Status st = WriteFragments(ObjectStore::Memory(), base, TestSchema(), data, {}).status();
    EXPECT_TRUE(st.Is(ErrorKind::kIO)) << st.ToString();
  }
  for (uint64_t WriteParams::*limit :
       {&WriteParams::max_rows_per_file, &WriteParams::max_rows_per_group}) {
    WriteParams params;
    params.*limit = 0;
    VectorStream data = StreamOf({5});
    Status st = WriteFragments(ObjectStore::Memory(), base, TestSchema(), data, params).status();
    EXPECT_TRUE(st.Is(ErrorKind::kInvalidInput)) << st.ToString();
  }
  {
    WriteParams params;
    params.data_storage_version = QuarnFileVersion::kLegacy;
    VectorStream data = StreamOf({5});
    Status st = WriteFragments(ObjectStore::Memory(), base, TestSchema(), data, params).status();
    EXPECT_TRUE(st.Is(ErrorKind::kNotSupported)) << st.ToString();
  }
}

TEST(WriteFragmentsTest, DataFileKeyShape) {
  ASSERT_OK_AND_ASSIGN(std::string key, NewDataFileKey());
  ASSERT_EQ(key.size(), 50u);
  EXPECT_EQ(key.substr(0, 24).find_first_not_of("01"), std::string::npos);
  EXPECT_EQ(key.substr(24).find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(std::string other, NewDataFileKey());
  EXPECT_NE(key, other);
}

}  // namespace
}  // namespace vantri::quarn
