#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dataset/fragment_row_ids.h"
#include "lib/sql/error.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

TEST(CapturedRowIdsTest, CapturesByStyle) {
  struct Case {
    bool address_style;
    std::vector<std::vector<uint64_t>> captures;
    std::string error;  // empty: every capture succeeds
    std::vector<uint64_t> held;
  };
  const Case cases[] = {
      {true, {{3, 5}, {9}}, "", {3, 5, 9}},
      {true, {{3, 5}, {5, 6}}, "integers are ordered up to the 0th element", {3, 5}},
      {true, {{1, 4, 4}}, "integers are ordered up to the 2th element", {1, 4}},
      {true, {{}, {2}}, "", {2}},
      {false, {{3, 5}, {5, 6}}, "", {3, 5, 5, 6}},
      {false, {{7, 8}, {9, 10}, {}}, "", {7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    CapturedRowIds ids =
        c.address_style ? CapturedRowIds::AddressStyle() : CapturedRowIds::SequenceStyle();
    Status last;
    for (const auto& capture : c.captures) {
      last = ids.Capture(capture);
      if (!last.ok()) break;
    }
    if (c.error.empty()) {
      EXPECT_OK(last);
    } else {
      EXPECT_TRUE(last.Is(sql::SqlCode::kExecution)) << last.ToString();
      EXPECT_NE(last.ToString().find(c.error), std::string::npos) << last.ToString();
    }
    EXPECT_EQ(ids.Values(), c.held);
  }
}

}  // namespace
}  // namespace vantri::quarn
