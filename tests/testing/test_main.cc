// The entry point of every test executable. The executors are stopped and
// joined before `main` returns: a job still running at exit would otherwise
// race with the destruction of static objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/executor.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  int status = RUN_ALL_TESTS();
  vantri::ShutdownExecutors();
  return status;
}
