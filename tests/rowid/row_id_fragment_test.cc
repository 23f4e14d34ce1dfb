// Fragment records converted from their stored messages, as the row-id and
// deletion readers consume them.
#include <gtest/gtest.h>

#include "engine/core/error.h"
#include "engine/table/manifest.h"
#include "engine/table/messages.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

TEST(FragmentFromMessageTest, CountsAndReferences) {
  pb::DataFragment bare;
  bare.id = 4;
  ASSERT_OK_AND_ASSIGN(Fragment f, Fragment::FromProtobuf(bare));
  EXPECT_EQ(f.id, 4u);
  EXPECT_FALSE(f.physical_rows.has_value());
  EXPECT_FALSE(f.deletion_file.has_value());
  EXPECT_FALSE(f.row_id_meta.has_value());
  EXPECT_FALSE(f.last_updated_at_version_meta.has_value());
  EXPECT_FALSE(f.created_at_version_meta.has_value());

  pb::DataFragment full;
  full.physical_rows = 1000;
  full.row_id_sequence = pb::ExternalFile{"ids.bin", 17, 99};
  full.created_at_version_sequence = std::string("\x0A\x00", 2);
  full.deletion_file = pb::DeletionFile{1, 3, 8, 0, std::nullopt};
  ASSERT_OK_AND_ASSIGN(Fragment g, Fragment::FromProtobuf(full));
  EXPECT_EQ(g.physical_rows, 1000u);
  EXPECT_EQ(g.row_id_meta, SequenceMeta(ExternalFile{"ids.bin", 17, 99}));
  EXPECT_EQ(g.created_at_version_meta, SequenceMeta(std::string("\x0A\x00", 2)));
  ASSERT_TRUE(g.deletion_file.has_value());
  EXPECT_EQ(g.deletion_file->file_type, DeletionFileType::kBitmap);
  EXPECT_FALSE(g.deletion_file->num_deleted_rows.has_value());

  full.deletion_file->file_type = 2;
  auto unknown = Fragment::FromProtobuf(full);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.status().Is(ErrorKind::kNotSupported));
  EXPECT_NE(unknown.status().ToString().find("Unknown deletion file type"), std::string::npos);
}

}  // namespace
}  // namespace vantri::quarn
