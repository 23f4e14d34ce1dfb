// The rewrite of one compaction task and the carrying of stable row ids and
// row versions onto its new fragments.
#include <algorithm>
#include <array>
#include <utility>

#include "engine/core/error.h"
#include "engine/dataset/commit.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/dataset/dataset_row_ids.h"
#include "engine/dataset/dataset_scan.h"
#include "engine/dataset/fragment.h"
#include "engine/dataset/row_id_capture.h"
#include "engine/dataset/write_fragments.h"
#include "engine/encoding/version.h"
#include "engine/query/compaction.h"
#include "engine/query/scanner.h"
#include "engine/table/row_id_codec.h"
#include "engine/table/row_id_set.h"
#include "engine/table/row_version.h"
#include "lib/base/executor.h"
#include "lib/base/log.h"
#include "lib/base/parallel.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/sql/exec/execute.h"

namespace vantri::quarn {

namespace compaction_rewrite_detail {

constexpr std::string_view kOptimizeTarget = "quarn::dataset::optimize";

void LogTask(const std::string& task_id, std::string_view what) {
  if (LogEnabled(LogLevel::kInfo)) {
    Log(LogLevel::kInfo, kOptimizeTarget, StrFormat("Compaction task {}: {}", task_id, what));
  }
}

Result<std::string> NewTaskId() {
  std::array<uint8_t, 16> random{};
  TRY(OsRandomBytes(random.data(), random.size()));
  return UuidV4FromBytes(random);
}

bool StableRowIds(const Dataset& dataset) {
  return (dataset.manifest()->reader_feature_flags & kFlagStableRowIds) != 0;
}

uint64_t IoParallelism(const Dataset& dataset) {
  Result<uint64_t> parallelism = dataset.object_store()->io_parallelism();
  return parallelism.ok() ? std::max<uint64_t>(*parallelism, 1) : 1;
}

// Runs `fn(i)` for i in [0, n), up to the store's I/O parallelism at once
// (inline on a pool thread, which may not wait on a pool).
template <typename F>
void ForEachLoad(const Dataset& dataset, size_t n, F fn) {
  if (OnPoolThread() || n <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  ParallelFor(
      IoPool(), n, [&](size_t i) { fn(i); },
      static_cast<size_t>(IoParallelism(dataset)))
      .IgnoreError();  // `fn` keeps its own outcome and never fails
}

// The task's fragments with their physical row counts: recorded counts are
// trusted only when the manifest names its writer (as everywhere else), so
// others are read from the data files.
Result<std::vector<Fragment>> CountedFragments(const std::shared_ptr<const Dataset>& dataset,
                                               const std::vector<Fragment>& fragments) {
  std::vector<Fragment> counted = fragments;
  const bool trusted = dataset->manifest()->writer_version.has_value();
  std::vector<size_t> unrecorded;
  for (size_t i = 0; i < counted.size(); ++i) {
    if (!trusted || !counted[i].physical_rows.has_value()) unrecorded.push_back(i);
  }
  std::vector<Result<uint64_t>> read(unrecorded.size(), uint64_t{0});
  ForEachLoad(*dataset, unrecorded.size(), [&](size_t k) {
    read[k] = FileFragment(dataset, counted[unrecorded[k]]).PhysicalRows();
  });
  for (size_t k = 0; k < unrecorded.size(); ++k) {
    ASSIGN_OR_RETURN(uint64_t rows, std::move(read[k]));
    counted[unrecorded[k]].physical_rows = rows;
  }
  return counted;
}

bool HasBlobField(const Schema& schema) {
  FieldPreOrderIter it(schema.fields);
  while (const Field* field = it.Next()) {
    if (field->IsBlob()) return true;
  }
  return false;
}

// The live rows of `fragments`, fragment by fragment and in row order, with
// `_rowid` last when asked. The batches keep their stored form (JSON stays
// binary, blobs are their bytes), so they can be written back as they are.
Result<std::unique_ptr<arrow::RecordBatchStream>> ScanFragments(
    const std::shared_ptr<const Dataset>& dataset, std::vector<Fragment> fragments,
    const CompactionOptions& options, bool with_row_id) {
  Scanner scanner(dataset);
  if (HasBlobField(dataset->schema())) {
    BlobHandling all_binary;
    all_binary.kind = BlobHandlingKind::kAllBinary;
    scanner.SetBlobHandling(std::move(all_binary));
  }
  if (options.batch_size.has_value()) scanner.BatchSize(*options.batch_size);
  scanner.WithFragments(std::move(fragments));
  scanner.ScanInOrder(true);
  if (with_row_id) scanner.WithRowId();
  ASSIGN_OR_RETURN(sql::PlanPtr plan, scanner.CreatePlan());
  sql::PlanExecutionOptions run;
  if (options.batch_size.has_value()) run.batch_size = static_cast<size_t>(*options.batch_size);
  ASSIGN_OR_RETURN_WITH(sql::RecordBatchStreamPtr stream, sql::ExecutePlan(plan, run),
                        [](const Status& s) { return FromQueryEngineError(s); });
  return std::unique_ptr<arrow::RecordBatchStream>(
      std::make_unique<DatasetRecordBatchStream>(std::move(stream)));
}

uint64_t FileCount(const std::vector<Fragment>& fragments) {
  uint64_t files = 0;
  for (const Fragment& f : fragments) files += f.files.size() + (f.deletion_file ? 1 : 0);
  return files;
}

// The deleted offsets of each fragment that has a deletion file (empty
// otherwise), ascending.
Result<std::vector<std::vector<uint32_t>>> DeletedOffsets(const Dataset& dataset,
                                                          const std::vector<Fragment>& fragments) {
  auto shared = std::make_shared<const Dataset>(dataset);
  std::vector<std::vector<uint32_t>> deleted(fragments.size());
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (!fragments[i].deletion_file.has_value()) continue;
    ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> vector,
                     FileFragment(shared, fragments[i]).GetDeletionVector());
    if (vector != nullptr) deleted[i] = vector->ToSortedVector();
  }
  return deleted;
}

// A copy of `sequence` without the rows at `positions` (ascending, counted
// before any removal); positions past its end are ignored and segments left
// empty are dropped.
RowIdSequence WithoutPositions(const RowIdSequence& sequence,
                               const std::vector<uint32_t>& positions) {
  RowIdSequence out;
  size_t cursor = 0;
  uint64_t start = 0;
  for (const U64Segment& segment : sequence.segments) {
    const uint64_t end = start + segment.Len();
    std::vector<uint32_t> local;
    while (cursor < positions.size() && positions[cursor] < end) {
      if (positions[cursor] >= start) {
        local.push_back(static_cast<uint32_t>(positions[cursor] - start));
      }
      ++cursor;
    }
    U64Segment kept = segment;
    if (!local.empty()) kept.Delete(local);
    if (!kept.empty()) out.segments.push_back(std::move(kept));
    start = end;
  }
  return out;
}

std::vector<uint64_t> ChunkSizes(const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> sizes;
  sizes.reserve(fragments.size());
  for (const Fragment& f : fragments) sizes.push_back(f.physical_rows.value_or(0));
  return sizes;
}

// One version sequence of an old fragment: `absent` when the record keeps
// none, else the decoded inline bytes.
Result<RowDatasetVersionSequence> VersionSequenceOf(const std::optional<SequenceMeta>& meta,
                                                    const RowDatasetVersionSequence& absent,
                                                    std::string_view which) {
  if (!meta.has_value()) return absent;
  const auto* bytes = std::get_if<std::string>(&*meta);
  if (bytes == nullptr) {
    return Error::NotSupported(TextError::Box("External file loading not yet implemented"));
  }
  Result<RowDatasetVersionSequence> decoded = ReadDatasetVersionSequence(*bytes);
  if (!decoded.ok()) {
    return Error::Internal(
        StrFormat("Failed to load {} version sequence: {}", which, decoded.status().ToString()));
  }
  return std::move(decoded).value();
}

}  // namespace compaction_rewrite_detail

CompactionProgressStream::CompactionProgressStream(std::unique_ptr<arrow::RecordBatchStream> inner,
                                                   std::string task_id, uint64_t total_rows)
    : schema_(inner->schema()),
      inner_(std::move(inner)),
      task_id_(std::move(task_id)),
      total_rows_(total_rows) {}

std::optional<Result<arrow::RecordBatchPtr>> CompactionProgressStream::Next() {
  std::optional<Result<arrow::RecordBatchPtr>> item = inner_->Next();
  if (!item.has_value() || !item->ok()) return item;
  rows_read_ += static_cast<uint64_t>((**item)->num_rows());
  if (LogEnabled(LogLevel::kInfo)) {
    Log(LogLevel::kInfo, compaction_rewrite_detail::kOptimizeTarget,
        StrFormat("Compaction task {}: Read progress {}/{}", task_id_, rows_read_, total_rows_));
  }
  return item;
}

Status ReserveFragmentIds(const Dataset& dataset, std::vector<Fragment>* fragments) {
  const uint64_t n = fragments->size();
  if (n > std::numeric_limits<uint32_t>::max()) {
    return Error::InvalidInputMessage(StrFormat("Cannot reserve {} fragment ids", n));
  }
  const Transaction transaction =
      Transaction::New(dataset.version_number(), op::ReserveFragments{static_cast<uint32_t>(n)});
  CommitConfig config;
  config.num_retries = 20;
  // A reservation changes no data; the cleanup the table asks for follows the
  // rewrite's own commit.
  config.skip_auto_cleanup = true;
  ASSIGN_OR_RETURN(CommitResult committed,
                   CommitTransaction(CommitTableOf(dataset), transaction, ManifestBuildOptions{},
                                     config, dataset.manifest_location().naming_scheme, nullptr));
  const uint32_t end = committed.manifest->max_fragment_id.value_or(0) + 1;
  uint32_t id = end - static_cast<uint32_t>(n);
  for (Fragment& fragment : *fragments) fragment.id = id++;
  return Status::OK();
}

Status RechunkStableRowIds(const Dataset& dataset, const std::vector<Fragment>& old_fragments,
                           std::vector<Fragment>* new_fragments) {
  namespace d = compaction_rewrite_detail;
  std::vector<Result<std::shared_ptr<const RowIdSequence>>> loaded(
      old_fragments.size(), std::shared_ptr<const RowIdSequence>());
  d::ForEachLoad(dataset, old_fragments.size(),
                 [&](size_t i) { loaded[i] = LoadRowIdSequence(dataset, old_fragments[i]); });
  ASSIGN_OR_RETURN(std::vector<std::vector<uint32_t>> deleted,
                   d::DeletedOffsets(dataset, old_fragments));
  std::vector<RowIdSequence> live;
  live.reserve(old_fragments.size());
  for (size_t i = 0; i < old_fragments.size(); ++i) {
    ASSIGN_OR_RETURN(std::shared_ptr<const RowIdSequence> sequence, std::move(loaded[i]));
    live.push_back(deleted[i].empty() ? *sequence : d::WithoutPositions(*sequence, deleted[i]));
  }
  ASSIGN_OR_RETURN(std::vector<RowIdSequence> chunks,
                   SplitRowIdSequences(std::move(live), d::ChunkSizes(*new_fragments)));
  for (size_t k = 0; k < chunks.size(); ++k) {
    (*new_fragments)[k].row_id_meta = SequenceMeta(WriteRowIdSequence(chunks[k]));
  }
  return Status::OK();
}

Status RecomputeVersionSequences(const Dataset& dataset, const std::vector<Fragment>& old_fragments,
                                 std::vector<Fragment>* new_fragments) {
  namespace d = compaction_rewrite_detail;
  ASSIGN_OR_RETURN(std::vector<std::vector<uint32_t>> deleted,
                   d::DeletedOffsets(dataset, old_fragments));
  std::vector<RowDatasetVersionSequence> updated_list;
  std::vector<RowDatasetVersionSequence> created_list;
  for (size_t i = 0; i < old_fragments.size(); ++i) {
    const Fragment& old = old_fragments[i];
    uint64_t rows = old.physical_rows.value_or(0);
    if (old.row_id_meta.has_value()) {
      if (const auto* bytes = std::get_if<std::string>(&*old.row_id_meta)) {
        ASSIGN_OR_RETURN(RowIdSequence sequence, ReadRowIdSequence(*bytes));
        rows = sequence.Len();
      }
    }
    const RowDatasetVersionSequence first_version =
        rows > 0 ? RowDatasetVersionSequence::Uniform(rows, 1) : RowDatasetVersionSequence{};
    ASSIGN_OR_RETURN(
        RowDatasetVersionSequence created,
        d::VersionSequenceOf(old.created_at_version_meta, first_version, "created_at"));
    ASSIGN_OR_RETURN(
        RowDatasetVersionSequence updated,
        d::VersionSequenceOf(old.last_updated_at_version_meta, created, "last_updated_at"));
    if (!deleted[i].empty()) {
      updated.DeletePositions(deleted[i]);
      created.DeletePositions(deleted[i]);
    }
    updated_list.push_back(std::move(updated));
    created_list.push_back(std::move(created));
  }
  const std::vector<uint64_t> sizes = d::ChunkSizes(*new_fragments);
  ASSIGN_OR_RETURN(std::vector<RowDatasetVersionSequence> updated_chunks,
                   SplitVersionSequences(std::move(updated_list), sizes));
  ASSIGN_OR_RETURN(std::vector<RowDatasetVersionSequence> created_chunks,
                   SplitVersionSequences(std::move(created_list), sizes));
  for (size_t k = 0; k < new_fragments->size(); ++k) {
    (*new_fragments)[k].last_updated_at_version_meta =
        SequenceMeta(WriteDatasetVersionSequence(updated_chunks[k]));
    (*new_fragments)[k].created_at_version_meta =
        SequenceMeta(WriteDatasetVersionSequence(created_chunks[k]));
  }
  return Status::OK();
}

Result<RewriteResult> RewriteCompactionTask(std::shared_ptr<const Dataset> dataset,
                                            CompactionTask task, const CompactionOptions& options) {
  namespace d = compaction_rewrite_detail;
  RewriteResult result;
  result.read_version = dataset->version_number();
  if (task.fragments.empty()) return result;

  ASSIGN_OR_RETURN(std::vector<Fragment> counted, d::CountedFragments(dataset, task.fragments));
  uint64_t num_rows = 0;
  for (const Fragment& f : counted) num_rows += *f.physical_rows;
  const bool stable = d::StableRowIds(*dataset);

  ASSIGN_OR_RETURN(const std::string task_id, d::NewTaskId());
  d::LogTask(task_id,
             StrFormat("Begin compacting {} rows across {} fragments", num_rows, counted.size()));
  ASSIGN_OR_RETURN(std::unique_ptr<arrow::RecordBatchStream> scan,
                   d::ScanFragments(dataset, counted, options, !stable));
  std::optional<Future<CapturedRowIds>> captured;
  if (!stable) {
    ASSIGN_OR_RETURN(RowIdCapture capture, MakeRowIdCaptureStream(std::move(scan), false));
    scan = std::move(capture.stream);
    captured.emplace(std::move(capture.captured));
  }
  CompactionProgressStream progress(std::move(scan), task_id, num_rows);

  WriteParams params;
  params.max_rows_per_file = options.target_rows_per_fragment;
  params.max_rows_per_group = options.max_rows_per_group;
  if (options.max_bytes_per_file.has_value()) {
    params.max_bytes_per_file = *options.max_bytes_per_file;
  }
  params.mode = DatasetWriteMode::kAppend;
  params.enable_stable_row_ids = stable;
  // New files take the table's own data file version.
  ASSIGN_OR_RETURN(params.data_storage_version,
                   FileVersionFromStr(dataset->manifest()->data_storage_format.version));
  ASSIGN_OR_RETURN(Schema schema, dataset->schema().ProjectByArrowSchema(*progress.schema()));
  ASSIGN_OR_RETURN(WrittenFragments written,
                   WriteFragments(dataset->object_store(), dataset->base(), std::move(schema),
                                  progress, std::move(params)));
  result.new_fragments = std::move(written.fragments);
  d::LogTask(task_id, "file written");

  if (stable) {
    d::LogTask(task_id, "rechunking stable row ids");
    TRY(RechunkStableRowIds(*dataset, counted, &result.new_fragments));
    TRY(RecomputeVersionSequences(*dataset, counted, &result.new_fragments));
  } else {
    if (!captured->IsReady()) {
      return Error::Internal("Failed to receive row ids: the scan did not reach its end");
    }
    Result<CapturedRowIds> ids = captured->Get();
    if (!ids.ok()) {
      return Error::Internal(StrFormat("Failed to receive row ids: {}", ids.status().ToString()));
    }
    ASSIGN_OR_RETURN(RowAddrTreeMap read, RowIdsToAddresses(*ids, nullptr));
    d::LogTask(task_id, "reserving fragment ids and transposing row addrs");
    TRY(ReserveFragmentIds(*dataset, &result.new_fragments));
    if (options.defer_index_remap) {
      ASSIGN_OR_RETURN(result.changed_row_addrs, read.SerializeTreemap());
    } else {
      ASSIGN_OR_RETURN(std::vector<FragDigest> old_digests, DigestFragments(counted));
      ASSIGN_OR_RETURN(std::vector<FragDigest> new_digests, DigestFragments(result.new_fragments));
      ASSIGN_OR_RETURN(result.row_addr_map, TransposeRowAddrs(read, old_digests, new_digests));
    }
  }

  result.metrics.fragments_removed = task.fragments.size();
  result.metrics.files_removed = d::FileCount(task.fragments);
  result.metrics.fragments_added = result.new_fragments.size();
  result.metrics.files_added = d::FileCount(result.new_fragments);
  result.old_fragments = std::move(task.fragments);
  d::LogTask(task_id, "completed");
  return result;
}

}  // namespace vantri::quarn
