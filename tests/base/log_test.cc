#include "lib/base/log.h"

#include <mutex>
#include <string>
#include <vector>

#include "tests/testing/testing.h"

namespace vantri {
namespace {

// Captures records for one test and restores the defaults afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetLogSink([this](const LogRecord& r) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(FormatLogRecord(r));
      files_.push_back(r.location.file);
    });
  }
  void TearDown() override {
    SetLogSink(previous_);
    SetLogLevel(LogLevel::kOff);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  LogSink previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<const char*> files_;
};

TEST_F(LogTest, LevelFiltersAndFieldsFormat) {
  SetLogLevel(LogLevel::kOff);
  LOG_EVENT(LogLevel::kError, "t", "dropped while off");
  SetLogLevel(LogLevel::kWarn);
  LOG_EVENT(LogLevel::kInfo, "t", "below the level");
  LOG_EVENT(LogLevel::kWarn, "quarn.commit", "retrying", {"attempt", 2}, {"table", "my table"},
            {"ok", false}, {"empty", ""});
  LOG_EVENT(LogLevel::kError, "io", "failed");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[warn] quarn.commit: retrying attempt=2 table=\"my table\" ok=false "
                         "empty=\"\"",
                         "[error] io: failed",
                     }));
  // The record carries the caller's location, not the facade's.
  EXPECT_NE(std::string(files_[0]).find("log_test.cc"), std::string::npos) << files_[0];
}

TEST_F(LogTest, DisabledLevelsFormatNothing) {
  SetLogLevel(LogLevel::kError);
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return 1;
  };
  LOG_EVENT(LogLevel::kDebug, "t", "skipped", {"v", expensive()});
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(LogEnabled(LogLevel::kWarn));
  EXPECT_TRUE(LogEnabled(LogLevel::kError));
  EXPECT_FALSE(LogEnabled(LogLevel::kOff));
}

TEST(LogLevelTest, ParsesNames) {
  struct Case {
    const char* text;
    bool ok;
    LogLevel level;
  };
  const Case cases[] = {
      {"trace", true, LogLevel::kTrace}, {"DEBUG", true, LogLevel::kDebug},
      {" info ", true, LogLevel::kInfo}, {"warning", true, LogLevel::kWarn},
      {"error", true, LogLevel::kError}, {"off", true, LogLevel::kOff},
      {"loud", false, LogLevel::kOff},   {"", false, LogLevel::kOff},
  };
  for (const Case& c : cases) {
    LogLevel level = LogLevel::kOff;
    EXPECT_EQ(ParseLogLevel(c.text, &level), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(level, c.level) << c.text;
    }
  }
}

}  // namespace
}  // namespace vantri
