// Helpers shared by the unit tests of every layer.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace vantri::testing {

// Prints a status for gtest failure messages.
std::string Describe(const Status& status);

// Writes `bytes` as a seed for the fuzz target `target` when the test run asks
// for seeds (VANTRI_FUZZ_SEEDS names the folder); otherwise does nothing.
void WriteFuzzSeed(std::string_view target, std::string_view name, std::string_view bytes);

// A fresh empty directory, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `path()` joined with `name`.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace vantri::testing

#define ASSERT_OK(expr)                                                      \
  do {                                                                       \
    const ::vantri::Status vantri_st_ = ::vantri::internal::ToStatus(expr);  \
    ASSERT_TRUE(vantri_st_.ok()) << ::vantri::testing::Describe(vantri_st_); \
  } while (false)

#define EXPECT_OK(expr)                                                      \
  do {                                                                       \
    const ::vantri::Status vantri_st_ = ::vantri::internal::ToStatus(expr);  \
    EXPECT_TRUE(vantri_st_.ok()) << ::vantri::testing::Describe(vantri_st_); \
  } while (false)

// ASSERT_OK_AND_ASSIGN(lhs, expr): fails the test on error, else assigns.
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  VANTRI_ASSERT_OK_AND_ASSIGN_IMPL(VANTRI_CONCAT(vantri_r_, __LINE__), lhs, expr)
#define VANTRI_ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)              \
  auto tmp = (expr);                                                  \
  ASSERT_TRUE(tmp.ok()) << ::vantri::testing::Describe(tmp.status()); \
  lhs = std::move(tmp).value()
