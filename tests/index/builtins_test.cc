// The engine's built-ins are in place before anything runs: a program that
// only reads finds the index kinds and commit hooks that one which built an
// index would.
#include <gtest/gtest.h>

#include "engine/dataset/commit.h"
#include "engine/index/scalar/scalar_index.h"

namespace vantri::quarn {
namespace {

TEST(BuiltinsTest, RegistryAndCommitHooksHoldTheBuiltInsFromTheStart) {
  EXPECT_TRUE(ScalarIndexPluginRegistry::Global()->GetPluginByName("inverted").ok());
  const CommitHooks& hooks = BuiltinCommitHooks();
  EXPECT_TRUE(hooks.physical_rows);
  EXPECT_TRUE(hooks.index_fragments);
  EXPECT_TRUE(hooks.rebase_frag_reuse_for_create_index);
  EXPECT_TRUE(hooks.rebase_frag_reuse_for_rewrite);
  EXPECT_TRUE(hooks.merge_mem_wal_generations);
  EXPECT_FALSE(hooks.before_commit_for_test);
}

}  // namespace
}  // namespace vantri::quarn
