#include "engine/table/manifest.h"

#include "engine/core/error.h"
#include "engine/table/index_metadata.h"
#include "tests/table/table_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using table_testing::Bytes;
using table_testing::ErrorText;
using table_testing::SampleFragment;
using table_testing::SampleManifestMessage;

pb::DataFragment FragmentWithRows(uint64_t id, uint64_t rows, std::optional<uint64_t> deleted,
                                  uint32_t major = 2, uint32_t minor = 0) {
  pb::DataFragment f;
  f.id = id;
  f.physical_rows = rows;
  f.files.push_back(pb::DataFile{"f.quarn", {0}, {0}, major, minor, 100, std::nullopt});
  if (deleted) f.deletion_file = pb::DeletionFile{0, 1, 1, *deleted, std::nullopt};
  return f;
}

TEST(ManifestRecordTest, RoundTripThroughRecord) {
  const pb::Manifest message = SampleManifestMessage();
  ASSERT_OK_AND_ASSIGN(Manifest m, Manifest::FromProtobuf(message));
  EXPECT_EQ(m.timestamp_ns, static_cast<unsigned __int128>(1700000000) * 1000000000u + 123456789u);
  EXPECT_EQ(m.tag, "t");
  EXPECT_EQ(m.fragment_row_offsets, (std::vector<uint64_t>{0, 8, 16}));
  EXPECT_EQ(m.data_storage_format, (DataStorageFormat{"quarn", "2.1"}));
  ASSERT_EQ(m.schema.fields.size(), 1u);
  ASSERT_EQ(m.schema.fields[0].children.size(), 1u);
  // Metadata values come back as text: each ill-formed byte is U+FFFD.
  EXPECT_EQ(m.schema.metadata.at("bin"), std::string("\xEF\xBF\xBD\0", 4));
  pb::Manifest expected = message;
  expected.schema_metadata["bin"] = m.schema.metadata.at("bin");
  expected.fields[1].metadata[""] = "\xEF\xBF\xBD";
  EXPECT_EQ(m.ToProtobuf(), expected);
}

TEST(ManifestRecordTest, StorageFormatInference) {
  struct Case {
    const char* name;
    std::vector<pb::DataFragment> fragments;
    uint64_t writer_flags;
    std::string expected;  // version text, or the error text
  } cases[] = {
      {"no fragments", {}, 0, "0.1"},
      {"no fragments, v2 flag", {}, kFlagDataFormatV2, "2.0"},
      {"empty file lists", {pb::DataFragment{}}, kFlagDataFormatV2, "2.0"},
      {"all 2.1", {FragmentWithRows(0, 1, {}, 2, 1), FragmentWithRows(1, 1, {}, 2, 1)}, 0, "2.1"},
      {"0.3 and 2.0 agree",
       {FragmentWithRows(0, 1, {}, 0, 3), FragmentWithRows(1, 1, {}, 2, 0)},
       0,
       "2.0"},
      {"mixed",
       {FragmentWithRows(0, 1, {}, 2, 0), FragmentWithRows(1, 1, {}, 2, 1)},
       0,
       "All data files must have the same version.  Detected both 2.0 and 2.1"},
      {"unknown", {FragmentWithRows(0, 1, {}, 3, 0)}, 0, "Unknown Quarn storage version: 3.0"},
  };
  for (const Case& c : cases) {
    pb::Manifest message;
    message.fragments = c.fragments;
    message.writer_feature_flags = c.writer_flags;
    Result<Manifest> m = Manifest::FromProtobuf(message);
    if (m.ok()) {
      EXPECT_EQ(m->data_storage_format.version, c.expected) << c.name;
      EXPECT_EQ(m->data_storage_format.file_format, "quarn") << c.name;
    } else {
      EXPECT_TRUE(m.status().Is(ErrorKind::kInvalidInput)) << c.name;
      EXPECT_EQ(ErrorText(m.status()), c.expected) << c.name;
    }
  }
  pb::Manifest given;
  given.data_format = pb::DataStorageFormat{"odd", "9.9"};
  ASSERT_OK_AND_ASSIGN(Manifest m, Manifest::FromProtobuf(given));
  EXPECT_EQ(m.data_storage_format.DebugString(),
            "DataStorageFormat { file_format: \"odd\", version: \"9.9\" }");
}

TEST(ManifestRecordTest, ConversionErrors) {
  pb::Manifest bad_deletion;
  bad_deletion.fragments = {FragmentWithRows(0, 3, 1)};
  bad_deletion.fragments[0].deletion_file->file_type = -1;
  Result<Manifest> m = Manifest::FromProtobuf(bad_deletion);
  EXPECT_TRUE(m.status().Is(ErrorKind::kNotSupported));
  EXPECT_EQ(ErrorText(m.status()), "Unknown deletion file type");

  pb::Manifest missing_row_ids;
  missing_row_ids.reader_feature_flags = kFlagStableRowIds;
  missing_row_ids.fragments = {SampleFragment(0), FragmentWithRows(1, 2, {})};
  m = Manifest::FromProtobuf(missing_row_ids);
  EXPECT_TRUE(m.status().Is(ErrorKind::kInternal));
  missing_row_ids.fragments.pop_back();
  EXPECT_OK(Manifest::FromProtobuf(missing_row_ids).status());

  pb::Manifest orphan;
  orphan.fields = {pb::Field{}};
  orphan.fields[0].parent_id = 5;
  m = Manifest::FromProtobuf(orphan);
  EXPECT_TRUE(m.status().Is(ErrorKind::kInvalidInput));
}

TEST(ManifestRecordTest, OffsetsSummaryAndFieldIds) {
  pb::Manifest message;
  message.fragments = {FragmentWithRows(0, 10, {}), FragmentWithRows(1, 0, {}),
                       FragmentWithRows(2, 7, {})};
  ASSERT_OK_AND_ASSIGN(Manifest m, Manifest::FromProtobuf(message));
  EXPECT_EQ(m.fragment_row_offsets, (std::vector<uint64_t>{0, 10, 10, 17}));
  EXPECT_FALSE((*m.fragments)[1].physical_rows.has_value());

  message.fragments = {FragmentWithRows(0, 100, 10), FragmentWithRows(1, 50, {}),
                       FragmentWithRows(2, 0, 5), FragmentWithRows(3, 9, 0)};
  ASSERT_OK_AND_ASSIGN(m, Manifest::FromProtobuf(message));
  const ManifestSummary s = m.Summary();
  EXPECT_EQ(s, (ManifestSummary{4, 4, 400, 3, 155, 15, 140}));
  EXPECT_EQ(s.ToStringMap().at("total_rows"), "140");
  EXPECT_EQ(Manifest{}.Summary().ToStringMap().size(), 7u);

  EXPECT_EQ(Manifest{}.MaxFieldId(), -1);
  pb::Field parent;
  parent.parent_id = -1;
  pb::Field child;
  child.id = 7;
  message.fields = {parent, child};
  message.fragments[0].files[0].fields = {9};
  ASSERT_OK_AND_ASSIGN(m, Manifest::FromProtobuf(message));
  EXPECT_EQ(m.MaxFieldId(), 9);
}

TEST(ManifestRecordTest, ConstructorsAndShallowClone) {
  Manifest previous = Manifest::Initial({}, std::make_shared<std::vector<Fragment>>(),
                                        DataStorageFormat::New(QuarnFileVersion::kStable), {});
  EXPECT_EQ(previous.version, 1u);
  EXPECT_EQ(previous.data_storage_format.version, "2.0");
  EXPECT_EQ(previous.writer_version, WriterVersion::Current());
  previous.version = 7;
  previous.branch = "b";
  previous.next_row_id = 40;
  previous.tag = "old";
  previous.writer_version = WriterVersion{"other", "1.0.0", {}, {}};
  Manifest next = Manifest::Successor(previous, {}, previous.fragments);
  EXPECT_EQ(next.version, 8u);
  EXPECT_EQ(next.branch, "b");
  EXPECT_EQ(next.next_row_id, 40u);
  EXPECT_FALSE(next.tag.has_value());
  EXPECT_EQ(next.writer_version, WriterVersion::Current());

  pb::Manifest message;
  message.fragments = {SampleFragment(0)};
  message.base_paths = {pb::BasePath{2, "old", false, "/old"}};
  ASSERT_OK_AND_ASSIGN(Manifest source, Manifest::FromProtobuf(message));
  Manifest clone = source.ShallowClone("ref", "/src", 2, std::nullopt, "1-x.txn");
  const Fragment& f = (*clone.fragments)[0];
  EXPECT_EQ(f.files[0].base_id, 2u);  // was absent
  EXPECT_EQ(f.files[1].base_id, 0u);  // kept
  EXPECT_EQ(f.deletion_file->base_id, 5u);
  EXPECT_EQ(clone.base_paths.at(2), (BasePath{2, "ref", true, "/src"}));
  EXPECT_FALSE((*source.fragments)[0].files[0].base_id.has_value());
}

TEST(ManifestRecordTest, DeepSizeCountsSharedFragmentsOnce) {
  ASSERT_OK_AND_ASSIGN(Manifest m, Manifest::FromProtobuf(SampleManifestMessage()));
  DeepSizeContext context;
  const size_t first = m.DeepSizeOf(context);
  const size_t second = Manifest(m).DeepSizeOf(context);  // shares the fragment list
  DeepSizeContext fresh;
  EXPECT_EQ(m.DeepSizeOf(fresh), first);
  EXPECT_LT(second, first);
  m.config["k"] = std::string(1000, 'x');
  DeepSizeContext third;
  EXPECT_GE(m.DeepSizeOf(third), first + 1000);
}

TEST(WriterVersionTest, CurrentAndLibraryVersion) {
  EXPECT_EQ(WriterVersion::Current(), (WriterVersion{"quarn", "2.0.0", {}, {}}));
  EXPECT_EQ(WriterVersion::FromPackageVersion("1.2.3-beta.1+b5"),
            (WriterVersion{"quarn", "1.2.3", "beta.1", "b5"}));
  EXPECT_EQ(WriterVersion({"quarn", "1.2.3", {}, {}}).QuarnLibraryVersion()->ToString(), "1.2.3");
  EXPECT_EQ(WriterVersion({"quarn", "1.2.3", "beta.1", {}}).QuarnLibraryVersion()->ToString(),
            "1.2.3-beta.1");
  EXPECT_FALSE(WriterVersion({"other", "1.2.3", {}, {}}).QuarnLibraryVersion().has_value());
  EXPECT_FALSE(WriterVersion({"quarn", "1.2", {}, {}}).QuarnLibraryVersion().has_value());
}

TEST(IndexMetadataTest, Conversions) {
  IndexMetadata entry;
  entry.uuid = UuidBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  entry.name = "idx";
  entry.fragment_bitmap = Bitmap::Of({1, 2, 5});
  entry.created_at_ms = 1704067200999;
  pb::IndexMetadata message = entry.ToProtobuf();
  // The bitmap of fragments 1, 2 and 5 without run containers: 22 bytes.
  EXPECT_EQ(message.fragment_bitmap,
            Bytes({0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 16, 0, 0, 0, 1, 0, 2, 0, 5, 0}));
  EXPECT_EQ(message.created_at, 1704067200999u);
  EXPECT_EQ(message.index_version, 0);
  ASSERT_OK_AND_ASSIGN(IndexMetadata back, IndexMetadata::FromProtobuf(message));
  EXPECT_EQ(back.fragment_bitmap->ToVector(), (std::vector<uint32_t>{1, 2, 5}));
  EXPECT_EQ(UuidToString(back.uuid), "01020304-0506-0708-090a-0b0c0d0e0f10");

  struct Case {
    const char* name;
    pb::IndexMetadata message;
    ErrorKind kind;
    const char* text;  // nullptr: only the kind is checked
  };
  pb::IndexMetadata no_uuid_bad_bitmap;
  no_uuid_bad_bitmap.fragment_bitmap = "junk";
  pb::IndexMetadata no_uuid;
  pb::IndexMetadata short_uuid;
  short_uuid.uuid = pb::Uuid{std::string(15, 'x')};
  pb::IndexMetadata long_uuid;
  long_uuid.uuid = pb::Uuid{std::string(17, 'x')};
  pb::IndexMetadata far_future = message;
  far_future.created_at = static_cast<uint64_t>(INT64_MAX);
  const Case cases[] = {
      {"bitmap first", no_uuid_bad_bitmap, ErrorKind::kIO, nullptr},
      {"no uuid", no_uuid, ErrorKind::kInvalidInput, "uuid field does not exist in Index metadata"},
      {"15 bytes", short_uuid, ErrorKind::kInvalidInput, "Protobuf UUID is malformed"},
      {"17 bytes", long_uuid, ErrorKind::kInvalidInput, "Protobuf UUID is malformed"},
      {"far future", far_future, ErrorKind::kInvalidInput, "Invalid timestamp in index metadata"},
  };
  for (const Case& c : cases) {
    Result<IndexMetadata> r = IndexMetadata::FromProtobuf(c.message);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.status().Is(c.kind)) << c.name;
    if (c.text != nullptr) {
      EXPECT_EQ(ErrorText(r.status()), c.text) << c.name;
    }
  }

  // A serialized empty bitmap is a present, empty set; -1 ms is just before 1970.
  pb::IndexMetadata edge = message;
  edge.fragment_bitmap = Bytes({0x3A, 0x30, 0, 0, 0, 0, 0, 0});
  edge.created_at = UINT64_MAX;
  edge.index_version.reset();
  ASSERT_OK_AND_ASSIGN(IndexMetadata e, IndexMetadata::FromProtobuf(edge));
  EXPECT_TRUE(e.fragment_bitmap.has_value() && e.fragment_bitmap->IsEmpty());
  EXPECT_EQ(e.created_at_ms, -1);
  EXPECT_EQ(e.index_version, 0);

  EXPECT_TRUE(AnyIs(pb::Any{"type.example.com/quarn.table.X", ""}, "/quarn.table.X"));
  EXPECT_FALSE(AnyIs(pb::Any{"quarn.table.X", ""}, "/quarn.table.X"));
  EXPECT_FALSE(AnyIs(pb::Any{"/.quarn.table.X", ""}, "/.quarn.table.X"));
  EXPECT_FALSE(AnyIs(pb::Any{"/quarn.table.Y", ""}, "/quarn.table.X"));

  std::vector<IndexMetadata> list = {entry, back, entry};
  list[1].name = "Idx";
  EXPECT_EQ(IndexesByName(list, "idx").size(), 2u);
  EXPECT_TRUE(IndexesByName(list, "idx ").empty());
}

}  // namespace
}  // namespace vantri::quarn
