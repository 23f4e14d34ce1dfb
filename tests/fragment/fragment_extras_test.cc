#include "engine/dataset/fragment_extras.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/scan_defaults.h"
#include "lib/base/log.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

using testing::ErrorText;
using testing::KindOf;

TEST(MergeInsertTransactionTest, MissingTransactionIsInternalError) {
  Result<Transaction> missing = MergeInsertTransaction(std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(KindOf(missing.status()), ErrorKind::kInternal);
  EXPECT_EQ(ErrorText(missing.status()),
            "Transaction not available - execution may not have completed");

  Transaction recorded;
  recorded.read_version = 7;
  recorded.uuid = "u-1";
  ASSERT_OK_AND_ASSIGN(Transaction got, MergeInsertTransaction(recorded));
  EXPECT_EQ(got.read_version, 7u);
  EXPECT_EQ(got.uuid, "u-1");
}

TEST(OutcomeConversionTest, ErrorsAreReplacedWithFixedMessages) {
  Status cause = Error::Internal("3 ids for 4 rows");
  std::string cause_text = cause.ToString();
  Status arrow_error = InvalidArgument("not an IPC stream");
  std::string arrow_text = arrow_error.ToString();

  EXPECT_OK(CapturedRowIdsAssigned(Status()));
  Status assigned = CapturedRowIdsAssigned(cause);
  EXPECT_EQ(KindOf(assigned), ErrorKind::kInternal);
  EXPECT_EQ(ErrorText(assigned),
            "Captured row ids not equal to number of rows written: " + cause_text);

  Result<int> opened = NamespaceIpcStream(Result<int>(arrow_error));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(KindOf(opened.status()), ErrorKind::kIO);
  EXPECT_EQ(ErrorText(opened.status()), "Failed to read IPC stream: " + arrow_text);

  Result<std::vector<int>> collected = NamespaceIpcBatches(Result<std::vector<int>>(arrow_error));
  ASSERT_FALSE(collected.ok());
  EXPECT_EQ(KindOf(collected.status()), ErrorKind::kIO);
  EXPECT_EQ(ErrorText(collected.status()), "Failed to collect batches: " + arrow_text);

  ASSERT_OK_AND_ASSIGN(int value, NamespaceIpcStream(Result<int>(5)));
  EXPECT_EQ(value, 5);
}

TEST(NamespaceObjectStoreParamsTest, OptionsBecomeAccessorCopy) {
  EXPECT_FALSE(NamespaceObjectStoreParams(std::nullopt).has_value());

  for (const StorageOptionsMap& options :
       {StorageOptionsMap{}, StorageOptionsMap{{"region", "eu"}, {"timeout", "5s"}}}) {
    std::optional<ObjectStoreParams> params = NamespaceObjectStoreParams(options);
    ASSERT_TRUE(params.has_value());
    ASSERT_NE(params->storage_options_accessor, nullptr);
    EXPECT_EQ(params->storage_options_accessor->initial_options(), options);
    EXPECT_FALSE(params->block_size.has_value());
    EXPECT_FALSE(params->object_store.has_value());
    EXPECT_EQ(params->s3_credentials_refresh_offset, std::chrono::seconds(60));
    EXPECT_EQ(params->aws_credentials, nullptr);
    EXPECT_EQ(params->object_store_wrapper, nullptr);
    EXPECT_FALSE(params->use_constant_size_upload_parts);
    EXPECT_FALSE(params->list_is_lexically_ordered.has_value());
  }
}

// Records warnings sent to the log while alive.
class WarningCapture {
 public:
  WarningCapture() {
    SetLogLevel(LogLevel::kWarn);
    previous_ = SetLogSink([this](const LogRecord& record) {
      messages_.push_back(StrCat(record.target, " ", record.message));
    });
  }
  ~WarningCapture() { SetLogSink(previous_); }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  LogSink previous_;
  std::vector<std::string> messages_;
};

TEST(ScanDefaultsTest, ParsesUnsignedEnvironmentValues) {
  constexpr const char* kName = "VANTRI_TEST_SCAN_DEFAULT";
  struct Case {
    std::optional<std::string> text;
    uint64_t max;
    uint64_t expected;
    std::string warning_reason;  // empty: no warning
  };
  const std::vector<Case> cases = {
      {std::nullopt, UINT32_MAX, 10, ""},
      {"25", UINT32_MAX, 25, ""},
      {"+25", UINT32_MAX, 25, ""},
      {"0", UINT32_MAX, 0, ""},
      {"4294967295", UINT32_MAX, 4294967295u, ""},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
      {" 25", UINT32_MAX, 10, "invalid digit found in string"},
      {"25 ", UINT32_MAX, 10, "invalid digit found in string"},
      {"-1", UINT32_MAX, 10, "invalid digit found in string"},
      {"+", UINT32_MAX, 10, "invalid digit found in string"},
      {"++1", UINT32_MAX, 10, "invalid digit found in string"},
      {"abc", UINT32_MAX, 10, "invalid digit found in string"},
      {"99999999999x", UINT32_MAX, 10, "invalid digit found in string"},
      {"", UINT32_MAX, 10, "cannot parse integer from empty string"},
      {"4294967296", UINT32_MAX, 10, "number too large to fit in target type"},
      {"18446744073709551616", UINT64_MAX, 10, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    if (c.text.has_value()) {
      ASSERT_EQ(setenv(kName, c.text->c_str(), 1), 0);
    } else {
      ASSERT_EQ(unsetenv(kName), 0);
    }
    WarningCapture capture;
    EXPECT_EQ(ReadUnsignedEnvOr(kName, c.max, 10, "10"), c.expected);
    if (c.warning_reason.empty()) {
      EXPECT_TRUE(capture.messages().empty());
    } else {
      ASSERT_EQ(capture.messages().size(), 1u);
      EXPECT_EQ(capture.messages()[0],
                StrFormat("quarn::dataset::scanner Failed to parse the environment variable "
                          "{}='{}': {}, the default value is: 10.",
                          kName, *c.text, c.warning_reason));
    }
  }
  ASSERT_EQ(setenv(kName, "\xff\xfe", 1), 0);
  {
    WarningCapture capture;
    EXPECT_EQ(ReadUnsignedEnvOr(kName, UINT32_MAX, 10, "10"), 10u);
    EXPECT_TRUE(capture.messages().empty());
  }
  unsetenv(kName);
}

TEST(ScanDefaultsTest, CachedReadersKeepTheirFirstValue) {
  ASSERT_EQ(setenv("QUARN_XTR_OVERFETCH", "25", 1), 0);
  ASSERT_EQ(setenv("QUARN_DEFAULT_IO_BUFFER_SIZE", "1048576", 1), 0);
  uint32_t overfetch = XtrOverfetch();
  uint64_t buffer = DefaultIoBufferSize();
  ASSERT_EQ(setenv("QUARN_XTR_OVERFETCH", "99", 1), 0);
  ASSERT_EQ(setenv("QUARN_DEFAULT_IO_BUFFER_SIZE", "7", 1), 0);
  EXPECT_EQ(XtrOverfetch(), overfetch);
  EXPECT_EQ(DefaultIoBufferSize(), buffer);
  // Nothing else in this executable reads them first.
  EXPECT_EQ(overfetch, 25u);
  EXPECT_EQ(buffer, 1048576u);
  unsetenv("QUARN_XTR_OVERFETCH");
  unsetenv("QUARN_DEFAULT_IO_BUFFER_SIZE");
}

}  // namespace
}  // namespace vantri::quarn
