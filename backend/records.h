// The records that the storage backend stores and hands back, and the
// enumerations they use. The command line and the terminal interface build and
// print these; the backend lays them out in tables.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantri::backend {

// A point in time with nanosecond precision. Stored points are never before
// the Unix epoch.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system clock, read at nanosecond precision.
Timestamp Now();

enum class MemoryKind : uint8_t {
  kObservation,
  kDecision,
  kPreference,
  kSummary,
  kFact,
  kProcedure,
  kWarning
};
// The lower-case form of the `kind` column, the command line and the screen.
inline constexpr std::array<std::string_view, 7> kMemoryKindNames = {
    "observation", "decision", "preference", "summary", "fact", "procedure", "warning"};
// The capitalised form of a record's stored payload.
inline constexpr std::array<std::string_view, 7> kMemoryKindPayloadNames = {
    "Observation", "Decision", "Preference", "Summary", "Fact", "Procedure", "Warning"};

enum class RetrievalMode : uint8_t { kLexical, kSemantic, kHybrid };
inline constexpr std::array<std::string_view, 3> kRetrievalModeNames = {"lexical", "semantic",
                                                                        "hybrid"};

enum class DisclosureDepth : uint8_t { kSummaryOnly, kSummaryThenPinned, kFull };
inline constexpr std::array<std::string_view, 3> kDisclosureDepthCliNames = {
    "summary-only", "summary-then-pinned", "full"};
inline constexpr std::array<std::string_view, 3> kDisclosureDepthNames = {
    "summary_only", "summary_then_pinned", "full"};

// The layer of a recall entry: 0 pinned context, 1 summaries, 2 archival.
enum class RecallLayer : uint8_t { kPinnedContext, kSummary, kArchival };
inline constexpr std::array<std::string_view, 3> kRecallLayerNames = {"pinned_context", "summary",
                                                                      "archival"};

// Why a memory is in a recall layer, in code order.
enum class RecallReason : uint8_t {
  kPinned,
  kScopeFilter,
  kTextMatch,
  kSemanticMatch,
  kHybridMatch,
  kSummaryKind,
  kImportanceBoost,
  kRecencyBoost,
  kArchivalExpansion
};
inline constexpr std::array<std::string_view, 9> kRecallReasonNames = {
    "pinned",       "scope_filter",     "text_match",    "semantic_match",    "hybrid_match",
    "summary_kind", "importance_boost", "recency_boost", "archival_expansion"};

struct PinState {
  bool pinned = false;
  std::string reason;  // meaningful when pinned; may be empty

  bool operator==(const PinState&) const = default;
};

// A stored memory.
struct MemoryRecord {
  std::string id;
  std::string scope_id;
  MemoryKind kind = MemoryKind::kObservation;
  std::string title;
  std::string summary;
  std::string detail;
  std::string fts_text;
  uint8_t importance = 50;
  uint8_t confidence = 100;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_tool;
  std::optional<std::string> source_ref;
  std::set<std::string> tags;
  std::set<std::string> entities;
  PinState pin_state;
  std::map<std::string, std::string> metadata;

  bool operator==(const MemoryRecord&) const = default;
};

struct Checkpoint {
  std::string name;
  uint64_t version = 0;
  Timestamp created_at;
  std::optional<std::string> description;

  bool operator==(const Checkpoint&) const = default;
};

// One entry of a version history.
struct VersionRecord {
  uint64_t version = 0;
  Timestamp recorded_at;
  std::optional<std::string> checkpoint_name;
  uint64_t checkpoint_version = 0;  // meaningful when checkpoint_name is set
  std::optional<std::string> summary;
};

// Reason codes of a recall entry (`RecallReason` values, in code order).
struct RecallEntryRecord {
  MemoryRecord record;
  std::vector<uint8_t> reasons;
  uint8_t layer = 0;  // a `RecallLayer` value
};

struct RecallResult {
  std::vector<RecallEntryRecord> pinned_context;
  std::vector<RecallEntryRecord> summaries;
  std::vector<RecallEntryRecord> archival;
  DisclosureDepth depth = DisclosureDepth::kSummaryThenPinned;
};

struct SearchHit {
  MemoryRecord record;
  std::optional<float> semantic_score;
  bool lexical = false;
  bool semantic = false;
};

struct SearchQuery {
  std::string text;
  std::optional<std::string> scope;
  uint16_t limit = 10;
  RetrievalMode mode = RetrievalMode::kLexical;
};

struct RecallQuery {
  std::optional<std::string> scope;
  std::optional<std::string> text;
  uint16_t limit = 10;
  DisclosureDepth depth = DisclosureDepth::kSummaryThenPinned;
  RetrievalMode mode = RetrievalMode::kLexical;
};

// Whether an operation that changes the store first checkpoints the current
// version: automatically (named "{prefix}-v{version}"), not at all, or not
// without a checkpoint the caller made (the operation then refuses to run).
enum class CheckpointMode { kAuto, kSkip, kRequired };

// The settings of the backend's automatic checkpoints and pruning.
struct MaintenancePolicy {
  std::string cleanup_checkpoint_prefix = "pre-cleanup";
  std::string restore_checkpoint_prefix = "pre-restore";
  std::string import_checkpoint_prefix = "pre-import";
  std::string optimize_checkpoint_prefix = "pre-optimize";
  uint64_t retained_count = 50;
  uint16_t minimum_age_days = 30;
  bool first_flag = false;
  // Whether pruning old versions is allowed at all.
  bool prune_old_versions = false;
  bool delete_unverified = false;
  bool error_if_tagged_old_versions = true;
  CheckpointMode restore_checkpoint = CheckpointMode::kAuto;
  CheckpointMode optimize_checkpoint = CheckpointMode::kAuto;
};

struct RestoreRequest {
  std::optional<std::string> checkpoint;
  uint64_t version = 0;  // used when no checkpoint is named
  MaintenancePolicy policy;
};

struct RestoreReport {
  bool target_is_checkpoint = false;
  std::optional<std::string> target_name;
  uint64_t target_version = 0;
  uint64_t previous_version = 0;
  uint64_t restored_version = 0;
  uint64_t current_version = 0;
  std::optional<Checkpoint> pre_restore_checkpoint;
};

struct OptimizeReport {
  std::optional<Checkpoint> pre_optimize_checkpoint;
  uint64_t previous_version = 0;
  uint64_t current_version = 0;
  uint64_t pruned_versions = 0;
  uint64_t bytes_removed = 0;
  bool compacted = false;
};

struct VectorStatus {
  std::optional<std::string> embedding_model;
  std::optional<uint32_t> embedding_dimensions;
  bool vectors_enabled = false;
  bool auto_embed_on_write = false;
  std::optional<std::string> vector_index_reason;
  bool vector_index_available = false;
  uint64_t total_memories = 0;
  uint64_t embedded_memories = 0;
  bool has_provider = false;
  bool can_embed_on_write = false;
  bool semantic_retrieval_available = false;
  bool persisted_embedding_storage = false;
  bool indexable_embedding_storage = false;
};

struct VectorSettings {
  std::optional<std::string> embedding_model;
  std::optional<uint32_t> embedding_dimensions;
  bool auto_embed_on_write = false;
};

struct BackfillReport {
  uint64_t candidates = 0;
  uint64_t updated = 0;
  bool applied = false;
};

struct StatsSummary {
  std::optional<std::string> scope;
  uint64_t total_memories = 0;
  uint64_t pinned_memories = 0;
  uint64_t version_count = 0;
  std::optional<std::string> latest_checkpoint;
};

struct StagedImport {
  std::string branch;
  uint64_t records = 0;
};

// The store's vector settings, one row of `vector_config`.
struct VectorConfig {
  std::optional<std::string> embedding_model;
  std::optional<uint32_t> embedding_dimensions;
  bool vectors_enabled = false;
  bool auto_embed_on_write = false;

  bool operator==(const VectorConfig&) const = default;
};

// One embedding of a memory as the row builders take it.
struct EmbeddingRecord {
  std::string model;
  std::vector<float> vector;
  Timestamp updated_at;
  uint32_t dimensions = 0;
};

// Vectors of varying lengths held back to back in one buffer, so that scoring
// walks contiguous memory: row i is values[offsets[i], offsets[i + 1]).
struct EmbeddingRows {
  std::vector<float> values;
  std::vector<size_t> offsets = {0};

  size_t size() const { return offsets.size() - 1; }
  const float* row(size_t i) const { return values.data() + offsets[i]; }
  size_t length(size_t i) const { return offsets[i + 1] - offsets[i]; }
  std::vector<float> Copy(size_t i) const { return {row(i), row(i) + length(i)}; }
  void Append(const float* v, size_t n) {
    values.insert(values.end(), v, v + n);
    offsets.push_back(values.size());
  }
};

// Stored embeddings with their memories: vector i belongs to records[i].
struct EmbeddedMemories {
  std::vector<MemoryRecord> records;
  EmbeddingRows vectors;
};

}  // namespace vantri::backend
