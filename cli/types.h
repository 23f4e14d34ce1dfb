// The enumerations of the command line and the policy files, with every form
// under which their values are written. Each is held as its index; the index
// order is the declaration order that listings and sets follow.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backend/records.h"

namespace vantri::cli {

// The memory, retrieval and recall enumerations belong to the stored records.
using backend::DisclosureDepth;
using backend::kDisclosureDepthCliNames;
using backend::kDisclosureDepthNames;
using backend::kMemoryKindNames;
using backend::kMemoryKindPayloadNames;
using backend::kRetrievalModeNames;
using backend::MemoryKind;
using backend::RetrievalMode;

enum class PolicyTrigger : uint8_t {
  kOnTaskStart,
  kOnGitCommit,
  kOnPrOpen,
  kOnReviewStart,
  kOnReleasePrep,
  kOnRiskyChange
};
inline constexpr std::array<std::string_view, 6> kPolicyTriggerNames = {
    "on_task_start",   "on_git_commit",   "on_pr_open",
    "on_review_start", "on_release_prep", "on_risky_change"};

enum class PolicyAction : uint8_t {
  kRecall,
  kWriteback,
  kCheckpoint,
  kSkipReason,
  kScopeSelected,
  kClassificationSelected
};
inline constexpr std::array<std::string_view, 6> kPolicyActionNames = {
    "recall",      "writeback",      "checkpoint",
    "skip_reason", "scope_selected", "classification_selected"};

enum class EvidenceTtl : uint8_t { kTask, kSession, kManual };
inline constexpr std::array<std::string_view, 3> kEvidenceTtlNames = {"task", "session", "manual"};

enum class PolicyMode : uint8_t { kGuided, kRequired, kRequiredWithSkipReason };
inline constexpr std::array<std::string_view, 3> kPolicyModeNames = {"guided", "required",
                                                                     "required_with_skip_reason"};

// Ordered by strictness.
enum class PolicyDecision : uint8_t { kAllow, kAllowWithRecommendation, kRequireAction, kBlock };
inline constexpr std::array<std::string_view, 4> kPolicyDecisionNames = {
    "allow", "allow_with_recommendation", "require_action", "block"};

enum class ScopeStrategy : uint8_t { kRepo, kWorkspace, kSession, kTask };
inline constexpr std::array<std::string_view, 4> kScopeStrategyNames = {"repo", "workspace",
                                                                        "session", "task"};

template <typename E, size_t N>
std::string_view NameOf(E value, const std::array<std::string_view, N>& names) {
  return names[static_cast<size_t>(value)];
}

// The value whose name equals `text` exactly, if any.
template <typename E, size_t N>
std::optional<E> FromName(std::string_view text, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace vantri::cli
