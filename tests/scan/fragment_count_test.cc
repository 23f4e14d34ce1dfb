// Filtered row counts of single fragments against the table's model.
#include "engine/query/fragment_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/scan/scan_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

TEST(FragmentCountTest, CountsLiveRowsThatPassTheFilter) {
  vantri::testing::TempDir dir;
  scan_test::TestTable table = scan_test::MakeTable(dir.path() + "/t", 25, 10, {2, 3, 11, 24});
  struct Case {
    std::optional<std::string> filter;
    bool (*keep)(const scan_test::Row&);
  };
  const std::vector<Case> cases = {
      {std::nullopt, [](const scan_test::Row&) { return true; }},
      {std::string("id >= 5"), [](const scan_test::Row& row) { return row.id >= 5; }},
      {std::string("v IS NULL"), [](const scan_test::Row& row) { return !row.v.has_value(); }},
  };
  for (const Case& c : cases) {
    for (const FileFragment& fragment : GetFileFragments(table.dataset)) {
      uint64_t expected = 0;
      for (const scan_test::Row& row : table.live) {
        if ((row.addr >> 32) == fragment.id() && c.keep(row)) ++expected;
      }
      std::optional<std::string_view> filter;
      if (c.filter.has_value()) filter = *c.filter;
      ASSERT_OK_AND_ASSIGN(uint64_t counted, CountFragmentRows(fragment, filter));
      EXPECT_EQ(counted, expected)
          << c.filter.value_or("no filter") << ", fragment " << fragment.id();
    }
  }
  Result<uint64_t> bad = CountFragmentRows(GetFileFragments(table.dataset)[0], "id >");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace vantri::quarn
