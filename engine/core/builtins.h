// The engine's built-in extensions: the index kinds and the commit hooks that
// reach into the index layers.
//
// They are defined in layers above the registries that hold them (the index
// plugin registry, the commit loop). One translation unit above every index
// kind (engine/builtins/builtins.cc) lists them all and hands them down here
// while the program starts, before `main`; each registry reads them when it
// builds itself on first use. So what a lookup or a commit finds depends only
// on what the program links, never on which paths ran earlier in the process.
// A program that links none of those layers sees no installers.
//
// Thread safety: installers are set during static initialisation only and read
// afterwards from any thread.
#pragma once

namespace vantri::quarn {

// Defined by the index layer (engine/index/scalar/scalar_index.h).
class ScalarIndexPluginRegistry;
// Defined by the commit loop (engine/dataset/commit.h).
struct CommitHooks;

struct EngineBuiltins {
  // Registers every built-in index kind into a registry being built.
  void (*install_index_plugins)(ScalarIndexPluginRegistry& registry) = nullptr;
  // Fills the commit hooks that the index layers provide.
  void (*install_commit_hooks)(CommitHooks& hooks) = nullptr;
};

// The installers handed down, or empty ones.
const EngineBuiltins& GetEngineBuiltins();

// Records `builtins`; returns true so that it can initialise a namespace-scope
// constant. REQUIRES: called during static initialisation, at most once.
bool SetEngineBuiltins(const EngineBuiltins& builtins);

}  // namespace vantri::quarn
