#include "lib/arrow/ipc/ipc.h"

#include <cstring>
#include <random>

#include "lib/arrow/ipc/flatbuf_internal.h"
#include "tests/arrow/arrow_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::arrow::ipc {
namespace {

using ::vantri::arrow::testing::AllArrayTypes;
using ::vantri::arrow::testing::RandomInput;
using ::vantri::arrow::testing::U32;
using ::vantri::testing::Describe;
using ::vantri::testing::WriteFuzzSeed;

Result<std::vector<RecordBatchPtr>> ReadFile(const std::string& bytes) {
  ASSIGN_OR_RETURN(auto reader, IpcFileReader::Open(BufferFromString(bytes)));
  std::vector<RecordBatchPtr> out;
  for (int i = 0; i < reader->num_record_batches(); ++i) {
    ASSIGN_OR_RETURN(RecordBatchPtr b, reader->ReadRecordBatch(i));
    out.push_back(std::move(b));
  }
  return out;
}

Result<std::vector<RecordBatchPtr>> ReadStream(const std::string& bytes) {
  ASSIGN_OR_RETURN(auto reader, IpcStreamReader::Open(BufferFromString(bytes)));
  return CollectStream(*reader);
}

void ExpectSameBatches(const std::vector<RecordBatchPtr>& want,
                       const std::vector<RecordBatchPtr>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(want[i]->schema()->Equals(*got[i]->schema())) << got[i]->schema()->ToString();
    ASSERT_EQ(want[i]->num_rows(), got[i]->num_rows());
    for (int c = 0; c < want[i]->num_columns(); ++c) {
      EXPECT_TRUE(ArraysEqual(*want[i]->column(c), *got[i]->column(c)))
          << "batch " << i << " column " << c << "\nwant " << want[i]->column(c)->ToString()
          << "\ngot  " << got[i]->column(c)->ToString();
    }
  }
}

struct Mode {
  bool file;
  CompressionCodec codec;
  int32_t alignment;
};

// Every type, with and without slicing and nulls, through both formats,
// compressed or not, at both alignments; plus an empty batch.
TEST(IpcRoundTrip, EveryTypeAndMode) {
  const Mode modes[] = {{true, CompressionCodec::kNone, 8},
                        {true, CompressionCodec::kZstd, 64},
                        {false, CompressionCodec::kNone, 64},
                        {false, CompressionCodec::kZstd, 8}};
  std::mt19937_64 rng(7);
  const std::vector<DataTypePtr> types = AllArrayTypes();
  for (size_t type_index = 0; type_index < types.size(); ++type_index) {
    const DataTypePtr& type = types[type_index];
    for (const Mode& mode : modes) {
      for (int variant = 0; variant < 4; ++variant) {
        const bool sliced = variant & 1;
        const bool nulls = variant & 2;
        SCOPED_TRACE(StrCat(type->ToString(), " file=", mode.file,
                            " zstd=", mode.codec == CompressionCodec::kZstd,
                            " align=", mode.alignment, " sliced=", sliced, " nulls=", nulls));
        auto schema =
            MakeSchema({MakeField("c", type, true, {{"k", "v"}}), MakeField("n", Int32(), false)},
                       {{"schema-key", "schema-value"}});
        ArrayPtr first = RandomInput(type, 40, sliced, nulls, rng);
        ASSERT_NE(first, nullptr);
        ArrayPtr second;
        if (mode.file) {
          // The file format keeps one dictionary: later batches share it.
          second = first->Slice(5, 20);
        } else {
          second = RandomInput(type, 17, sliced, nulls, rng);
        }
        ArrayPtr empty = first->Slice(0, 0);
        std::vector<RecordBatchPtr> batches;
        for (const ArrayPtr& col : {first, second, empty}) {
          ArrayPtr ints = RandomInput(Int32(), col->length(), sliced, false, rng);
          ASSERT_OK_AND_ASSIGN(RecordBatchPtr b, RecordBatch::Make(schema, {col, ints}));
          batches.push_back(b);
        }
        IpcWriteOptions options;
        options.alignment = mode.alignment;
        options.compression = mode.codec;
        if (mode.file) {
          ASSERT_OK_AND_ASSIGN(std::string bytes, WriteIpcFile(schema, batches, options));
          ASSERT_OK_AND_ASSIGN(auto got, ReadFile(bytes));
          ExpectSameBatches(batches, got);
          if (variant == 3 && mode.codec == CompressionCodec::kZstd) {
            WriteFuzzSeed("ipc_file_fuzz", StrCat("type-", type_index), bytes);
          }
        } else {
          ASSERT_OK_AND_ASSIGN(std::string bytes, WriteIpcStream(schema, batches, options));
          ASSERT_OK_AND_ASSIGN(auto got, ReadStream(bytes));
          ExpectSameBatches(batches, got);
          if (variant == 3 && mode.codec == CompressionCodec::kZstd) {
            WriteFuzzSeed("ipc_stream_fuzz", StrCat("type-", type_index), bytes);
          }
        }
      }
    }
  }
}

TEST(IpcRoundTrip, NoBatchesAndNoColumns) {
  auto schema = MakeSchema({MakeField("d", Dictionary(Int8(), Utf8()))});
  ASSERT_OK_AND_ASSIGN(std::string file, WriteIpcFile(schema, {}));
  ASSERT_OK_AND_ASSIGN(auto reader, IpcFileReader::Open(BufferFromString(file)));
  EXPECT_TRUE(reader->schema()->Equals(*schema));
  EXPECT_EQ(reader->num_record_batches(), 0);

  auto no_columns = MakeSchema({});
  ASSERT_OK_AND_ASSIGN(RecordBatchPtr b, RecordBatch::Make(no_columns, {}, 12));
  ASSERT_OK_AND_ASSIGN(std::string stream, WriteIpcStream(no_columns, {b}));
  ASSERT_OK_AND_ASSIGN(auto got, ReadStream(stream));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->num_rows(), 12);
}

TEST(IpcWriter, FileLayoutWithSixtyFourByteAlignment) {
  auto schema = MakeSchema({MakeField("row_id", UInt32(), false)});
  ASSERT_OK_AND_ASSIGN(RecordBatchPtr b, RecordBatch::Make(schema, {U32({1, 2, 3})}));
  IpcWriteOptions options;
  options.alignment = 64;
  options.compression = CompressionCodec::kZstd;
  ASSERT_OK_AND_ASSIGN(std::string bytes, WriteIpcFile(schema, {b}, options));
  ASSERT_GT(bytes.size(), 80u);
  EXPECT_EQ(bytes.substr(0, 6), "ARROW1");
  EXPECT_EQ(bytes.substr(6, 58), std::string(58, '\0'));
  EXPECT_EQ(bytes.substr(64, 4), std::string(4, '\xFF'));
  int32_t schema_length;
  std::memcpy(&schema_length, bytes.data() + 68, 4);
  EXPECT_EQ((8 + schema_length) % 64, 0);
  EXPECT_EQ(bytes.substr(bytes.size() - 6), "ARROW1");
}

TEST(IpcWriter, RefusesWhatTheFormatCannotHold) {
  auto schema = MakeSchema({MakeField("d", Dictionary(Int8(), Utf8()))});
  std::mt19937_64 rng(1);
  std::vector<RecordBatchPtr> batches;
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK_AND_ASSIGN(
        RecordBatchPtr b,
        RecordBatch::Make(schema, {RandomInput(schema->field(0)->type(), 10, false, false, rng)}));
    batches.push_back(b);
  }
  // Two different dictionaries: fine in a stream, refused in a file.
  ASSERT_OK_AND_ASSIGN(std::string stream, WriteIpcStream(schema, batches));
  ASSERT_OK_AND_ASSIGN(auto got, ReadStream(stream));
  ExpectSameBatches(batches, got);
  EXPECT_TRUE(WriteIpcFile(schema, batches).status().Is(ArrowCode::kInvalid));

  auto other = MakeSchema({MakeField("x", Int32())});
  ASSERT_OK_AND_ASSIGN(
      auto writer, IpcStreamWriter::Open(schema, [](std::string_view) { return Status::OK(); }));
  ASSERT_OK_AND_ASSIGN(RecordBatchPtr wrong, RecordBatch::Make(other, {testing::I32({1})}));
  EXPECT_TRUE(writer->Write(*wrong).Is(ArrowCode::kSchema));
  EXPECT_TRUE(IpcStreamWriter::Open(MakeSchema({MakeField("u", Utf8View())}),
                                    [](std::string_view) { return Status::OK(); })
                  .status()
                  .Is(ArrowCode::kNotImplemented));
}

// A file assembled here piece by piece from the format's description (not by
// our writer): two batches of a nullable Int32 field "x" carrying a metadata
// entry, without compression.
// With `claimed_length`, the body is marked ZSTD-compressed: the validity is
// stored uncompressed (prefix -1) and the values claim that uncompressed length.
std::string HandBuiltFile(std::optional<int64_t> claimed_length = std::nullopt) {
  using fb::FbBuilder;
  auto schema_table = [](FbBuilder& b) {
    const auto name = b.CreateString("x");
    const auto key = b.CreateString("origin");
    const auto value = b.CreateString("hand");
    b.StartTable();
    b.AddRef(0, key);
    b.AddRef(1, value);
    const auto kv = b.EndTable();
    const auto metadata = b.CreateVectorOfRefs({kv});
    b.StartTable();
    b.ForceScalar<int32_t>(0, 32);  // Int.bitWidth
    b.ForceScalar<uint8_t>(1, 1);   // Int.is_signed
    const auto int_type = b.EndTable();
    const auto children = b.CreateVectorOfRefs({});
    b.StartTable();
    b.AddRef(0, name);
    b.ForceScalar<uint8_t>(1, 1);  // nullable
    b.ForceScalar<uint8_t>(2, 2);  // Type.Int
    b.AddRef(3, int_type);
    b.AddRef(5, children);
    b.AddRef(6, metadata);
    const auto field = b.EndTable();
    const auto fields = b.CreateVectorOfRefs({field});
    b.StartTable();
    b.AddRef(1, fields);
    return b.EndTable();
  };
  auto frame = [](const std::string& meta) {
    std::string out("\xFF\xFF\xFF\xFF", 4);
    const int32_t len = static_cast<int32_t>((meta.size() + 7) / 8 * 8);
    out.append(reinterpret_cast<const char*>(&len), 4);
    out += meta;
    out.resize(8 + static_cast<size_t>(len), '\0');
    return out;
  };
  auto message = [&](uint8_t header_type, auto make_header, int64_t body_length) {
    FbBuilder b;
    const auto header = make_header(b);
    b.StartTable();
    b.ForceScalar<int16_t>(0, 4);  // V5
    b.ForceScalar<uint8_t>(1, header_type);
    b.AddRef(2, header);
    b.ForceScalar<int64_t>(3, body_length);
    return frame(b.Finish(b.EndTable()));
  };
  // Batch bodies: validity (padded to 8) then values (padded to 8).
  struct Batch {
    int64_t length;
    int64_t nulls;
    std::string validity;
    std::vector<int32_t> values;
  };
  const Batch batches[] = {{3, 1, std::string("\x05", 1), {7, 0, -9}},
                           {2, 0, std::string(), {40, 41}}};
  std::string file("ARROW1\0\0", 8);
  file += message(1, schema_table, 0);
  std::vector<std::array<int64_t, 3>> blocks;
  auto prefix = [](int64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); };
  for (const Batch& batch : batches) {
    std::string validity = batch.validity;
    std::string values(reinterpret_cast<const char*>(batch.values.data()), batch.values.size() * 4);
    if (claimed_length) {
      if (!validity.empty()) validity = prefix(-1) + validity;
      values = prefix(*claimed_length) + values;
    }
    std::string body = validity;
    body.resize((body.size() + 7) / 8 * 8, '\0');
    const int64_t values_offset = static_cast<int64_t>(body.size());
    body += values;
    body.resize((body.size() + 7) / 8 * 8, '\0');
    const int64_t spec[4] = {0, static_cast<int64_t>(validity.size()), values_offset,
                             static_cast<int64_t>(values.size())};
    const int64_t node[2] = {batch.length, batch.nulls};
    auto header = [&](FbBuilder& b) {
      const auto nodes = b.CreateVectorOfStructs(node, 16, 1, 8);
      const auto buffers = b.CreateVectorOfStructs(spec, 16, 2, 8);
      FbBuilder::Ref compression = 0;
      if (claimed_length) {
        b.StartTable();
        b.ForceScalar<int8_t>(0, 1);  // ZSTD
        compression = b.EndTable();
      }
      b.StartTable();
      b.ForceScalar<int64_t>(0, batch.length);
      b.AddRef(1, nodes);
      b.AddRef(2, buffers);
      if (claimed_length) b.AddRef(3, compression);
      return b.EndTable();
    };
    const std::string framed = message(3, header, static_cast<int64_t>(body.size()));
    blocks.push_back({static_cast<int64_t>(file.size()), static_cast<int64_t>(framed.size()),
                      static_cast<int64_t>(body.size())});
    file += framed;
    file += body;
  }
  FbBuilder b;
  const auto schema = schema_table(b);
  std::string block_bytes;
  for (const auto& blk : blocks) {
    const int32_t meta = static_cast<int32_t>(blk[1]);
    const int32_t pad = 0;
    block_bytes.append(reinterpret_cast<const char*>(&blk[0]), 8);
    block_bytes.append(reinterpret_cast<const char*>(&meta), 4);
    block_bytes.append(reinterpret_cast<const char*>(&pad), 4);
    block_bytes.append(reinterpret_cast<const char*>(&blk[2]), 8);
  }
  const auto record_batches = b.CreateVectorOfStructs(block_bytes.data(), 24, blocks.size(), 8);
  b.StartTable();
  b.ForceScalar<int16_t>(0, 4);
  b.AddRef(1, schema);
  b.AddRef(3, record_batches);
  const std::string footer = b.Finish(b.EndTable());
  file += footer;
  const int32_t footer_length = static_cast<int32_t>(footer.size());
  file.append(reinterpret_cast<const char*>(&footer_length), 4);
  file += "ARROW1";
  return file;
}

TEST(IpcReader, HandBuiltFile) {
  const std::string file = HandBuiltFile();
  WriteFuzzSeed("ipc_file_fuzz", "hand-built", file);
  ASSERT_OK_AND_ASSIGN(auto reader, IpcFileReader::Open(BufferFromString(file)));
  const FieldPtr& field = reader->schema()->field(0);
  EXPECT_EQ(field->ToString(), MakeField("x", Int32(), true, {{"origin", "hand"}})->ToString());
  ASSERT_EQ(reader->num_record_batches(), 2);
  ASSERT_OK_AND_ASSIGN(RecordBatchPtr first, reader->ReadRecordBatch(0));
  ASSERT_OK_AND_ASSIGN(RecordBatchPtr second, reader->ReadRecordBatch(1));
  EXPECT_TRUE(ArraysEqual(*first->column(0), *testing::I32({7, std::nullopt, -9})))
      << first->column(0)->ToString();
  EXPECT_TRUE(ArraysEqual(*second->column(0), *testing::I32({40, 41})));
  EXPECT_TRUE(reader->ReadRecordBatch(2).status().Is(ArrowCode::kOutOfRange));
}

// Headers whose offsets are shared, and buffers claiming vast lengths, are
// refused promptly instead of expanding.
TEST(IpcReader, HostileHeadersStayBounded) {
  ASSERT_OK_AND_ASSIGN(auto reader,
                       IpcFileReader::Open(BufferFromString(HandBuiltFile(int64_t{1} << 40))));
  const Status st = reader->ReadRecordBatch(0).status();
  EXPECT_TRUE(st.Is(ArrowCode::kInvalid)) << Describe(st);
  EXPECT_THAT(st.message(), ::testing::HasSubstr("decoding limit"));

  // A field whose 64 children are all the same table, ten levels deep.
  fb::FbBuilder b;
  b.StartTable();
  const auto null_type = b.EndTable();
  b.StartTable();
  b.ForceScalar<uint8_t>(2, 1);  // Type.Null
  b.AddRef(3, null_type);
  auto level = b.EndTable();
  for (int depth = 0; depth < 10; ++depth) {
    const auto children = b.CreateVectorOfRefs(std::vector<fb::FbBuilder::Ref>(64, level));
    b.StartTable();
    const auto struct_type = b.EndTable();
    b.StartTable();
    b.ForceScalar<uint8_t>(2, 13);  // Type.Struct_
    b.AddRef(3, struct_type);
    b.AddRef(5, children);
    level = b.EndTable();
  }
  const auto fields = b.CreateVectorOfRefs({level});
  b.StartTable();
  b.AddRef(1, fields);
  const auto schema = b.EndTable();
  const auto blocks = b.CreateVectorOfStructs(nullptr, 24, 0, 8);
  b.StartTable();
  b.ForceScalar<int16_t>(0, 4);
  b.AddRef(1, schema);
  b.AddRef(3, blocks);
  const std::string footer = b.Finish(b.EndTable());
  std::string file("ARROW1\0\0", 8);
  file += footer;
  const int32_t footer_length = static_cast<int32_t>(footer.size());
  file.append(reinterpret_cast<const char*>(&footer_length), 4);
  file += "ARROW1";
  const Status shared = IpcFileReader::Open(BufferFromString(file)).status();
  EXPECT_TRUE(shared.Is(ArrowCode::kInvalid)) << Describe(shared);
  EXPECT_THAT(shared.message(), ::testing::HasSubstr("too large"));
}

// Every truncation and every single-byte change of valid files gives an error
// or a valid batch, never a crash (the sanitizers watch).
TEST(IpcReader, DamagedInputNeverCrashes) {
  std::mt19937_64 rng(3);
  auto schema =
      MakeSchema({MakeField("l", List(Utf8())), MakeField("d", Dictionary(Int8(), Int32()))});
  std::vector<RecordBatchPtr> batches;
  ArrayPtr l = RandomInput(schema->field(0)->type(), 6, true, true, rng);
  ArrayPtr d = RandomInput(schema->field(1)->type(), 6, false, true, rng);
  ASSERT_OK_AND_ASSIGN(RecordBatchPtr b, RecordBatch::Make(schema, {l, d}));
  for (CompressionCodec codec : {CompressionCodec::kNone, CompressionCodec::kZstd}) {
    IpcWriteOptions options;
    options.compression = codec;
    ASSERT_OK_AND_ASSIGN(std::string file, WriteIpcFile(schema, {b}, options));
    ASSERT_OK_AND_ASSIGN(std::string stream, WriteIpcStream(schema, {b}, options));
    for (size_t n = 0; n < file.size(); ++n) {
      ReadFile(file.substr(0, n)).status().IgnoreError();
      ReadStream(stream.substr(0, std::min(n, stream.size()))).status().IgnoreError();
    }
    for (size_t i = 0; i < file.size(); ++i) {
      for (uint8_t x : {0x01, 0x80, 0xFF}) {
        std::string damaged = file;
        damaged[i] = static_cast<char>(damaged[i] ^ x);
        ReadFile(damaged).status().IgnoreError();
        if (i < stream.size()) {
          std::string s = stream;
          s[i] = static_cast<char>(s[i] ^ x);
          ReadStream(s).status().IgnoreError();
        }
      }
    }
  }
  const std::string good = HandBuiltFile();
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  const Status st = ReadFile(bad_magic).status();
  EXPECT_TRUE(st.Is(ArrowCode::kInvalid)) << Describe(st);
}

}  // namespace
}  // namespace vantri::arrow::ipc
