#include "engine/table/debug_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/bitmap.h"
#include "tests/table/table_test_util.h"

namespace vantri::quarn {
namespace {

Fragment SampleEngineFragment() {
  Fragment fragment;
  fragment.id = 3;
  fragment.files.push_back(DataFile{"a.quarn", {0, 1}, {0, 1}, 2, 1, 1234, std::nullopt});
  fragment.deletion_file = DeletionFile{5, 9, DeletionFileType::kBitmap, 2, std::nullopt};
  fragment.row_id_meta = SequenceMeta(std::string("\x01\xff", 2));
  fragment.physical_rows = 10;
  fragment.last_updated_at_version_meta = SequenceMeta(ExternalFile{"seq.bin", 8, 16});
  return fragment;
}

TEST(TableDebugFormsTest, FragmentShowsEveryFieldInOrder) {
  EXPECT_EQ(ToDebugString(SampleEngineFragment()),
            "Fragment { id: 3, files: [DataFile { path: \"a.quarn\", fields: [0, 1], "
            "column_indices: [0, 1], file_major_version: 2, file_minor_version: 1, "
            "file_size_bytes: 1234, base_id: None }], deletion_file: Some(DeletionFile { "
            "read_version: 5, id: 9, file_type: Bitmap, num_deleted_rows: Some(2), base_id: None "
            "}), row_id_meta: Some(Inline([1, 255])), physical_rows: Some(10), "
            "last_updated_at_version_meta: Some(External(ExternalFile { path: \"seq.bin\", offset: "
            "8, size: 16 })), created_at_version_meta: None }");
  Fragment bare;
  EXPECT_EQ(ToDebugString(bare, true),
            "Fragment {\n"
            "    id: 0,\n"
            "    files: [],\n"
            "    deletion_file: None,\n"
            "    row_id_meta: None,\n"
            "    physical_rows: None,\n"
            "    last_updated_at_version_meta: None,\n"
            "    created_at_version_meta: None,\n"
            "}");
}

TEST(TableDebugFormsTest, IndexMetadataAndBasePath) {
  IndexMetadata index;
  index.uuid[15] = 0xab;
  index.fields = {2};
  index.name = "by \"id\"";
  index.dataset_version = 4;
  index.fragment_bitmap = Bitmap::Of({0, 7});
  index.index_details = std::make_shared<const pb::Any>(pb::Any{"/quarn.table.BTree", "\x02"});
  index.index_version = 1;
  index.created_at_ms = 1714564800250;  // 2024-05-01T12:00:00.250Z
  EXPECT_EQ(ToDebugString(index),
            "IndexMetadata { uuid: 00000000-0000-0000-0000-0000000000ab, fields: [2], name: "
            "\"by \\\"id\\\"\", dataset_version: 4, fragment_bitmap: Some(RoaringBitmap<[0, 7]>), "
            "index_details: Some(Any { type_url: \"/quarn.table.BTree\", value: [2] }), "
            "index_version: 1, created_at: Some(2024-05-01T12:00:00.250Z), base_id: None }");
  index.created_at_ms = -1000;
  index.fragment_bitmap.reset();
  index.index_details.reset();
  const std::string text = ToDebugString(index);
  EXPECT_NE(text.find("fragment_bitmap: None, index_details: None"), std::string::npos) << text;
  EXPECT_NE(text.find("created_at: Some(1969-12-31T23:59:59Z)"), std::string::npos) << text;

  EXPECT_EQ(ToDebugString(BasePath{1, std::string("b"), true, "s3://x"}),
            "BasePath { id: 1, name: Some(\"b\"), is_dataset_root: true, path: \"s3://x\" }");
}

TEST(TableDebugFormsTest, SchemaNestsItsFields) {
  Schema schema;
  Field child;
  child.name = "c";
  child.id = 1;
  child.parent_id = 0;
  child.logical_type = LogicalType("int32");
  Field parent;
  parent.name = "s";
  parent.id = 0;
  parent.logical_type = LogicalType("struct");
  parent.encoding = Encoding::kPlain;
  parent.children.push_back(child);
  schema.fields.push_back(parent);
  schema.metadata["k"] = "v";
  const std::string text = ToDebugString(schema, true);
  EXPECT_EQ(text.rfind("Schema {\n    fields: [\n        Field {\n            name: \"s\",\n", 0),
            0u)
      << text;
  EXPECT_NE(text.find("            logical_type: LogicalType(\n                \"struct\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("encoding: Some(\n                Plain,\n"), std::string::npos) << text;
  // The child sits two list levels and two record levels deep.
  EXPECT_NE(text.find("\n                    name: \"c\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    metadata: {\n        \"k\": \"v\",\n    },\n}"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace vantri::quarn
