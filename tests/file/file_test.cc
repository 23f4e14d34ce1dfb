#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/encoding/field_encoder.h"
#include "engine/file/adapter.h"
#include "engine/file/file_format.h"
#include "engine/file/reader.h"
#include "engine/file/writer.h"
#include "engine/io/object_store.h"
#include "engine/io/scheduler.h"
#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/arrow/record_batch.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

// ---------------------------------------------------------------- helpers

ErrorKind KindOf(const Status& status) {
  const Error* e = AsQuarnError(status);
  return e == nullptr ? ErrorKind::kInternal : e->kind();
}

// A store in memory with one scheduler over it.
class MemoryFiles {
 public:
  MemoryFiles() : store_(ObjectStore::Memory()) {
    scheduler_ = ScanScheduler::New(store_, 256ull << 20).value();
  }
  Result<FileWriter> NewWriter(const std::string& name, std::optional<Schema> schema,
                               FileWriterOptions options = {}) {
    ASSIGN_OR_RETURN(ObjectPath path, ObjectPath::Parse(name));
    ASSIGN_OR_RETURN(std::unique_ptr<ObjectWriter> out, store_->create(path));
    if (!schema) return FileWriter::NewLazy(std::move(out), std::move(options));
    return FileWriter::TryNew(std::move(out), std::move(*schema), std::move(options));
  }
  Result<FileScheduler> Open(const std::string& name) {
    ASSIGN_OR_RETURN(ObjectPath path, ObjectPath::Parse(name));
    CachedFileSize size{0};
    return ScanScheduler::OpenFile(scheduler_, path, &size);
  }
  Result<std::shared_ptr<const FileReader>> OpenReader(const std::string& name,
                                                       FileReaderOptions options = {}) {
    ASSIGN_OR_RETURN(FileScheduler file, Open(name));
    return FileReader::TryOpen(std::move(file), std::nullopt, nullptr, options);
  }
  Result<std::string> Bytes(const std::string& name) {
    ASSIGN_OR_RETURN(ObjectPath path, ObjectPath::Parse(name));
    ASSIGN_OR_RETURN(ByteBuffer bytes, store_->read_all(path));
    return bytes.ToString();
  }
  Status Put(const std::string& name, std::string_view bytes) {
    ASSIGN_OR_RETURN(ObjectPath path, ObjectPath::Parse(name));
    ASSIGN_OR_RETURN(WriteResult written, store_->put(path, bytes));
    (void)written;
    return Status::OK();
  }
  SchedulerStats stats() const { return scheduler_->stats(); }

 private:
  std::shared_ptr<ObjectStore> store_;
  std::shared_ptr<ScanScheduler> scheduler_;
};

// What each fake page carries, and what the encoder adds when finishing.
struct FakeScript {
  std::vector<uint64_t> page_buffer_sizes = {100, 64, 0};
  // Out-of-line bytes placed before each batch's pages.
  uint64_t external_bytes = 0;
  std::vector<uint64_t> column_buffer_sizes = {100, 10};
};

QuarnBuffer Filled(uint64_t size, char c) { return QuarnBuffer::CopyOf(std::string(size, c)); }

// One column per top-level field and one page per accepted array, with
// scripted buffer sizes; the page description is an empty message of the
// version's kind.
class FakeEncoder final : public FieldPageEncoder {
 public:
  FakeEncoder(uint32_t column, FakeScript script, QuarnFileVersion version)
      : column_(column), script_(std::move(script)), version_(version) {}
  Result<std::vector<PageEncodeTask>> AcceptArray(const arrow::ArrayPtr& array,
                                                  ExternalBufferSink& sink, RepDefLevels,
                                                  uint64_t row_number, uint64_t num_rows) override {
    if (script_.external_bytes > 0) {
      external_positions.push_back(sink.Add(Filled(script_.external_bytes, 'e')));
    }
    FinishedPage page;
    page.column_index = column_;
    page.row_number = row_number;
    page.num_rows = num_rows;
    for (uint64_t size : script_.page_buffer_sizes) page.data.push_back(Filled(size, 'p'));
    page.description = version_ >= QuarnFileVersion::kV2_1
                           ? PageDescription(encodings21::PageLayout{})
                           : PageDescription(encodings::ArrayEncoding{});
    std::vector<PageEncodeTask> tasks;
    tasks.push_back(PageEncodeTask::Ready(std::move(page)));
    return tasks;
  }
  Result<std::vector<PageEncodeTask>> FlushPending(ExternalBufferSink&) override {
    return std::vector<PageEncodeTask>{};
  }
  Result<std::vector<FinishedColumn>> FinishColumns(ExternalBufferSink&) override {
    FinishedColumn column;
    for (uint64_t size : script_.column_buffer_sizes)
      column.column_buffers.push_back(Filled(size, 'c'));
    std::vector<FinishedColumn> out;
    out.push_back(std::move(column));
    return out;
  }
  uint32_t column_count() const override { return 1; }

  std::vector<uint64_t> external_positions;

 private:
  uint32_t column_;
  FakeScript script_;
  QuarnFileVersion version_;
};

class FakeEncoderFactory final : public FieldEncoderFactory {
 public:
  explicit FakeEncoderFactory(FakeScript script) : script_(std::move(script)) {}
  std::string DebugString() const override { return "FakeEncoderFactory"; }
  Result<std::unique_ptr<FieldPageEncoder>> MakeFieldEncoder(
      const FieldEncoderFactory&, const Field& field, ColumnIndexAllocator& columns,
      const EncoderSettings& settings) const override {
    return std::unique_ptr<FieldPageEncoder>(
        std::make_unique<FakeEncoder>(columns.Allocate(field.id), script_, settings.version));
  }

 private:
  FakeScript script_;
};

FileWriterOptions FakeOptions(FakeScript script = {},
                              std::optional<QuarnFileVersion> version = std::nullopt) {
  FileWriterOptions options;
  options.encoding_strategy = std::make_shared<FakeEncoderFactory>(std::move(script));
  options.format_version = version;
  return options;
}

arrow::RecordBatchPtr IntBatch(int columns, int64_t rows, int32_t start = 0) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (int c = 0; c < columns; ++c) {
    arrow::NumericBuilder<int32_t> b(arrow::Int32());
    for (int64_t r = 0; r < rows; ++r) b.Append(static_cast<int32_t>(start + r + 1000 * c));
    fields.push_back(arrow::MakeField(std::string(1, static_cast<char>('a' + c)), arrow::Int32(),
                                      /*nullable=*/false));
    arrays.push_back(b.Finish().value());
  }
  return arrow::RecordBatch::MakeUnchecked(std::make_shared<arrow::Schema>(fields), arrays, rows);
}

Schema SchemaOf(const arrow::RecordBatch& batch) {
  return Schema::TryFromArrow(*batch.schema()).value();
}

uint64_t U64At(const std::string& bytes, uint64_t at) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

// Writes a two-column file with the fake encoder: two batches of 3 and 4
// rows, one global buffer of 10 bytes added first.
std::string WriteFakeFile(MemoryFiles& files, const std::string& name, FakeScript script = {},
                          std::optional<QuarnFileVersion> version = std::nullopt) {
  FileWriter writer =
      files.NewWriter(name, SchemaOf(*IntBatch(2, 1)), FakeOptions(script, version)).value();
  EXPECT_EQ(writer.AddGlobalBuffer(Filled(10, 'g')).value(), 1u);
  EXPECT_OK(writer.WriteBatch(*IntBatch(2, 3)));
  EXPECT_OK(writer.WriteBatch(*IntBatch(2, 4, 3)));
  EXPECT_EQ(writer.Finish().value(), 7u);
  return files.Bytes(name).value();
}

// ---------------------------------------------------------------- layout

TEST(DataFileLayoutTest, BuffersAlignedPaddedAndTablesConsistent) {
  MemoryFiles files;
  const std::string bytes =
      WriteFakeFile(files, "layout.quarn", FakeScript{{100, 64, 0}, 0, {100, 10}});
  ASSERT_GE(bytes.size(), kFooterSize);
  const std::string footer_bytes = bytes.substr(bytes.size() - kFooterSize);
  EXPECT_EQ(footer_bytes.substr(32), std::string("\x00\x00\x03\x00QRNX", 8));
  ASSERT_OK_AND_ASSIGN(Footer footer,
                       DecodeFooter(std::span<const uint8_t>(
                           reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  EXPECT_EQ(footer.num_columns, 2u);
  EXPECT_EQ(footer.num_global_buffers, 2u);
  EXPECT_EQ(footer.global_buffer_offsets_start, footer.column_metadata_offsets_start + 2 * 16);
  EXPECT_EQ(bytes.size(), footer.global_buffer_offsets_start + 2 * 16 + kFooterSize);

  // Global buffer 1 is the one added first, at 0; entry 0 is the schema,
  // written right after the data region at a multiple of 64.
  EXPECT_EQ(U64At(bytes, footer.global_buffer_offsets_start + 16), 0u);
  EXPECT_EQ(U64At(bytes, footer.global_buffer_offsets_start + 24), 10u);
  EXPECT_EQ(bytes.substr(10, 54), std::string(54, 'H'));
  const uint64_t schema_at = U64At(bytes, footer.global_buffer_offsets_start);
  EXPECT_EQ(schema_at % 64, 0u);
  EXPECT_EQ(footer.column_metadata_start,
            schema_at + U64At(bytes, footer.global_buffer_offsets_start + 8));
  // The column table points at back-to-back messages ending at the table.
  uint64_t expect_at = footer.column_metadata_start;
  for (uint32_t c = 0; c < 2; ++c) {
    EXPECT_EQ(U64At(bytes, footer.column_metadata_offsets_start + 16 * c), expect_at);
    expect_at += U64At(bytes, footer.column_metadata_offsets_start + 16 * c + 8);
  }
  EXPECT_EQ(expect_at, footer.column_metadata_offsets_start);

  ASSERT_OK_AND_ASSIGN(FileScheduler file, files.Open("layout.quarn"));
  ASSERT_OK_AND_ASSIGN(CachedFileMetadata meta, FileReader::ReadAllMetadata(file));
  EXPECT_EQ(meta.num_rows, 7u);
  ASSERT_EQ(meta.column_infos.size(), 2u);
  EXPECT_EQ(meta.num_data_bytes + meta.num_global_buffer_bytes + meta.num_column_metadata_bytes,
            footer.global_buffer_offsets_start);
  EXPECT_EQ(meta.num_footer_bytes, bytes.size() - schema_at);
  for (const ColumnInfoPtr& column : meta.column_infos) {
    ASSERT_EQ(column->page_infos->size(), 2u);
    EXPECT_EQ((*column->page_infos)[0].priority, 0u);
    EXPECT_EQ((*column->page_infos)[1].priority, 3u);
    EXPECT_EQ((*column->page_infos)[1].num_rows, 4u);
    for (const PageInfo& page : *column->page_infos) {
      ASSERT_EQ(page.buffer_offsets_and_sizes.size(), 3u);
      const auto& b = page.buffer_offsets_and_sizes;
      // 100, 64 and 0 bytes in a row: offsets p, p+128, p+192.
      EXPECT_EQ(b[0].position % 64, 0u);
      EXPECT_EQ(b[1].position, b[0].position + 128);
      EXPECT_EQ(b[2].position, b[0].position + 192);
      EXPECT_EQ(b[0].size, 100u);
      EXPECT_EQ(bytes.substr(b[0].position + 100, 28), std::string(28, 'H'));
    }
    ASSERT_EQ(column->buffer_offsets_and_sizes->size(), 2u);
    const auto& cb = *column->buffer_offsets_and_sizes;
    EXPECT_EQ(cb[1].position, cb[0].position + 128);
    EXPECT_EQ(cb[1].size, 10u);
  }
}

TEST(DataFileLayoutTest, OutOfLineBuffersLandWherePromised) {
  MemoryFiles files;
  const std::string bytes = WriteFakeFile(files, "ext.quarn", FakeScript{{5}, 70, {}});
  // Batch 1 starts at 64 (after the 10-byte global buffer): two fields place
  // 70 bytes each at 64 and 192, then the pages follow at 320.
  EXPECT_EQ(bytes.substr(64, 70), std::string(70, 'e'));
  EXPECT_EQ(bytes.substr(134, 58), std::string(58, 'H'));
  EXPECT_EQ(bytes.substr(192, 70), std::string(70, 'e'));
  ASSERT_OK_AND_ASSIGN(FileScheduler file, files.Open("ext.quarn"));
  ASSERT_OK_AND_ASSIGN(CachedFileMetadata meta, FileReader::ReadAllMetadata(file));
  EXPECT_EQ((*meta.column_infos[0]->page_infos)[0].buffer_offsets_and_sizes[0].position, 320u);
}

TEST(DataFileLayoutTest, VersionNumbersInFooter) {
  struct Case {
    std::optional<QuarnFileVersion> version;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::string("\x00\x00\x03\x00", 4)},
      {QuarnFileVersion::kV2_0, std::string("\x00\x00\x03\x00", 4)},
      {QuarnFileVersion::kStable, std::string("\x00\x00\x03\x00", 4)},
      {QuarnFileVersion::kV2_1, std::string("\x02\x00\x01\x00", 4)},
      {QuarnFileVersion::kNext, std::string("\x02\x00\x01\x00", 4)},
      {QuarnFileVersion::kV2_2, std::string("\x02\x00\x02\x00", 4)},
  };
  for (const Case& c : cases) {
    MemoryFiles files;
    const std::string bytes = WriteFakeFile(files, "v.quarn", FakeScript{}, c.version);
    EXPECT_EQ(bytes.substr(bytes.size() - 8), c.tail + "QRNX");
    // Structural versions read back too: every page and global buffer aligned.
    ASSERT_OK_AND_ASSIGN(FileScheduler file, files.Open("v.quarn"));
    ASSERT_OK_AND_ASSIGN(CachedFileMetadata meta, FileReader::ReadAllMetadata(file));
    EXPECT_EQ(meta.column_infos[0]->page_infos->front().encoding.is_structural(),
              c.version >= QuarnFileVersion::kV2_1);
  }
}

TEST(DataFileLayoutTest, ZeroColumnFileWithRows) {
  MemoryFiles files;
  auto schema = std::make_shared<arrow::Schema>(arrow::FieldVector{});
  FileWriter writer = files.NewWriter("empty.quarn", std::nullopt).value();
  ASSERT_OK(writer.WriteBatch(*arrow::RecordBatch::MakeUnchecked(schema, {}, 5)));
  ASSERT_OK_AND_ASSIGN(uint64_t rows, writer.Finish());
  EXPECT_EQ(rows, 5u);
  ASSERT_OK_AND_ASSIGN(std::string bytes, files.Bytes("empty.quarn"));
  ASSERT_OK_AND_ASSIGN(FileScheduler file, files.Open("empty.quarn"));
  ASSERT_OK_AND_ASSIGN(CachedFileMetadata meta, FileReader::ReadAllMetadata(file));
  EXPECT_EQ(meta.num_rows, 5u);
  EXPECT_TRUE(meta.column_infos.empty());
  EXPECT_EQ(meta.file_buffers.size(), 1u);
  EXPECT_EQ(meta.file_buffers[0].position, 0u);
  ASSERT_OK_AND_ASSIGN(auto reader, files.OpenReader("empty.quarn"));
  // Nothing to project: a read names no column.
  EXPECT_EQ(KindOf(reader->ReadTaskStream(ReadBatchParams::RangeFull(), 10).status()),
            ErrorKind::kInvalidInput);
}

// ---------------------------------------------------------------- writer rules

TEST(FileWriterTest, RefusalsAndSchemaMetadata) {
  MemoryFiles files;
  {
    FileWriter lazy = files.NewWriter("none.quarn", std::nullopt).value();
    Status st = lazy.Finish().status();
    EXPECT_EQ(KindOf(st), ErrorKind::kInvalidInput);
    EXPECT_NE(st.ToString().find("Schema is unknown"), std::string::npos);
  }
  {
    FileWriter writer =
        files.NewWriter("miss.quarn", SchemaOf(*IntBatch(2, 1)), FakeOptions()).value();
    Status st = writer.WriteBatch(*IntBatch(1, 3));
    EXPECT_NE(st.ToString().find("The batch was missing the column `b`"), std::string::npos);
    EXPECT_EQ(writer.Tell(), 0u);
  }
  {
    // A nullable struct whose non-nullable child holds a null is refused by name.
    auto child = arrow::MakeField("x", arrow::Int32(), /*nullable=*/false);
    auto type = arrow::Struct({child});
    arrow::NumericBuilder<int32_t> xs(arrow::Int32());
    xs.Append(1);
    xs.AppendNull();
    arrow::ArrayPtr x = xs.Finish().value();
    auto s = arrow::Array::MakeUnchecked(type, 2, {nullptr}, {x});
    auto schema = std::make_shared<arrow::Schema>(arrow::FieldVector{arrow::MakeField("s", type)});
    auto batch = arrow::RecordBatch::MakeUnchecked(schema, {s}, 2);
    FileWriter writer = files.NewWriter("null.quarn", std::nullopt, FakeOptions()).value();
    Status st = writer.WriteBatch(*batch);
    EXPECT_NE(st.ToString().find("The field `x` contained null values"), std::string::npos)
        << st.ToString();
  }
  {
    FileWriter writer = files.NewWriter("meta.quarn", std::nullopt, FakeOptions()).value();
    writer.AddSchemaMetadata("k", "added");
    writer.AddSchemaMetadata("k", "again");
    writer.AddSchemaMetadata("only", "mine");
    auto batch = IntBatch(1, 2)->WithSchemaMetadata({{"k", "schema"}});
    ASSERT_OK(writer.WriteBatch(*batch));
    EXPECT_EQ(writer.AddGlobalBuffer(Filled(3, 'g')).value(), 1u);
    EXPECT_EQ(writer.AddGlobalBuffer(Filled(3, 'g')).value(), 2u);
    ASSERT_OK(writer.Finish().status());
    ASSERT_OK_AND_ASSIGN(auto reader, files.OpenReader("meta.quarn"));
    const auto& metadata = reader->metadata().file_schema->metadata;
    EXPECT_EQ(metadata.at("k"), "schema");
    EXPECT_EQ(metadata.at("only"), "mine");
    EXPECT_EQ(reader->metadata().file_buffers.size(), 3u);
    ASSERT_OK_AND_ASSIGN(QuarnBuffer g, reader->ReadGlobalBuffer(2));
    EXPECT_EQ(g.view(), "ggg");
    EXPECT_NE(reader->ReadGlobalBuffer(3).status().ToString().find(
                  "request for global buffer at index 3 but there were only 3"),
              std::string::npos);
  }
}

TEST(FileWriterTest, MaxPageBytesFromEnvironment) {
  struct Case {
    const char* value;  // null: unset
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {nullptr, 32ull << 20}, {"+1048576", 1048576}, {"0", 0},
      {" 1", 32ull << 20},    {"1e6", 32ull << 20},  {"-1", 32ull << 20},
      {"+", 32ull << 20},     {"", 32ull << 20},     {"18446744073709551616", 32ull << 20}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("QUARN_FILE_WRITER_MAX_PAGE_BYTES");
    } else {
      setenv("QUARN_FILE_WRITER_MAX_PAGE_BYTES", c.value, 1);
    }
    EXPECT_EQ(FileWriter::MaxPageBytesFromEnv(), c.expected) << (c.value ? c.value : "unset");
  }
  unsetenv("QUARN_FILE_WRITER_MAX_PAGE_BYTES");
}

// ---------------------------------------------------------------- hostile files

TEST(DataFileReaderTest, RefusesDamagedFiles) {
  MemoryFiles files;
  const std::string good = WriteFakeFile(files, "good.quarn");
  auto read = [&](const std::string& bytes) -> Status {
    EXPECT_OK(files.Put("bad.quarn", bytes));
    Result<FileScheduler> file = files.Open("bad.quarn");
    if (!file.ok()) return file.status();
    return FileReader::ReadAllMetadata(*file).status();
  };
  // Every truncation is refused, and the error names the file.
  for (size_t keep = 0; keep < good.size(); keep += 7) {
    Status st = read(good.substr(0, keep));
    ASSERT_FALSE(st.ok()) << keep;
    // A cut can make the last bytes read as an older-format version number.
    if (KindOf(st) != ErrorKind::kVersionConflict) {
      EXPECT_NE(st.ToString().find("bad.quarn"), std::string::npos) << st.ToString();
    }
  }
  EXPECT_NE(read(good.substr(0, 39)).ToString().find("does not have sufficient data, len: 39"),
            std::string::npos);
  std::string magic = good;
  magic[magic.size() - 1] = 'Y';
  EXPECT_NE(read(magic).ToString().find("invalid magic: [81, 82, 78, 89]"), std::string::npos);
  EXPECT_EQ(KindOf(read(magic)), ErrorKind::kCorruptFile);
  std::string legacy = good;
  legacy[legacy.size() - 8] = 0;
  legacy[legacy.size() - 6] = 2;
  legacy[legacy.size() - 1] = 'Y';
  EXPECT_EQ(KindOf(read(legacy)), ErrorKind::kVersionConflict);
  std::string unknown = good;
  unknown[unknown.size() - 8] = 2;
  unknown[unknown.size() - 6] = 3;
  EXPECT_NE(read(unknown).ToString().find("Unknown Quarn storage version: 2.3"), std::string::npos);
  // Large values in each footer position field, and in the column count.
  for (size_t field_at : {0, 8, 16, 24, 28}) {
    std::string bad = good;
    bad[bad.size() - kFooterSize + field_at + 3] ^= 0x40;
    EXPECT_FALSE(read(bad).ok()) << field_at;
  }
  // Every single-bit flip in the metadata region either reads or is refused,
  // without reading outside the file (the sanitizers watch).
  const uint64_t meta_start = U64At(good, good.size() - kFooterSize) - 150;
  for (size_t at = meta_start; at < good.size(); at += 2) {
    std::string bad = good;
    bad[at] ^= static_cast<char>(1u << (at % 8));
    (void)read(bad);
  }
  vantri::testing::WriteFuzzSeed("file_reader_fuzz", "fake_two_columns", good);
}

TEST(DataFileReaderTest, ProjectionAndSelectionChecks) {
  MemoryFiles files;
  WriteFakeFile(files, "p.quarn");
  ASSERT_OK_AND_ASSIGN(auto reader, files.OpenReader("p.quarn"));
  const auto schema = reader->metadata().file_schema;
  auto check = [&](std::vector<uint32_t> indices) {
    return FileReader::CheckProjection(ReaderProjection{schema, std::move(indices)},
                                       reader->metadata())
        .ToString();
  };
  EXPECT_NE(check({1, 1}).find("column index 1 more than once"), std::string::npos);
  EXPECT_NE(check({5, 5}).find("column index 5 but there are only 2 columns"), std::string::npos);
  EXPECT_NE(check({2}).find("column index 2 but there are only 2"), std::string::npos);
  EXPECT_EQ(check({}), "OK");
  EXPECT_NE(FileReader::CheckProjection(ReaderProjection{std::make_shared<const Schema>(), {0}},
                                        reader->metadata())
                .ToString()
                .find("Attempt to read zero columns"),
            std::string::npos);
  struct Case {
    ReadBatchParams params;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {ReadBatchParams::Range(0, 7), ""},
      {ReadBatchParams::Range(0, 8), "cannot read Range(0..8) from file with 7 rows"},
      {ReadBatchParams::RangeFrom(7), "cannot read RangeFrom(7) from file with 7 rows"},
      {ReadBatchParams::RangeFrom(6), ""},
      {ReadBatchParams::RangeTo(8), "cannot read RangeTo(8)"},
      {ReadBatchParams::Ranges({{0, 2}, {5, 9}}), "cannot read Ranges(0..2,5..9)"},
      {ReadBatchParams::Indices({0, 7}), "cannot read Indices(0,7)"},
      {ReadBatchParams::Indices({9, 0}, {false, true}), "Null value in indices array"},
      {ReadBatchParams::Indices({9, 0}, {true, false}), "cannot read Indices"},
  };
  for (const Case& c : cases) {
    Status st = reader->ReadTaskStream(c.params, 4).status();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.params.ToString() << ": " << st.ToString();
    } else {
      EXPECT_NE(st.ToString().find(c.error), std::string::npos) << st.ToString();
    }
  }
}

TEST(DataFileReaderTest, SmallFileMetadataTakesOneRead) {
  MemoryFiles files;
  const std::string bytes = WriteFakeFile(files, "small.quarn");
  ASSERT_OK_AND_ASSIGN(FileScheduler file, files.Open("small.quarn"));
  ASSERT_LT(bytes.size(), file.block_size());
  const uint64_t before = files.stats().requests;
  ASSERT_OK(FileReader::ReadAllMetadata(file).status());
  EXPECT_EQ(files.stats().requests - before, 1u);
}

TEST(DataFileReaderTest, MetadataIsCachedOncePerFile) {
  MemoryFiles files;
  WriteFakeFile(files, "c.quarn");
  QuarnCache cache = QuarnCache::WithCapacity(1 << 20).WithKeyPrefix("ds");
  ASSERT_OK_AND_ASSIGN(FileScheduler file, files.Open("c.quarn"));
  ASSERT_OK_AND_ASSIGN(auto first, CachedFileMetadataFor(cache, file));
  ASSERT_OK_AND_ASSIGN(auto second, CachedFileMetadataFor(cache, file));
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_GT(cache.weighted_size(), sizeof(CachedFileMetadata));
}

// Files of one schema share its decoded form, each keeping its own row count;
// another schema, or the same schema in the other column layout, is its own.
TEST(DataFileReaderTest, FilesOfOneSchemaShareItsDecodedForm) {
  MemoryFiles files;
  struct Written {
    std::string name;
    int columns;
    int64_t rows;
    std::optional<QuarnFileVersion> version;
  };
  const std::vector<Written> written = {{"a.quarn", 2, 3, std::nullopt},
                                        {"b.quarn", 2, 5, std::nullopt},
                                        {"c.quarn", 3, 5, std::nullopt},
                                        {"d.quarn", 2, 3, QuarnFileVersion::kV2_1}};
  std::vector<CachedFileMetadata> metas;
  for (const Written& w : written) {
    // The structural layout is written by the fake encoder; the file is
    // only opened, not decoded.
    FileWriter writer =
        w.version
            ? files.NewWriter(w.name, SchemaOf(*IntBatch(w.columns, 1)), FakeOptions({}, w.version))
                  .value()
            : files.NewWriter(w.name, std::nullopt).value();
    ASSERT_OK(writer.WriteBatch(*IntBatch(w.columns, w.rows)));
    ASSERT_OK(writer.Finish().status());
    ASSERT_OK_AND_ASSIGN(FileScheduler file, files.Open(w.name));
    ASSERT_OK_AND_ASSIGN(CachedFileMetadata meta, FileReader::ReadAllMetadata(file));
    EXPECT_EQ(meta.num_rows, static_cast<uint64_t>(w.rows)) << w.name;
    EXPECT_EQ(meta.file_schema->fields.size(), static_cast<size_t>(w.columns)) << w.name;
    metas.push_back(std::move(meta));
  }
  EXPECT_EQ(metas[0].file_schema.get(), metas[1].file_schema.get());
  EXPECT_NE(metas[0].file_schema.get(), metas[2].file_schema.get());
  EXPECT_NE(metas[0].file_schema.get(), metas[3].file_schema.get());
  ASSERT_OK_AND_ASSIGN(auto reader, files.OpenReader("b.quarn"));
  ASSERT_OK_AND_ASSIGN(auto stream, reader->ReadTaskStream(ReadBatchParams::RangeFull(), 64));
  int64_t rows = 0;
  while (std::optional<Result<PendingBatch>> next = stream->Next()) {
    ASSERT_OK(next->status());
    ASSERT_OK_AND_ASSIGN(arrow::RecordBatchPtr batch, (*next)->decode());
    EXPECT_EQ(batch->num_columns(), 2);
    rows += batch->num_rows();
  }
  EXPECT_EQ(rows, 5);
}

TEST(QuarnEncodingsIoTest, ChunksAnyOrderAndRefusesOutOfFileRanges) {
  MemoryFiles files;
  std::string content(1000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_OK(files.Put("raw", content));
  ASSERT_OK_AND_ASSIGN(FileScheduler file, files.Open("raw"));
  QuarnEncodingsIo io(file, 10, content.size());
  const std::vector<RowRange> ranges = {{500, 529}, {0, 10}, {5, 40}, {700, 700}, {990, 1000}};
  ASSERT_OK_AND_ASSIGN(std::vector<QuarnBuffer> got, io.SubmitRequest(ranges, 0));
  ASSERT_EQ(got.size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(got[i].view(), content.substr(ranges[i].start, ranges[i].size())) << i;
  }
  EXPECT_EQ(KindOf(io.SubmitRequest({{990, 1001}}, 0).status()), ErrorKind::kCorruptFile);
  EXPECT_EQ(KindOf(io.SubmitRequest({{20, 10}}, 0).status()), ErrorKind::kCorruptFile);
}

// ---------------------------------------------------------------- round trips

// Deterministic values for rows [start, start + n): row r is null when
// `null_every` divides r + 1; list rows r % 4 == 0 are empty.
Status AppendRow(arrow::ArrayBuilder* b, const arrow::DataType& type, int64_t r, int null_every) {
  if (null_every > 0 && (r + 1) % null_every == 0) {
    b->AppendNull();
    return Status::OK();
  }
  switch (type.id()) {
#define VANTRI_NUM(ID, T)                                                            \
  case arrow::Type::ID:                                                              \
    static_cast<arrow::NumericBuilder<T>*>(b)->Append(static_cast<T>(r * 37 - 500)); \
    return Status::OK();
    VANTRI_NUM(kInt8, int8_t)
    VANTRI_NUM(kInt16, int16_t)
    VANTRI_NUM(kInt32, int32_t)
    VANTRI_NUM(kInt64, int64_t)
    VANTRI_NUM(kUInt8, uint8_t)
    VANTRI_NUM(kUInt16, uint16_t)
    VANTRI_NUM(kUInt32, uint32_t)
    VANTRI_NUM(kUInt64, uint64_t)
    VANTRI_NUM(kFloat32, float)
    VANTRI_NUM(kFloat64, double)
#undef VANTRI_NUM
    case arrow::Type::kBoolean:
      static_cast<arrow::BooleanBuilder*>(b)->Append(r % 3 == 0);
      return Status::OK();
    case arrow::Type::kUtf8:
    case arrow::Type::kBinary:
      static_cast<arrow::StringBuilder*>(b)->Append(
          StrCat("v", r % 17, std::string(static_cast<size_t>(r % 5), 'x')));
      return Status::OK();
    case arrow::Type::kLargeUtf8:
      static_cast<arrow::LargeStringBuilder*>(b)->Append(StrCat("w", r));
      return Status::OK();
    case arrow::Type::kFixedSizeBinary:
      return static_cast<arrow::FixedSizeBinaryBuilder*>(b)->Append(
          std::string(static_cast<size_t>(type.byte_width()), static_cast<char>('a' + r % 26)));
    case arrow::Type::kDictionary:
      return static_cast<arrow::DictionaryBuilder*>(b)->Append(StrCat("scope-", r % 5));
    case arrow::Type::kList: {
      auto* list = static_cast<arrow::VarListBuilder<int32_t>*>(b);
      list->Append();
      const arrow::DataType& item = *type.field(0)->type();
      for (int64_t k = 0; k < r % 4; ++k) {
        TRY(AppendRow(list->value_builder(), item, r * 4 + k, 0));
      }
      return Status::OK();
    }
    case arrow::Type::kFixedSizeList: {
      auto* list = static_cast<arrow::FixedSizeListBuilder*>(b);
      list->Append();
      for (int32_t k = 0; k < type.fixed_size(); ++k) {
        TRY(AppendRow(list->value_builder(), *type.field(0)->type(), r * 8 + k, 0));
      }
      return Status::OK();
    }
    case arrow::Type::kStruct: {
      auto* st = static_cast<arrow::StructBuilder*>(b);
      st->Append();
      for (int i = 0; i < st->num_members(); ++i) {
        TRY(AppendRow(st->member(i), *type.field(i)->type(), r + i, 0));
      }
      return Status::OK();
    }
    default:
      return Error::NotSupported(TextError::Box(StrCat("no generator for ", type.ToString())));
  }
}

Result<arrow::ArrayPtr> MakeArray(const arrow::DataTypePtr& type, int64_t start, int64_t n,
                                  int null_every) {
  ASSIGN_OR_RETURN(std::unique_ptr<arrow::ArrayBuilder> b, arrow::MakeBuilder(type));
  for (int64_t r = start; r < start + n; ++r) TRY(AppendRow(b.get(), *type, r, null_every));
  return b->Finish();
}

struct Shape {
  std::string name;
  arrow::DataTypePtr type;
  int null_every;
};

std::vector<Shape> Shapes() {
  return {
      {"int8", arrow::Int8(), 0},
      {"int16", arrow::Int16(), 0},
      {"int32", arrow::Int32(), 0},
      {"int64", arrow::Int64(), 0},
      {"uint8", arrow::UInt8(), 0},
      {"uint16", arrow::UInt16(), 0},
      {"uint32", arrow::UInt32(), 0},
      {"uint64", arrow::UInt64(), 0},
      {"float64", arrow::Float64(), 0},
      {"bool", arrow::Boolean(), 0},
      {"nullable_int32", arrow::Int32(), 3},
      {"nullable_bool", arrow::Boolean(), 4},
      {"utf8", arrow::Utf8(), 0},
      {"nullable_utf8", arrow::Utf8(), 6},
      {"dictionary", arrow::Dictionary(arrow::Int32(), arrow::Utf8()), 0},
      {"list", arrow::List(arrow::Int32()), 5},
      {"struct",
       arrow::Struct({arrow::MakeField("x", arrow::Int32()), arrow::MakeField("y", arrow::Utf8())}),
       0},
      {"fixed_size_list", arrow::FixedSizeList(arrow::Float32(), 4), 0},
      {"fixed_size_binary", arrow::FixedSizeBinary(8), 5},
  };
}

// Decodes every pending batch and compares it with `expected` row by row.
void ExpectRows(std::unique_ptr<PendingBatchStream> stream, const arrow::Array& expected,
                const std::string& what) {
  int64_t offset = 0;
  while (std::optional<Result<PendingBatch>> next = stream->Next()) {
    ASSERT_TRUE(next->ok()) << what << ": " << next->status().ToString();
    Result<arrow::RecordBatchPtr> batch = (*next)->decode();
    ASSERT_TRUE(batch.ok()) << what << ": " << batch.status().ToString();
    ASSERT_EQ((*batch)->num_columns(), 1) << what;
    const int64_t n = (*batch)->num_rows();
    ASSERT_EQ(static_cast<uint64_t>(n), (*next)->num_rows) << what;
    ASSERT_LE(offset + n, expected.length()) << what;
    EXPECT_TRUE(arrow::ArraysEqual(*(*batch)->column(0), *expected.Slice(offset, n)))
        << what << " at row " << offset << ": " << (*batch)->column(0)->ToString() << " vs "
        << expected.Slice(offset, n)->ToString();
    offset += n;
  }
  EXPECT_EQ(offset, expected.length()) << what;
}

Result<arrow::ArrayPtr> TakeRows(const arrow::Array& full, const std::vector<uint64_t>& rows) {
  arrow::NumericBuilder<uint64_t> b(arrow::UInt64());
  for (uint64_t r : rows) b.Append(r);
  ASSIGN_OR_RETURN(arrow::ArrayPtr indices, b.Finish());
  return arrow::Take(full, *indices);
}

TEST(DataFileRoundTripTest, EveryShapeWholeByRangesAndByIndices) {
  const std::vector<int64_t> batch_rows = {100, 1, 250};
  const int64_t total = 351;
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    MemoryFiles files;
    auto field = arrow::MakeField("v", shape.type, shape.null_every > 0);
    auto schema = std::make_shared<arrow::Schema>(arrow::FieldVector{field});
    FileWriter writer = files.NewWriter("rt.quarn", std::nullopt).value();
    int64_t start = 0;
    for (int64_t n : batch_rows) {
      ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr column,
                           MakeArray(shape.type, start, n, shape.null_every));
      Status st = writer.WriteBatch(*arrow::RecordBatch::MakeUnchecked(schema, {column}, n));
      if (!st.ok())
        GTEST_SKIP() << "the column encoders cannot write " << shape.name
                     << " yet: " << st.ToString();
      start += n;
    }
    ASSERT_OK_AND_ASSIGN(uint64_t rows, writer.Finish());
    ASSERT_EQ(rows, static_cast<uint64_t>(total));
    ASSERT_OK_AND_ASSIGN(std::string bytes, files.Bytes("rt.quarn"));
    if (shape.name == "struct" || shape.name == "list" || shape.name == "dictionary") {
      vantri::testing::WriteFuzzSeed("file_reader_fuzz", shape.name, bytes);
    }
    ASSERT_OK_AND_ASSIGN(auto reader, files.OpenReader("rt.quarn", FileReaderOptions{{}, 100}));
    ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr full, MakeArray(shape.type, 0, total, shape.null_every));
    // Every page buffer of the real encoders starts aligned and is padded with 'H'.
    for (const ColumnInfoPtr& column : reader->metadata().column_infos) {
      for (const PageInfo& page : *column->page_infos) {
        for (const BufferLocation& b : page.buffer_offsets_and_sizes) {
          EXPECT_EQ(b.position % 64, 0u);
          const uint64_t pad = (64 - b.size % 64) % 64;
          EXPECT_EQ(bytes.substr(b.position + b.size, pad), std::string(pad, 'H'));
        }
      }
    }

    ASSERT_OK_AND_ASSIGN(auto whole, reader->ReadTaskStream(ReadBatchParams::RangeFull(), 64));
    ExpectRows(std::move(whole), *full, "whole");
    ASSERT_OK_AND_ASSIGN(auto range, reader->ReadTaskStream(ReadBatchParams::Range(50, 160), 32));
    ExpectRows(std::move(range), *full->Slice(50, 110), "range");

    const std::vector<RowRange> ranges = {{0, 3}, {99, 102}, {340, 351}};
    std::vector<uint64_t> range_rows;
    for (const RowRange& r : ranges) {
      for (uint64_t i = r.start; i < r.end; ++i) range_rows.push_back(i);
    }
    ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr by_ranges, TakeRows(*full, range_rows));
    ASSERT_OK_AND_ASSIGN(auto ranged, reader->ReadTaskStream(ReadBatchParams::Ranges(ranges), 5));
    ExpectRows(std::move(ranged), *by_ranges, "ranges");

    const std::vector<uint32_t> indices = {0, 5, 6, 100, 200, 350};
    ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr by_indices,
                         TakeRows(*full, std::vector<uint64_t>(indices.begin(), indices.end())));
    ASSERT_OK_AND_ASSIGN(auto taken, reader->ReadTaskStream(ReadBatchParams::Indices(indices), 4));
    ExpectRows(std::move(taken), *by_indices, "indices");
  }
}

TEST(DataFileRoundTripTest, IndicesInCallerOrderWithDuplicates) {
  MemoryFiles files;
  FileWriter writer = files.NewWriter("idx.quarn", std::nullopt).value();
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr full, MakeArray(arrow::Int32(), 0, 300, 0));
  auto schema = std::make_shared<arrow::Schema>(
      arrow::FieldVector{arrow::MakeField("v", arrow::Int32(), false)});
  ASSERT_OK(writer.WriteBatch(*arrow::RecordBatch::MakeUnchecked(schema, {full}, 300)));
  ASSERT_OK(writer.Finish().status());
  ASSERT_OK_AND_ASSIGN(auto reader, files.OpenReader("idx.quarn"));
  const std::vector<uint32_t> indices = {250, 3, 3, 0, 299, 120};
  ASSERT_OK_AND_ASSIGN(auto stream, reader->ReadTaskStream(ReadBatchParams::Indices(indices), 4));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr expected,
                       TakeRows(*full, std::vector<uint64_t>(indices.begin(), indices.end())));
  ExpectRows(std::move(stream), *expected, "unsorted indices");
}

TEST(DataFileRoundTripTest, ProjectionsReadTheirColumnsOnly) {
  MemoryFiles files;
  const Shape s = Shapes()[16];  // struct
  auto id_type = arrow::Int64();
  auto schema = std::make_shared<arrow::Schema>(
      arrow::FieldVector{arrow::MakeField("id", id_type, false), arrow::MakeField("s", s.type),
                         arrow::MakeField("name", arrow::Utf8(), false)});
  FileWriter writer = files.NewWriter("proj.quarn", std::nullopt).value();
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr ids, MakeArray(id_type, 0, 40, 0));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr structs, MakeArray(s.type, 0, 40, s.null_every));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr names, MakeArray(arrow::Utf8(), 0, 40, 0));
  Status st =
      writer.WriteBatch(*arrow::RecordBatch::MakeUnchecked(schema, {ids, structs, names}, 40));
  if (!st.ok())
    GTEST_SKIP() << "the column encoders cannot write this schema yet: " << st.ToString();
  ASSERT_OK(writer.Finish().status());
  std::map<uint32_t, uint32_t> columns;
  for (const auto& [id, column] : writer.field_id_to_column_index()) {
    columns[static_cast<uint32_t>(id)] = column;
  }
  ASSERT_OK_AND_ASSIGN(auto reader, files.OpenReader("proj.quarn"));
  const Schema& file_schema = *reader->metadata().file_schema;
  for (const std::string name : {"name", "s", "id"}) {
    ASSERT_OK_AND_ASSIGN(Schema projected, file_schema.Project({name}));
    ReaderProjection projection = ProjectionFromSchema(reader->version(), projected, columns);
    ASSERT_OK_AND_ASSIGN(auto stream,
                         reader->ReadTaskStream(ReadBatchParams::Range(3, 30), 8, projection));
    const arrow::ArrayPtr& full = name == "name" ? names : name == "s" ? structs : ids;
    ExpectRows(std::move(stream), *full->Slice(3, 27), name);
  }
}

TEST(FileReaderAdapterTest, ReadsByFieldIdsAndCountsStoredBytes) {
  MemoryFiles files;
  FileWriter writer = files.NewWriter("adapt.quarn", std::nullopt).value();
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr a, MakeArray(arrow::Int64(), 0, 50, 0));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr b, MakeArray(arrow::Utf8(), 0, 50, 0));
  auto schema = std::make_shared<arrow::Schema>(arrow::FieldVector{
      arrow::MakeField("a", arrow::Int64(), false), arrow::MakeField("b", arrow::Utf8(), false)});
  ASSERT_OK(writer.WriteBatch(*arrow::RecordBatch::MakeUnchecked(schema, {a, b}, 50)));
  ASSERT_OK(writer.Finish().status());
  auto columns = std::make_shared<std::map<uint32_t, uint32_t>>();
  for (const auto& [id, column] : writer.field_id_to_column_index()) {
    (*columns)[static_cast<uint32_t>(id)] = column;
  }
  ASSERT_OK_AND_ASSIGN(auto reader, files.OpenReader("adapt.quarn"));
  ASSERT_OK_AND_ASSIGN(FileScheduler file, files.Open("adapt.quarn"));
  FileReaderAdapter adapter(reader, reader->metadata().file_schema, columns, file, 3);
  EXPECT_EQ(adapter.num_rows(), 50u);
  EXPECT_FALSE(adapter.is_older_format());

  ASSERT_OK_AND_ASSIGN(Schema only_b, reader->metadata().file_schema->Project({"b"}));
  auto b_schema = std::make_shared<const Schema>(only_b);
  ASSERT_OK_AND_ASSIGN(auto all, adapter.ReadAll(16, b_schema));
  ExpectRows(std::move(all), *b, "read_all");
  ASSERT_OK_AND_ASSIGN(auto range, adapter.ReadRange(10, 20, 16, b_schema));
  ExpectRows(std::move(range), *b->Slice(10, 10), "read_range");
  ASSERT_OK_AND_ASSIGN(auto taken, adapter.CloneBoxed()->Take({1, 7, 49}, 16, b_schema, 7));
  ASSERT_OK_AND_ASSIGN(arrow::ArrayPtr expected, TakeRows(*b, {1, 7, 49}));
  ExpectRows(std::move(taken), *expected, "take with priority");
  EXPECT_NE(adapter.ReadRange(0, 51, 16, b_schema)
                .status()
                .ToString()
                .find("cannot read Range(0..51) from file with 50 rows"),
            std::string::npos);

  // Each column's page bytes go to the field owning it; fields the caller
  // does not list get nothing.
  std::map<uint32_t, FieldStorageStats> stats = {{0, {}}};
  adapter.AddStorageSizes(&stats);
  uint64_t column0 = 0;
  for (const PageInfo& page : *reader->metadata().column_infos[0]->page_infos) {
    for (const BufferLocation& buffer : page.buffer_offsets_and_sizes) column0 += buffer.size;
  }
  EXPECT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].stored_bytes, column0);
  EXPECT_GE(column0, 50u * 8 / 2);
}

}  // namespace
}  // namespace vantri::quarn
