#include "engine/index/scalar/index_commit_hooks.h"

#include <memory>
#include <mutex>
#include <utility>

#include "engine/dataset/dataset.h"
#include "engine/index/scalar/index_open.h"
#include "engine/index/scalar/scalar_index.h"
#include "engine/io/default_session.h"

namespace vantri::quarn {

Result<Bitmap> IndexFragmentsAtCommit(const CommitTable& table, const IndexMetadata& index,
                                      const std::string& column) {
  // The commit path holds its table through read-only handles; the dataset
  // assembled here only reads through them.
  Dataset dataset = Dataset::CheckoutManifest(
      std::const_pointer_cast<ObjectStore>(table.store), table.base, table.base.ToString(),
      table.manifest, table.location, DefaultSession(),
      std::const_pointer_cast<CommitHandler>(table.commit_handler), std::nullopt, std::nullopt);
  ASSIGN_OR_RETURN(
      std::shared_ptr<const ScalarIndex> opened,
      OpenScalarIndex(dataset, column, UuidToString(index.uuid), NoOpMetricsRecorder::Instance()));
  return opened->CalculateIncludedFrags();
}

void InstallIndexCommitHooks() {
  UpdateCommitHooks([](CommitHooks& hooks) { hooks.index_fragments = &IndexFragmentsAtCommit; });
}

void EnsureIndexCommitHooks() {
  static std::once_flag once;
  std::call_once(once, InstallIndexCommitHooks);
}

}  // namespace vantri::quarn
