// The object writer and the framing of messages and file tails.

#include "engine/io/writer.h"

#include <atomic>
#include <mutex>

#include "engine/core/error.h"
#include "engine/io/ivf_metadata.h"
#include "engine/io/messages.h"
#include "engine/io/object_store.h"
#include "tests/io/io_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using namespace io_testing;  // NOLINT

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.append(StrFormat("{}{}", "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]));
  }
  return out;
}

// Records uploads and can fail parts with a given error text.
class RecordingClient final : public ObjectClient,
                              public std::enable_shared_from_this<RecordingClient> {
 public:
  struct Upload final : public MultipartUpload {
    Upload(std::shared_ptr<RecordingClient> owner, std::unique_ptr<MultipartUpload> inner)
        : owner(owner), inner(std::move(inner)) {}
    std::string DebugString() const override { return "Upload"; }
    Status PutPart(size_t index, ByteBuffer data) override {
      {
        std::lock_guard<std::mutex> lock(owner->mu);
        owner->part_sizes.push_back(data.size());
        if (owner->resets_to_inject > 0) {
          --owner->resets_to_inject;
          return GenericStoreError("Recording",
                                   Status::Make(BaseCode::kIo, "Connection Reset By Peer"));
        }
      }
      return inner->PutPart(index, std::move(data));
    }
    Result<PutResult> Complete() override {
      owner->completes++;
      return inner->Complete();
    }
    Status Abort() override {
      owner->aborts++;
      return inner->Abort();
    }
    std::shared_ptr<RecordingClient> owner;
    std::unique_ptr<MultipartUpload> inner;
  };

  std::string DisplayName() const override { return "Recording"; }
  Result<PutResult> PutOpts(const ObjectPath& l, ByteBuffer p, const PutOptions& o) override {
    puts++;
    return inner->PutOpts(l, std::move(p), o);
  }
  Result<std::unique_ptr<MultipartUpload>> PutMultipart(const ObjectPath& l) override {
    creates++;
    ASSIGN_OR_RETURN(auto upload, inner->PutMultipart(l));
    return std::unique_ptr<MultipartUpload>(
        std::make_unique<Upload>(shared_from_this(), std::move(upload)));
  }
  Result<GetResult> Get(const ObjectPath& l) override { return inner->Get(l); }
  Result<ByteBuffer> GetRange(const ObjectPath& l, uint64_t s, uint64_t e) override {
    return inner->GetRange(l, s, e);
  }
  Result<ObjectMeta> Head(const ObjectPath& l) override { return inner->Head(l); }
  Status Delete(const ObjectPath& l) override { return inner->Delete(l); }
  std::unique_ptr<Stream<ObjectMeta>> List(const std::optional<ObjectPath>& p) override {
    return inner->List(p);
  }
  Result<ListResult> ListWithDelimiter(const std::optional<ObjectPath>& p) override {
    return inner->ListWithDelimiter(p);
  }
  Status Copy(const ObjectPath& a, const ObjectPath& b) override { return inner->Copy(a, b); }
  Status Rename(const ObjectPath& a, const ObjectPath& b) override { return inner->Rename(a, b); }
  Status CopyIfNotExists(const ObjectPath& a, const ObjectPath& b) override {
    return inner->CopyIfNotExists(a, b);
  }
  Status RenameIfNotExists(const ObjectPath& a, const ObjectPath& b) override {
    return inner->RenameIfNotExists(a, b);
  }

  std::shared_ptr<ObjectClient> inner = MakeInMemoryClient();
  std::mutex mu;
  std::vector<size_t> part_sizes;
  int resets_to_inject = 0;
  std::atomic<int> puts{0}, creates{0}, completes{0}, aborts{0};
};

ObjectWriterOptions SmallParts(uint64_t initial, uint64_t concurrency = 2) {
  ObjectWriterOptions options;
  options.initial_upload_size = initial;
  options.part_size_step = initial;
  options.upload_concurrency = concurrency;
  options.reset_pause_min_ms = 0;
  options.reset_pause_max_ms = 1;
  return options;
}

TEST(ObjectWriterTest, SizesAroundTheFirstBuffer) {
  struct Case {
    size_t content;
    int puts;
    std::vector<size_t> parts;
  };
  const std::vector<Case> cases = {
      {0, 1, {}}, {7, 1, {}}, {8, 0, {8}}, {9, 0, {8, 1}}, {40, 0, {8, 8, 8, 8, 8}},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<RecordingClient>();
    ObjectWriter writer(client, P("obj"), SmallParts(8));
    std::string content = Pattern(c.content);
    // Odd-sized writes cross part boundaries.
    for (size_t at = 0; at < content.size(); at += 3) {
      ASSERT_OK(writer.Write(std::string_view(content).substr(at, 3)));
    }
    ASSERT_OK_AND_ASSIGN(uint64_t told, writer.Tell());
    EXPECT_EQ(told, c.content);
    ASSERT_OK_AND_ASSIGN(WriteResult result, writer.Shutdown());
    EXPECT_EQ(result.size, c.content);
    EXPECT_EQ(client->puts.load(), c.puts) << c.content;
    std::vector<size_t> sizes = client->part_sizes;
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    EXPECT_EQ(sizes, c.parts) << c.content;
    ASSERT_OK_AND_ASSIGN(GetResult stored, client->inner->Get(P("obj")));
    EXPECT_EQ(stored.bytes.view(), content);
  }
}

TEST(ObjectWriterTest, PartSizesGrowEveryHundredParts) {
  ObjectWriterOptions options;
  options.initial_upload_size = 5 * 1024 * 1024;
  EXPECT_EQ(ObjectWriter::NextPartCapacity(options, 0), 5u << 20);
  EXPECT_EQ(ObjectWriter::NextPartCapacity(options, 99), 5u << 20);
  EXPECT_EQ(ObjectWriter::NextPartCapacity(options, 100), 10u << 20);
  EXPECT_EQ(ObjectWriter::NextPartCapacity(options, 200), 15u << 20);
  options.initial_upload_size = 8 << 20;
  EXPECT_EQ(ObjectWriter::NextPartCapacity(options, 50), 8u << 20);
  EXPECT_EQ(ObjectWriter::NextPartCapacity(options, 150), 10u << 20);
  options.use_constant_size_upload_parts = true;
  EXPECT_EQ(ObjectWriter::NextPartCapacity(options, 250), 8u << 20);
}

TEST(ObjectWriterTest, ConnectionResetsAreResubmittedUpToTheLimit) {
  auto client = std::make_shared<RecordingClient>();
  client->resets_to_inject = 2;
  ObjectWriterOptions options = SmallParts(4, 1);
  options.max_conn_reset_retries = 2;
  {
    ObjectWriter writer(client, P("r"), options);
    ASSERT_OK(writer.Write(Pattern(10)));
    ASSERT_OK_AND_ASSIGN(WriteResult result, writer.Shutdown());
    EXPECT_EQ(result.size, 10u);
    ASSERT_OK_AND_ASSIGN(GetResult stored, client->inner->Get(P("r")));
    EXPECT_EQ(stored.bytes.view(), Pattern(10));
  }
  client->resets_to_inject = 3;
  ObjectWriter writer(client, P("s"), options);
  Status written = writer.Write(Pattern(12));
  Result<WriteResult> shut = writer.Shutdown();
  ASSERT_FALSE(written.ok() && shut.ok());
  std::string text = written.ok() ? shut.status().ToString() : written.ToString();
  EXPECT_NE(text.find("Hit max retries (2) for connection reset"), std::string::npos) << text;
}

TEST(ObjectWriterTest, FailedShutdownNamesThePath) {
  auto client = std::make_shared<RecordingClient>();
  client->resets_to_inject = 100;
  ObjectWriterOptions options = SmallParts(4, 4);
  options.max_conn_reset_retries = 0;
  ObjectWriter writer(client, P("data/x.bin"), options);
  static_cast<void>(writer.Write("abcdef"));
  Result<WriteResult> shut = writer.Shutdown();
  ASSERT_FALSE(shut.ok());
  EXPECT_EQ(AsQuarnError(shut.status())->kind(), ErrorKind::kIO);
  EXPECT_NE(shut.status().ToString().find("failed to shutdown object writer for data/x.bin: "),
            std::string::npos)
      << shut.status().ToString();
}

TEST(ObjectWriterTest, DroppedWriterAbortsAndLeavesNothing) {
  auto client = std::make_shared<RecordingClient>();
  {
    ObjectWriter writer(client, P("half"), SmallParts(4));
    ASSERT_OK(writer.Write(Pattern(9)));
  }
  for (int i = 0; i < 1000 && client->aborts.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(client->aborts.load(), 1);
  EXPECT_FALSE(client->inner->Head(P("half")).ok());
}

TEST(MessageFramingTest, FooterAndMessageBytes) {
  auto store = ObjectStore::Memory();
  ASSERT_OK_AND_ASSIGN(auto writer, store->create(P("f")));
  ASSERT_OK_AND_ASSIGN(uint64_t p0, WriteMessageBytes(*writer, "0123456789"));
  ASSERT_OK_AND_ASSIGN(uint64_t p1, WriteMessageBytes(*writer, "abc"));
  ASSERT_OK_AND_ASSIGN(uint64_t p2, WriteMessageBytes(*writer, ""));
  EXPECT_EQ(p0, 0u);
  EXPECT_EQ(p1, 14u);
  EXPECT_EQ(p2, 21u);
  ASSERT_OK(WriteFooter(*writer, 258, 0, 2, "QRNX"));
  ASSERT_OK(writer->Shutdown().status());
  ASSERT_OK_AND_ASSIGN(ByteBuffer bytes, store->read_all(P("f")));
  EXPECT_EQ(Hex(bytes.view().substr(0, 4)), "0A 00 00 00");
  EXPECT_EQ(Hex(bytes.view().substr(21, 4)), "00 00 00 00");
  EXPECT_EQ(Hex(bytes.view().substr(25)), "02 01 00 00 00 00 00 00 00 00 02 00 51 52 4E 58");

  ASSERT_OK_AND_ASSIGN(auto other, store->create(P("g")));
  ASSERT_OK(WriteFooter(*other, 1000, 0, 2, "QRNX"));
  ASSERT_OK(other->Shutdown().status());
  ASSERT_OK_AND_ASSIGN(ByteBuffer footer, store->read_all(P("g")));
  EXPECT_EQ(Hex(footer.view()), "E8 03 00 00 00 00 00 00 00 00 02 00 51 52 4E 58");
  ASSERT_OK_AND_ASSIGN(uint64_t offset, ReadMetadataOffset(footer.view()));
  EXPECT_EQ(offset, 1000u);
  ASSERT_OK_AND_ASSIGN(auto version, ReadVersion(footer.view()));
  EXPECT_EQ(version, std::make_pair(uint16_t{0}, uint16_t{2}));
  testing::WriteFuzzSeed("messages_fuzz", "footer", footer.view());
  testing::WriteFuzzSeed("messages_fuzz", "messages", bytes.view());
}

// A reader over fixed bytes that records the ranges asked of it.
class RecordingReader final : public Reader {
 public:
  RecordingReader(std::string bytes, uint64_t block) : bytes_(std::move(bytes)), block_(block) {}
  std::string DebugString() const override { return "RecordingReader"; }
  size_t DeepSizeOfChildren() const override { return 0; }
  size_t DeepSizeOf() const override { return sizeof(*this); }
  const ObjectPath& path() const override { return path_; }
  uint64_t block_size() const override { return block_; }
  uint64_t io_parallelism() const override { return 1; }
  Result<uint64_t> Size() override { return bytes_.size(); }
  Result<ByteBuffer> GetRange(uint64_t start, uint64_t end) override {
    ranges.emplace_back(start, end);
    if (start >= end || end > bytes_.size())
      return StoreError(StoreErrorCode::kGeneric, "bad range");
    return ByteBuffer::CopyOf(std::string_view(bytes_).substr(start, end - start));
  }
  Result<ByteBuffer> GetAll() override { return ByteBuffer::CopyOf(bytes_); }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;

 private:
  std::string bytes_;
  uint64_t block_;
  ObjectPath path_;
};

std::string Framed(std::string_view body) {
  std::string out(4, '\0');
  auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + std::string(body);
}

TEST(ReadMessageTest, OneReadForSmallMessagesTwoForLarge) {
  struct Case {
    std::string name;
    std::string file;
    uint64_t position;
    uint64_t block;
    std::string body;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  };
  const std::vector<Case> cases = {
      {"empty message", Framed("") + "tail", 0, 16, "", {{0, 8}}},
      {"fits the block exactly", Framed("123456") + "zz", 0, 10, "123456", {{0, 10}}},
      {"one byte more", Framed("1234567") + "zz", 0, 10, "1234567", {{0, 10}, {10, 11}}},
      {"ends at the file end",
       "xx" + Framed(std::string(30, 'm')),
       2,
       8,
       std::string(30, 'm'),
       {{2, 10}, {10, 36}}},
  };
  for (const Case& c : cases) {
    RecordingReader reader(c.file, c.block);
    ASSERT_OK_AND_ASSIGN(ByteBuffer body, ReadMessageBytes(reader, c.position));
    EXPECT_EQ(body.view(), c.body) << c.name;
    EXPECT_EQ(reader.ranges, c.ranges) << c.name;
  }
}

TEST(ReadMessageTest, HostileFramingIsAnError) {
  struct Case {
    std::string name;
    std::string file;
    uint64_t position;
  };
  const std::vector<Case> cases = {
      {"position past the end", "abcd", 5},
      {"position at the end", "abcd", 4},
      {"no room for the length", "abcdef", 3},
      {"length past the end", Framed("abc").substr(0, 6), 0},
      {"huge length", std::string("\xff\xff\xff\xff", 4) + "x", 0},
  };
  for (const Case& c : cases) {
    RecordingReader reader(c.file, 4096);
    Result<ByteBuffer> got = ReadMessageBytes(reader, c.position);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(AsQuarnError(got.status())->kind(), ErrorKind::kIO) << c.name;
    EXPECT_NE(got.status().ToString().find("file size is too small"), std::string::npos) << c.name;
    for (const auto& [s, e] : reader.ranges) EXPECT_LT(s, e) << c.name;
  }
  EXPECT_FALSE(ReadMessageBytesFromBuf(ByteBuffer::CopyOf(Framed("abc").substr(0, 5))).ok());
  ASSERT_OK_AND_ASSIGN(ByteBuffer fine, ReadMessageBytesFromBuf(ByteBuffer::CopyOf(Framed("abc"))));
  EXPECT_EQ(fine.view(), "abc");
}

TEST(ReadMessageTest, ShortTailsShowTheirBytes) {
  std::string tail("\x00\t\n\r\"\\A\x7f", 8);
  tail += std::string(7, 'z');
  Result<uint64_t> offset = ReadMetadataOffset(tail);
  ASSERT_FALSE(offset.ok());
  EXPECT_NE(
      offset.status().ToString().find(
          "does not have sufficient data, len: 15, bytes: b\"\\0\\t\\n\\r\\\"\\\\A\\x7fzzzzzzz\""),
      std::string::npos)
      << offset.status().ToString();
  EXPECT_FALSE(ReadVersion("1234567").ok());
  ASSERT_OK_AND_ASSIGN(auto version, ReadVersion(std::string("\x03\x00\x04\x00QRNX", 8)));
  EXPECT_EQ(version, std::make_pair(uint16_t{3}, uint16_t{4}));
}

TEST(ReadMessageTest, FooterMessageFromTheTailOrTheFile) {
  auto file_with = [](std::string_view body, size_t padding) {
    std::string file(padding, 'p');
    uint64_t position = file.size();
    file += Framed(body);
    std::string footer(8, '\0');
    for (int i = 0; i < 8; ++i) footer[i] = static_cast<char>((position >> (8 * i)) & 0xff);
    return file + footer + std::string("\0\0\x02\0QRNX", 8);
  };
  // Message of 4 + 6 bytes and a 16-byte footer: 26 bytes from the message on.
  RecordingReader inside(file_with("meta!!", 10), 26);
  ASSERT_OK_AND_ASSIGN(ByteBuffer from_tail, ReadFooterMessageBytes(inside));
  EXPECT_EQ(from_tail.view(), "meta!!");
  EXPECT_EQ(inside.ranges.size(), 1u);
  RecordingReader before(file_with("meta!!", 10), 25);
  ASSERT_OK_AND_ASSIGN(ByteBuffer from_file, ReadFooterMessageBytes(before));
  EXPECT_EQ(from_file.view(), "meta!!");
  EXPECT_EQ(before.ranges.size(), 2u);
  RecordingReader tiny(std::string(15, 'x'), 64);
  EXPECT_NE(ReadFooterMessageBytes(tiny).status().ToString().find("does not have sufficient data"),
            std::string::npos);
  std::string beyond = std::string(8, '\xff') + std::string("\0\0\x02\0QRNX", 8);
  RecordingReader past(beyond, 64);
  EXPECT_FALSE(ReadFooterMessageBytes(past).ok());
}

TEST(IvfMetadataTest, PositionDocument) {
  struct Case {
    std::string text;
    std::optional<uint64_t> position;
  };
  const std::vector<Case> cases = {
      {R"({"pb_position": 123, "other": [1, 2]})", 123},
      {"[77]", 77},
      {R"({"other": 1})", std::nullopt},
      {"123", std::nullopt},
      {R"({"pb_position": -1})", std::nullopt},
      {R"({"pb_position": 1} x)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<uint64_t> got = ParseIvfMetadata(c.text);
    if (c.position.has_value()) {
      ASSERT_OK(got.status());
      EXPECT_EQ(*got, *c.position);
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_TRUE(IsKind(got.status(), ErrorKind::kIndex));
      EXPECT_EQ(got.status().message().rfind("Failed to parse IVF metadata: ", 0), 0u)
          << got.status().message();
    }
  }
  RecordingReader reader("xyz" + Framed("model"), 4096);
  ASSERT_OK_AND_ASSIGN(ByteBuffer model, ReadIvfMessageBytes({{"quarn:ivf", "[3]"}}, reader));
  EXPECT_EQ(model.view(), "model");
  Result<ByteBuffer> absent = ReadIvfMessageBytes({}, reader);
  EXPECT_EQ(absent.status().message(), "quarn:ivf not found during search");
}

TEST(ReadMessageTest, LastBlock) {
  for (auto [size, block, start] :
       std::vector<std::tuple<size_t, uint64_t, uint64_t>>{{10, 10, 0}, {11, 10, 1}, {3, 10, 0}}) {
    RecordingReader reader(std::string(size, 'x'), block);
    ASSERT_OK_AND_ASSIGN(ByteBuffer last, ReadLastBlock(reader));
    EXPECT_EQ(reader.ranges.front().first, start);
    EXPECT_EQ(last.size(), size - start);
  }
}

}  // namespace
}  // namespace vantri::quarn
