#include "engine/dataset/row_addr_deletions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/fragment.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"
#include "tests/write/write_test_util.h"

namespace vantri::quarn {
namespace {

// The deleted offsets of every fragment record, by fragment id.
std::map<uint64_t, std::vector<uint32_t>> DeletedOffsets(const std::shared_ptr<const Dataset>& ds,
                                                         const std::vector<Fragment>& fragments) {
  std::map<uint64_t, std::vector<uint32_t>> out;
  for (const Fragment& f : fragments) {
    std::shared_ptr<const DeletionVector> dv = FileFragment(ds, f).GetDeletionVector().value();
    std::vector<uint32_t>& offsets = out[f.id];
    if (dv != nullptr) {
      for (uint32_t o : dv->Iter()) offsets.push_back(o);
    }
    std::sort(offsets.begin(), offsets.end());
  }
  return out;
}

TEST(RowAddrDeletionsTest, AgainstModel) {
  vantri::testing::TempDir dir;
  // Fragments 0, 1, 2 of three rows each.
  ASSERT_OK_AND_ASSIGN(Dataset written, write_testing::WriteIdTable(dir.Join("t"), 9, 3));
  auto ds = std::make_shared<const Dataset>(std::move(written));
  const struct {
    const char* name;
    std::vector<uint64_t> addrs;
    std::map<uint64_t, std::vector<uint32_t>> updated;
    std::vector<uint64_t> removed;
  } cases[] = {
      {"nothing", {}, {}, {}},
      {"some rows of one fragment", {RowAddress(1, 0), RowAddress(1, 2)}, {{1, {0, 2}}}, {}},
      {"a whole fragment", {RowAddress(2, 0), RowAddress(2, 1), RowAddress(2, 2)}, {}, {2}},
      {"one whole, one partly",
       {RowAddress(0, 0), RowAddress(0, 1), RowAddress(0, 2), RowAddress(2, 1)},
       {{2, {1}}},
       {0}},
      {"every fragment touched",
       {RowAddress(0, 1), RowAddress(1, 1), RowAddress(2, 0), RowAddress(2, 1), RowAddress(2, 2)},
       {{0, {1}}, {1, {1}}},
       {2}},
      {"a fragment the version lacks", {RowAddress(7, 0), RowAddress(1, 1)}, {{1, {1}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(RowAddrDeletionResult r,
                         ApplyRowAddrDeletions(ds, GroupRowAddrs(c.addrs)));
    EXPECT_EQ(DeletedOffsets(ds, r.updated_fragments), c.updated);
    std::sort(r.removed_fragment_ids.begin(), r.removed_fragment_ids.end());
    EXPECT_EQ(r.removed_fragment_ids, c.removed);
  }
  // The version itself is not changed: no deletion file is referenced yet.
  for (const Fragment& f : ds->fragments()) EXPECT_FALSE(f.deletion_file.has_value());
}

TEST(RowAddrDeletionsTest, ExtendsEarlierDeletionsAndRefusesForeignOffsets) {
  vantri::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Dataset written, write_testing::WriteIdTable(dir.Join("t"), 6, 3));
  auto ds = std::make_shared<const Dataset>(std::move(written));
  ASSERT_OK_AND_ASSIGN(RowAddrDeletionResult first,
                       ApplyRowAddrDeletions(ds, GroupRowAddrs({RowAddress(0, 0)})));
  ASSERT_EQ(first.updated_fragments.size(), 1u);

  // A version whose fragment 0 carries that deletion file.
  auto manifest = std::make_shared<Manifest>(*ds->manifest());
  auto fragments = std::make_shared<std::vector<Fragment>>(*manifest->fragments);
  (*fragments)[0] = first.updated_fragments[0];
  manifest->fragments = fragments;
  Dataset moved = *ds;
  moved.ReplaceVersion(manifest, ds->manifest_location());
  auto with_deletion = std::make_shared<const Dataset>(std::move(moved));

  ASSERT_OK_AND_ASSIGN(RowAddrDeletionResult second,
                       ApplyRowAddrDeletions(with_deletion, GroupRowAddrs({RowAddress(0, 2)})));
  EXPECT_EQ(DeletedOffsets(with_deletion, second.updated_fragments),
            (std::map<uint64_t, std::vector<uint32_t>>{{0, {0, 2}}}));
  // The remaining live row completes the fragment.
  ASSERT_OK_AND_ASSIGN(
      RowAddrDeletionResult third,
      ApplyRowAddrDeletions(with_deletion, GroupRowAddrs({RowAddress(0, 1), RowAddress(0, 2)})));
  EXPECT_TRUE(third.updated_fragments.empty());
  EXPECT_EQ(third.removed_fragment_ids, (std::vector<uint64_t>{0}));

  // Offsets past the fragment's three rows.
  Result<RowAddrDeletionResult> bad = ApplyRowAddrDeletions(
      ds, GroupRowAddrs({RowAddress(1, 0), RowAddress(1, 1), RowAddress(1, 5)}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(testing::KindOf(bad.status()), ErrorKind::kInternal);
  EXPECT_NE(testing::ErrorText(bad.status())
                .find("Deletion vector includes rows that aren't in the fragment."),
            std::string::npos)
      << bad.status().ToString();
}

}  // namespace
}  // namespace vantri::quarn
