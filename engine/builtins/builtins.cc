// The one list of the engine's built-in extensions. Every index kind and every
// commit hook that a layer above the commit loop provides is named here, and
// nowhere else; a new index kind adds its registration to
// `InstallIndexPlugins`.
//
// This file is linked whole into every program that links the engine's query
// layer or anything above it, so its initialiser below runs before `main`.
#include "engine/core/builtins.h"

#include "engine/dataset/commit.h"
#include "engine/index/inverted/inverted_plugin.h"
#include "engine/index/scalar/index_commit_hooks.h"
#include "engine/index/scalar/scalar_index.h"

namespace vantri::quarn {
namespace {

void InstallIndexPlugins(ScalarIndexPluginRegistry& registry) {
  RegisterInvertedIndexPlugin(registry);
}

void InstallCommitHooks(CommitHooks& hooks) { InstallIndexCommitHooks(hooks); }

[[maybe_unused]] const bool kInstalled = SetEngineBuiltins(EngineBuiltins{
    .install_index_plugins = &InstallIndexPlugins, .install_commit_hooks = &InstallCommitHooks});

}  // namespace
}  // namespace vantri::quarn
