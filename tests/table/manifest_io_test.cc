#include "engine/table/manifest_io.h"

#include "engine/core/error.h"
#include "lib/base/strings.h"
#include "tests/table/table_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using table_testing::ErrorText;
using table_testing::SampleManifestMessage;

uint64_t LoadLe(std::string_view bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return v;
}

std::string Le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string Footer(uint64_t position, std::string_view magic = "QRNX") {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(position >> (8 * i)));
  out += std::string("\x07\x00\x09\x00", 4);  // any version numbers are accepted
  out += magic;
  return out;
}

class ManifestIoTest : public ::testing::Test {
 protected:
  Manifest MakeManifest() {
    pb::Manifest message = SampleManifestMessage();
    message.index_section.reset();
    message.transaction_section.reset();
    Result<Manifest> m = Manifest::FromProtobuf(message);
    EXPECT_OK(m.status());
    return std::move(m).value();
  }
  std::string Read(const ObjectPath& path) { return store_->read_all(path).value().ToString(); }
  ObjectPath Put(std::string_view name, std::string_view bytes) {
    ObjectPath path = ObjectPath::FromLoose(name);
    EXPECT_OK(store_->put(path, bytes).status());
    return path;
  }

  std::shared_ptr<ObjectStore> store_ = ObjectStore::Memory();
};

TEST_F(ManifestIoTest, MinimalLayoutAndRoundTrip) {
  Manifest m = MakeManifest();
  const ObjectPath path = ObjectPath::FromLoose("t/_versions/1.manifest");
  ASSERT_OK_AND_ASSIGN(WrittenObject written,
                       WriteManifestObject(*store_, m, std::nullopt, path, std::nullopt));
  const std::string file = Read(path);
  const std::string message = pb::EncodeManifest(m.ToProtobuf());
  ASSERT_EQ(file.size(), message.size() + 20);
  EXPECT_EQ(written.size, file.size());
  EXPECT_EQ(LoadLe(file, 0, 4), message.size());
  EXPECT_EQ(file.substr(4, message.size()), message);
  EXPECT_EQ(LoadLe(file, file.size() - 16, 8), 0u);
  EXPECT_EQ(LoadLe(file, file.size() - 8, 2), 0u);
  EXPECT_EQ(LoadLe(file, file.size() - 6, 2), 2u);
  EXPECT_EQ(file.substr(file.size() - 4), "QRNX");
  table_testing::WriteSeed("manifest_fuzz", "manifest_file", file);

  ASSERT_OK_AND_ASSIGN(Manifest back, ReadManifest(*store_, path, std::nullopt));
  EXPECT_EQ(back.ToProtobuf(), m.ToProtobuf());
  // A stale known size is corrected by one read with the store's size.
  ASSERT_OK_AND_ASSIGN(back, ReadManifest(*store_, path, file.size() - 3));
  EXPECT_EQ(back.version, m.version);
}

TEST_F(ManifestIoTest, SectionsAndIndexes) {
  Manifest m = MakeManifest();
  IndexMetadata entry;
  entry.uuid[0] = 1;
  entry.name = "by_id";
  entry.fragment_bitmap = Bitmap::Of({0, 7});
  pb::Transaction txn;
  txn.read_version = 2;
  txn.operation = pb::Restore{1};
  const ObjectPath path = ObjectPath::FromLoose("t/_versions/2.manifest");
  ASSERT_OK(WriteManifestObject(*store_, m, std::vector<IndexMetadata>{entry, entry}, path, txn)
                .status());
  EXPECT_EQ(m.index_section, 0u);
  ASSERT_TRUE(m.transaction_section.has_value());
  ASSERT_OK_AND_ASSIGN(Manifest back, ReadManifest(*store_, path, std::nullopt));
  EXPECT_EQ(back.index_section, m.index_section);
  EXPECT_EQ(back.transaction_section, m.transaction_section);
  const ManifestLocation location{2, path, std::nullopt, ManifestNamingScheme::kV1, std::nullopt};
  ASSERT_OK_AND_ASSIGN(std::vector<IndexMetadata> indices,
                       ReadManifestIndexes(*store_, location, back));
  ASSERT_EQ(indices.size(), 2u);
  EXPECT_EQ(indices[1].name, "by_id");
  EXPECT_EQ(indices[1].fragment_bitmap->ToVector(), (std::vector<uint32_t>{0, 7}));
  ASSERT_OK_AND_ASSIGN(std::optional<pb::Transaction> read_txn,
                       ReadManifestTransaction(*store_, location, back));
  EXPECT_EQ(read_txn, txn);

  // An empty entry list still writes a zero-length section; a transaction
  // alone starts at 0 and leaves index_section unset.
  Manifest empty = MakeManifest();
  const ObjectPath p2 = ObjectPath::FromLoose("t/_versions/3.manifest");
  ASSERT_OK(
      WriteManifestObject(*store_, empty, std::vector<IndexMetadata>{}, p2, std::nullopt).status());
  EXPECT_EQ(empty.index_section, 0u);
  EXPECT_EQ(Read(p2).substr(0, 4), std::string(4, '\0'));
  ASSERT_OK_AND_ASSIGN(back, ReadManifest(*store_, p2, std::nullopt));
  ASSERT_OK_AND_ASSIGN(indices, ReadManifestIndexes(*store_, location, MakeManifest()));
  EXPECT_TRUE(indices.empty());  // no index section: nothing is read
  Manifest txn_only = MakeManifest();
  ASSERT_OK(WriteManifestObject(*store_, txn_only, std::nullopt, p2, txn).status());
  EXPECT_EQ(txn_only.transaction_section, 0u);
  EXPECT_FALSE(txn_only.index_section.has_value());

  // The second entry fails to convert: no entries at all.
  IndexMetadata bad = entry;
  Manifest with_bad = MakeManifest();
  const ObjectPath p3 = ObjectPath::FromLoose("t/_versions/4.manifest");
  std::string section;
  pb::IndexMetadata no_uuid = bad.ToProtobuf();
  no_uuid.uuid.reset();
  pb::EncodeIndexSection({bad.ToProtobuf(), no_uuid}, &section);
  with_bad.index_section = 0;
  const std::string message = pb::EncodeManifest(with_bad.ToProtobuf());
  const std::string file =
      Le32(section.size()) + section + Le32(message.size()) + message + Footer(4 + section.size());
  Put(p3.str(), file);
  ASSERT_OK_AND_ASSIGN(back, ReadManifest(*store_, p3, std::nullopt));
  Result<std::vector<IndexMetadata>> failed =
      ReadManifestIndexes(*store_, {4, p3, file.size(), ManifestNamingScheme::kV1, {}}, back);
  EXPECT_EQ(ErrorText(failed.status()), "uuid field does not exist in Index metadata");
}

TEST_F(ManifestIoTest, LargeManifestNeedsSecondRead) {
  Manifest m = MakeManifest();
  m.config["big"] = std::string(100000, 'x');
  const ObjectPath path = ObjectPath::FromLoose("t/_versions/9.manifest");
  ASSERT_OK(WriteManifestObject(*store_, m, std::nullopt, path, std::nullopt).status());
  ASSERT_OK_AND_ASSIGN(Manifest back, ReadManifest(*store_, path, std::nullopt));
  EXPECT_EQ(back.config.at("big").size(), 100000u);
}

TEST_F(ManifestIoTest, ReadErrors) {
  std::string msg;
  for (int i = 0; i < 50; ++i) msg += std::string("\x18\x01", 2);  // version = 1, repeated
  struct Case {
    const char* name;
    std::string file;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"short", "QRNX", ErrorKind::kCorruptFile,
       "Invalid format: file size is smaller than 16 bytes"},
      {"magic", Le32(0) + Footer(0, "QRNY"), ErrorKind::kCorruptFile,
       "Invalid format: magic number does not match"},
      {"length", Le32(101) + msg + Footer(0), ErrorKind::kInvalidInput,
       "Invalid format: manifest length does not match. Expected 101, got 100"},
      {"extra byte", Le32(100) + msg + "x" + Footer(0), ErrorKind::kInvalidInput,
       "Invalid format: manifest length does not match. Expected 100, got 101"},
      {"position past end", Le32(0) + Footer(1000), ErrorKind::kInvalidInput, ""},
      {"position in footer", Le32(0) + Footer(10), ErrorKind::kInvalidInput, ""},
      {"bad message", Le32(1) + std::string("\x00", 1) + Footer(0), ErrorKind::kIO, ""},
  };
  for (const Case& c : cases) {
    const ObjectPath path = Put(StrCat("bad/", c.name[0], c.file.size()), c.file);
    for (std::optional<uint64_t> size :
         {std::optional<uint64_t>(), std::optional<uint64_t>(c.file.size())}) {
      Result<Manifest> m = ReadManifest(*store_, path, size);
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_TRUE(m.status().Is(c.kind)) << c.name << ": " << m.status().ToString();
      if (!c.text.empty()) {
        EXPECT_EQ(ErrorText(m.status()), c.text) << c.name;
      }
    }
    table_testing::WriteSeed("manifest_fuzz", c.name, c.file);
  }
  // Twenty bytes: an empty manifest message.
  const ObjectPath empty = Put("ok/empty", Le32(0) + Footer(0));
  ASSERT_OK_AND_ASSIGN(Manifest m, ReadManifest(*store_, empty, std::nullopt));
  EXPECT_EQ(m.version, 0u);
  // A missing object is an IO error, also with a size given (no retry).
  Result<Manifest> missing = ReadManifest(*store_, ObjectPath::FromLoose("none"), 100);
  EXPECT_TRUE(missing.status().Is(ErrorKind::kIO));
}

TEST(FramingTest, LengthLimit) {
  EXPECT_OK(CheckFramedLength(UINT32_MAX));
  Status too_long = CheckFramedLength(uint64_t{UINT32_MAX} + 1);
  EXPECT_TRUE(too_long.Is(ErrorKind::kInvalidInput));
}

TEST(DataFileSizeTest, RecordedOrAskedOfTheStore) {
  std::shared_ptr<ObjectStore> store = ObjectStore::Memory();
  const ObjectPath base = ObjectPath::FromLoose("t");
  ASSERT_OK(store->put(ObjectPath::FromLoose("t/data/a.quarn"), std::string(1234, 'a')).status());
  ASSERT_OK(store->put(ObjectPath::FromLoose("t/data/empty.quarn"), "").status());
  DataFile file;
  file.path = "missing.quarn";
  file.file_size_bytes = 1;
  EXPECT_EQ(DataFileSize(*store, base, file).ValueOr(0), 1u);
  file.file_size_bytes = 0;
  EXPECT_FALSE(DataFileSize(*store, base, file).ok());
  file.path = "a.quarn";
  file.base_id = 3;
  EXPECT_EQ(DataFileSize(*store, base, file).ValueOr(0), 1234u);
  file.path = "empty.quarn";
  Result<uint64_t> empty = DataFileSize(*store, base, file);
  EXPECT_TRUE(empty.status().Is(ErrorKind::kInternal));
  EXPECT_EQ(ErrorText(empty.status()), "File empty.quarn has size 0");
  file.path = "../escape";
  EXPECT_FALSE(DataFileSize(*store, base, file).ok());
}

}  // namespace
}  // namespace vantri::quarn
