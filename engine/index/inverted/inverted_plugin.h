// The full-text index type as a scalar-index plugin: checks a column and the
// parameter text, trains an index from a row stream, opens an existing index
// from its files and renders its stored details as JSON.
//
// Thread safety: the plugin and loaded indexes are stateless or immutable and
// may be shared between threads.
#pragma once

#include <memory>

#include "engine/index/inverted/inverted_index.h"
#include "engine/index/inverted/params.h"
#include "engine/index/scalar/scalar_index.h"

namespace vantri::quarn {

// The training request the plugin makes and requires.
class InvertedIndexTrainingRequest final : public TrainingRequest {
 public:
  explicit InvertedIndexTrainingRequest(InvertedIndexParams params) : params_(std::move(params)) {}
  // Row ids beside the indexed column, no row addresses, rows in any order.
  TrainingDataSpec Criteria() const override;
  const InvertedIndexParams& params() const { return params_; }

 private:
  InvertedIndexParams params_;
};

class InvertedIndexPlugin final : public ScalarIndexPlugin {
 public:
  std::string DebugString() const override { return "InvertedIndexPlugin"; }
  // Accepts Utf8, LargeUtf8, LargeBinary and lists of Utf8/LargeUtf8.
  Result<std::unique_ptr<TrainingRequest>> NewTrainingRequest(std::string_view params_json,
                                                              const Field& field) const override;
  // Builds a new index (token sets in their token-map form) into `store`;
  // with fragment ids, partition ids carry the first id in their upper half.
  Result<BuiltIndex> TrainIndex(
      std::unique_ptr<arrow::RecordBatchStream> data, const IndexStore& store,
      const TrainingRequest& request,
      const std::optional<std::vector<uint32_t>>& fragment_ids) const override;
  std::string_view Name() const override { return "Inverted"; }
  bool ProvidesExactAnswer() const override { return false; }
  uint32_t Version() const override { return 1; }
  // contains_tokens(column, 'text') filters, for plainly tokenised indexes.
  std::shared_ptr<const IndexQueryParser> NewQueryParser(std::string_view index_name,
                                                         const pb::Any& details) const override;
  Result<std::shared_ptr<const ScalarIndex>> LoadIndex(
      std::shared_ptr<const IndexStore> store, const pb::Any& details,
      std::shared_ptr<const FragReuseIndex> frag_reuse, const QuarnCache& cache) const override;
  // The parameters the details describe, as compact JSON.
  Result<std::string> DetailsAsJson(const pb::Any& details) const override;
  // The index's statistics from its files, without loading its documents.
  Result<std::optional<std::string>> LoadStatistics(std::shared_ptr<const IndexStore> store,
                                                    const pb::Any& details) const override;
};

// The full-text index behind a scalar index this plugin opened; null for an
// index of any other kind.
std::shared_ptr<const InvertedIndex> AsInvertedIndex(const ScalarIndex& index);

// Registers the plugin in `registry`; the engine's built-ins do so for the
// process-wide one.
void RegisterInvertedIndexPlugin(ScalarIndexPluginRegistry& registry);

}  // namespace vantri::quarn
