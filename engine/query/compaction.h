// Compaction: small fragments, and fragments with many deleted rows, are
// rewritten into fewer and larger fragments without deleted rows and
// committed as one new version.
//
// Three steps. Planning (`StandardPlanner`) groups candidate fragments into
// tasks from recorded row counts and the indexes that cover each fragment,
// without reading column data. Each task's rewrite (`RewriteCompactionTask`)
// scans its fragments in order and streams their live rows into new data
// files. The commit (`CommitCompaction`) replaces every task's old fragments by
// its new ones in one `Rewrite` transaction and keeps the indexes usable
// across the change of row addresses, in one of three ways:
// - stable row ids: row ids and row versions travel onto the new fragments,
//   nothing is remapped, and ids for all new fragments are reserved at commit
//   (also when remapping is deferred: there is nothing to defer);
// - otherwise, by default: each task reserves ids for its new fragments (a
//   `ReserveFragments` version of its own) and maps old row addresses to new
//   ones; the commit hands the merged map to the index remapper and records
//   which index replaced which;
// - otherwise with `defer_index_remap`: no index is touched; the commit
//   records the moved addresses in a new version of the fragment-reuse index.
// Data files and reserved ids of a compaction that fails stay unreferenced.
//
// The remapper is supplied by the caller through `RemapperFactory`: the index
// layer above implements it (engine/index/build/index_remap.h), and the table
// API passes that default.
//
// Thread safety: planning and rewrites only read the dataset handle they are
// given; `CompactFiles` and `CommitCompaction` need their handle exclusively,
// since a successful commit moves it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dataset/dataset.h"
#include "engine/dataset/transaction.h"
#include "engine/index/scalar/frag_reuse.h"
#include "engine/table/manifest.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct CompactionOptions {
  static constexpr uint64_t kDefaultTargetRowsPerFragment = uint64_t{1} << 20;
  static constexpr uint64_t kDefaultMaxRowsPerGroup = 1024;
  static constexpr float kDefaultMaterializeDeletionsThreshold = 0.1F;

  // Fragments with fewer physical rows (deleted ones included) are merged
  // with their neighbours; also the most rows one new data file receives.
  uint64_t target_rows_per_fragment = kDefaultTargetRowsPerFragment;
  uint64_t max_rows_per_group = kDefaultMaxRowsPerGroup;
  // Absent: the write path's default.
  std::optional<uint64_t> max_bytes_per_file;
  // Whether a fragment is rewritten for its deleted rows alone.
  bool materialize_deletions = true;
  // The share of deleted rows above which it is.
  float materialize_deletions_threshold = kDefaultMaterializeDeletionsThreshold;
  // Rewrite tasks run at once; absent: the compute pool's size.
  std::optional<uint64_t> num_threads;
  // Rows per batch of a task's scan; absent: the scan's default.
  std::optional<uint64_t> batch_size;
  // Record the moved addresses in the fragment-reuse index instead of
  // remapping indexes now. Without effect on tables with stable row ids.
  bool defer_index_remap = false;

  // A threshold of 1.0 or more turns `materialize_deletions` off.
  void Validate();
  // InvalidInput for a target of 0 rows or 0 threads (neither could finish).
  Status Check() const;
  std::string DebugString() const;
};

// Counters of a compaction, summed over its tasks. A fragment's files are its
// data files plus its deletion file, when it has one.
struct CompactionMetrics {
  uint64_t fragments_removed = 0;
  uint64_t fragments_added = 0;
  uint64_t files_removed = 0;
  uint64_t files_added = 0;

  CompactionMetrics& operator+=(const CompactionMetrics& other);
  bool operator==(const CompactionMetrics&) const = default;
  std::string DebugString() const;
};

// Why a fragment is a candidate: its deleted rows alone justify rewriting it,
// or it is small and worth rewriting only together with neighbours.
enum class Candidacy { kCompactAlone, kCompactWithNeighbours };

// The candidacy of a fragment of `physical_rows` with `deleted_rows`, or none.
// REQUIRES: `options` validated.
std::optional<Candidacy> CandidacyOf(uint64_t physical_rows, uint64_t deleted_rows,
                                     const CompactionOptions& options);

// Cuts a run of candidates (their live rows, in order) into pieces of at least
// `target` live rows, the tail of fewer staying with the piece before it.
// Returns the number of fragments of each piece. REQUIRES: target >= 1.
std::vector<size_t> SplitBinByLiveRows(const std::vector<uint64_t>& live_rows, uint64_t target);

// Fragments rewritten together, in dataset order.
struct CompactionTask {
  std::vector<Fragment> fragments;
};

struct CompactionPlan {
  std::vector<CompactionTask> tasks;
  // The version planned against.
  uint64_t read_version = 0;
  CompactionOptions options;
};

class CompactionPlanner {
 public:
  virtual ~CompactionPlanner() = default;
  virtual Result<CompactionPlan> Plan(const Dataset& dataset) const = 0;
};

// The planner compaction uses. Candidates are fragments below the row target
// or above the deletion threshold; adjacent candidates covered by the same
// indexes form a bin; a bin of one fragment that is merely small is dropped;
// the others are cut by `SplitBinByLiveRows` into tasks, in manifest order.
// Row counts come from the fragment records where recorded (file footers and
// deletion files are read only for records that lack them, up to the store's
// I/O parallelism at once); an index without a fragment bitmap covers the
// fragment ids up to the largest of the version it was built at. Errors of
// the counts, of loading the index records and of checking out such a
// version end planning.
class StandardPlanner final : public CompactionPlanner {
 public:
  // REQUIRES: `options` validated and checked.
  explicit StandardPlanner(CompactionOptions options) : options_(std::move(options)) {}
  Result<CompactionPlan> Plan(const Dataset& dataset) const override;

 private:
  CompactionOptions options_;
};

// --- Rewrite ---------------------------------------------------------------------

// The result of one task's rewrite.
struct RewriteResult {
  CompactionMetrics metrics;
  // The written fragments, in write order.
  std::vector<Fragment> new_fragments;
  // The version of the dataset the task read.
  uint64_t read_version = 0;
  // The task's fragments as they were handed in.
  std::vector<Fragment> old_fragments;
  // Tables without stable row ids: old row address -> new address (none for
  // a deleted row), when remapping is not deferred.
  std::optional<RowAddrMapping> row_addr_map;
  // Tables without stable row ids, remapping deferred: the old addresses of
  // the rows read, in the treemap form of `RowAddrTreeMap`.
  std::optional<std::string> changed_row_addrs;
};

// Rewrites one task: its live rows, read fragment by fragment in the task's
// order, become new fragments (data files only; nothing references them
// yet). Without stable row ids the task then commits a `ReserveFragments`
// version for the ids of its new fragments (the handle does not move) and
// records where each old row went; with stable row ids the rows' ids and
// versions are carried onto the new fragments (`RechunkStableRowIds`,
// `RecomputeVersionSequences`). Progress is logged at info level on
// "quarn::dataset::optimize". An empty task returns at once. Errors of the
// scan, the write, the reservation and the carry-over are returned
// unchanged; Internal "Failed to receive row ids: {}" when the read ids were
// not handed over.
Result<RewriteResult> RewriteCompactionTask(std::shared_ptr<const Dataset> dataset,
                                            CompactionTask task, const CompactionOptions& options);

// Commits a `ReserveFragments` transaction for `fragments->size()` ids against
// `dataset`'s version and gives the fragments, in order, the ids just
// reserved (ending at the committed max fragment id). The handle does not
// move; a reservation of zero is committed too.
Status ReserveFragmentIds(const Dataset& dataset, std::vector<Fragment>* fragments);

// Sets the row-id sequence of each new fragment: the ids of the live rows of
// `old_fragments` (in order; deleted rows dropped) cut into pieces of the new
// fragments' physical rows, stored inline. InvalidInput "Got too few
// segments for chunk {}. Expected chunk size: {}, remaining needed: {}" /
// "Got too many segments for the provided chunk lengths. Processed {} chunks
// out of {} expected" when the counts disagree; the loads' errors otherwise.
Status RechunkStableRowIds(const Dataset& dataset, const std::vector<Fragment>& old_fragments,
                           std::vector<Fragment>* new_fragments);
// Sets the created-at and last-updated-at version sequences of each new
// fragment the same way. A fragment without a created-at sequence has
// version 1 for every row; without a last-updated-at sequence, its created-at
// versions. Internal "Failed to load created_at version sequence: {}" / "...
// last_updated_at ..." for bytes that do not decode; NotSupported "External
// file loading not yet implemented" for sequences kept in a file; the
// split's errors ("... version runs ...") when the counts disagree.
Status RecomputeVersionSequences(const Dataset& dataset, const std::vector<Fragment>& old_fragments,
                                 std::vector<Fragment>* new_fragments);

// The stream between a task's scan and its writer: passes every item through
// and, for each batch, adds its rows to the count read and logs "Compaction
// task {}: Read progress {}/{}" (task id, rows read, `total_rows`) at info
// level on "quarn::dataset::optimize". Errors pass uncounted.
class CompactionProgressStream final : public arrow::RecordBatchStream {
 public:
  CompactionProgressStream(std::unique_ptr<arrow::RecordBatchStream> inner, std::string task_id,
                           uint64_t total_rows);
  arrow::SchemaPtr schema() const override { return schema_; }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override;
  uint64_t rows_read() const { return rows_read_; }

 private:
  arrow::SchemaPtr schema_;
  std::unique_ptr<arrow::RecordBatchStream> inner_;
  std::string task_id_;
  uint64_t rows_read_ = 0;
  uint64_t total_rows_ = 0;
};

// --- Commit ------------------------------------------------------------------------

// Brings the indexes of the dataset version it was made for up to date with
// a rewrite: `mapping` (old row address -> new, none for a removed row) and
// the ids of the replaced fragments. One entry per index replaced or kept, in
// manifest order; indexes it drops leave none. Writes index files, commits
// nothing.
class IndexRemapping {
 public:
  virtual ~IndexRemapping() = default;
  virtual Result<std::vector<RewrittenIndex>> RemapForRewrite(
      RowAddrMapping mapping, const std::vector<uint64_t>& affected_fragment_ids) = 0;
};

class RemapperFactory {
 public:
  virtual ~RemapperFactory() = default;
  virtual Result<std::unique_ptr<IndexRemapping>> MakeRemapper(const Dataset& dataset) const = 0;
};

// Commits the results of a compaction's tasks (in task order) as one
// `Rewrite` transaction read at the handle's version, after remapping the
// indexes through `remapper` (default mode), building the next
// fragment-reuse version (deferred mode; Internal "Fragment doesn't have
// physical rows recorded" for a fragment it cannot digest), or reserving ids
// for every new fragment (stable row ids). Versions committed since the read
// version are settled by the commit loop. Returns the summed metrics; no
// result commits nothing. On failure the handle keeps its version.
Result<CompactionMetrics> CommitCompaction(Dataset& dataset, std::vector<RewriteResult> results,
                                           const RemapperFactory& remapper,
                                           const CompactionOptions& options);

// Plans, rewrites (at most `num_threads` tasks at once, on background job
// threads since each waits on the pools) and commits. Nothing to compact:
// zero counters and no version. On success the handle shows the new version.
// InvalidInput for options `Check` refuses; the first error of a task or of
// the commit otherwise (nothing is then committed but the reservations).
Result<CompactionMetrics> CompactFiles(Dataset& dataset, CompactionOptions options,
                                       const RemapperFactory& remapper);

}  // namespace vantri::quarn
