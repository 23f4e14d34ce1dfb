#include "engine/index/scalar/index_commit_hooks.h"

#include <memory>
#include <utility>

#include "engine/dataset/dataset.h"
#include "engine/index/scalar/frag_reuse_rebase.h"
#include "engine/index/scalar/index_open.h"
#include "engine/index/scalar/mem_wal.h"
#include "engine/index/scalar/scalar_index.h"
#include "engine/io/default_session.h"

namespace vantri::quarn {

Dataset DatasetAtCommit(const CommitTable& table) {
  // The commit path holds its table through read-only handles; the dataset
  // assembled here only reads and adds new objects through them.
  return Dataset::CheckoutManifest(
      std::const_pointer_cast<ObjectStore>(table.store), table.base, table.base.ToString(),
      table.manifest, table.location, DefaultSession(),
      std::const_pointer_cast<CommitHandler>(table.commit_handler), std::nullopt, std::nullopt);
}

Result<Bitmap> IndexFragmentsAtCommit(const CommitTable& table, const IndexMetadata& index,
                                      const std::string& column) {
  Dataset dataset = DatasetAtCommit(table);
  ASSIGN_OR_RETURN(
      std::shared_ptr<const ScalarIndex> opened,
      OpenScalarIndex(dataset, column, UuidToString(index.uuid), NoOpMetricsRecorder::Instance()));
  return opened->CalculateIncludedFrags();
}

void InstallIndexCommitHooks(CommitHooks& hooks) {
  hooks.index_fragments = &IndexFragmentsAtCommit;
  hooks.rebase_frag_reuse_for_create_index = [](const CommitTable& latest,
                                                std::vector<IndexMetadata>& new_indices,
                                                const std::vector<IndexMetadata>& concurrent) {
    return RebaseFragReuseForCreateIndex(DatasetAtCommit(latest), new_indices, concurrent);
  };
  hooks.rebase_frag_reuse_for_rewrite = [](const CommitTable& latest,
                                           IndexMetadata& frag_reuse_index,
                                           const std::vector<IndexMetadata>& concurrent) {
    return RebaseFragReuseForRewrite(DatasetAtCommit(latest), frag_reuse_index, concurrent);
  };
  hooks.merge_mem_wal_generations = [](const CommitTable& latest,
                                       std::vector<IndexMetadata>& new_indices,
                                       const std::vector<MergedGeneration>& merged) {
    return UpdateMemWalIndexMergedGenerations(new_indices, latest.version(), merged);
  };
}

}  // namespace vantri::quarn
