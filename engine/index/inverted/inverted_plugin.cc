#include "engine/index/inverted/inverted_plugin.h"

#include "engine/core/error.h"
#include "engine/index/inverted/index_builder.h"
#include "engine/index/inverted/inverted_details.h"
#include "engine/index/inverted/inverted_scalar.h"
#include "engine/index/scalar/frag_reuse.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace vantri::quarn {

namespace inverted_plugin_detail {

bool IsText(arrow::Type t) { return t == arrow::Type::kUtf8 || t == arrow::Type::kLargeUtf8; }

// The oldest layout: a single partition whose posting file names rows by row
// id and so keeps no per-token lengths. Its postings cannot be carried into a
// new index, which is therefore rebuilt from all of the table's rows.
bool IsLegacyLayout(const InvertedIndex& index) {
  const auto& partitions = index.partitions();
  return partitions.size() == 1 && !partitions[0]->inverted_list->lengths().has_value();
}

uint32_t IndexVersionOf(TokenSetFormat format) { return format == TokenSetFormat::kFst ? 1 : 0; }

// A loaded full-text index behind the scalar-index interface.
class InvertedScalarIndex final : public ScalarIndex {
 public:
  explicit InvertedScalarIndex(std::shared_ptr<const InvertedIndex> index)
      : index_(std::move(index)) {}

  std::string DebugString() const override {
    return StrFormat("InvertedIndex { partitions: {} }", index_->partitions().size());
  }
  uint64_t DeepSizeOfChildren(DeepSizeContext&) const override {
    uint64_t size = 0;
    for (const auto& p : index_->partitions()) {
      size += p->docs.row_ids.capacity() * 8 + p->docs.num_tokens.capacity() * 4 +
              p->docs.InverseBytes();
      if (p->tokens.token_map() != nullptr) size += p->tokens.token_map()->bytes().capacity();
    }
    return size;
  }
  Result<std::string> Statistics() const override {
    ASSIGN_OR_RETURN(json::Value stats, index_->Statistics());
    return json::WriteCompact(stats);
  }
  Status Prewarm() const override { return index_->Prewarm(); }
  IndexType index_type() const override { return IndexType::kInverted; }
  Result<Bitmap> CalculateIncludedFrags() const override {
    return Error::NotSupported(
        TextError::Box("a full-text index does not report the fragments it covers"));
  }
  Result<IndexSearchResult> Search(const IndexQuery& query, IndexMetricsRecorder&) const override {
    return SearchInvertedIndex(*index_, query);
  }
  bool CanRemap() const override { return true; }
  Result<BuiltIndex> Remap(const std::unordered_map<uint64_t, std::optional<uint64_t>>& mapping,
                           const IndexStore& dest) const override {
    return RemapInvertedIndex(*index_, mapping, dest);
  }
  Result<BuiltIndex> Update(std::unique_ptr<arrow::RecordBatchStream> new_data,
                            const IndexStore& dest) const override {
    std::shared_ptr<const IndexStore> source;
    std::vector<uint64_t> ids;
    if (!IsLegacyLayout(*index_)) {
      source = index_->store();
      for (const auto& p : index_->partitions()) ids.push_back(p->id);
    }
    ASSIGN_OR_RETURN(std::unique_ptr<InvertedIndexBuilder> builder,
                     InvertedIndexBuilder::New(index_->params(), std::move(source), std::move(ids),
                                               index_->token_set_format(), std::nullopt));
    TRY(builder->Update(std::move(new_data), dest));
    return BuiltIndex{
        InvertedIndexDetailsToAny(InvertedIndexDetails::FromParams(builder->params())),
        IndexVersionOf(index_->token_set_format())};
  }
  UpdateDataSpec UpdateCriteria() const override {
    UpdateDataSpec spec;
    spec.needs_old_data = IsLegacyLayout(*index_);
    spec.new_data.with_row_ids = true;
    return spec;
  }
  Result<ScalarIndexParams> DeriveIndexParams() const override {
    InvertedIndexParams params = index_->params();
    if (params.base_tokenizer.empty()) params.base_tokenizer = "simple";
    return ScalarIndexParams{"inverted", params.ToJson()};
  }

  const std::shared_ptr<const InvertedIndex>& inverted() const { return index_; }

 private:
  std::shared_ptr<const InvertedIndex> index_;
};

}  // namespace inverted_plugin_detail

namespace ipd = inverted_plugin_detail;

TrainingDataSpec InvertedIndexTrainingRequest::Criteria() const {
  TrainingDataSpec spec;
  spec.with_row_ids = true;
  spec.with_row_addrs = false;
  spec.order = TrainingDataOrder::kUnordered;
  return spec;
}

Result<std::unique_ptr<TrainingRequest>> InvertedIndexPlugin::NewTrainingRequest(
    std::string_view params_json, const Field& field) const {
  ASSIGN_OR_RETURN(arrow::FieldPtr arrow_field, field.ToArrow());
  const arrow::DataType& type = *arrow_field->type();
  const bool accepted =
      ipd::IsText(type.id()) || type.id() == arrow::Type::kLargeBinary ||
      ((type.id() == arrow::Type::kList || type.id() == arrow::Type::kLargeList) &&
       ipd::IsText(type.item_field()->type()->id()));
  if (!accepted) {
    return Error::InvalidInputMessage(StrFormat(
        "A inverted index can only be created on a Utf8 or LargeUtf8 field/list or LargeBinary "
        "field. Column has type {}",
        type.ToString()));
  }
  ASSIGN_OR_RETURN(InvertedIndexParams params, InvertedIndexParams::FromJson(params_json));
  return std::unique_ptr<TrainingRequest>(
      std::make_unique<InvertedIndexTrainingRequest>(std::move(params)));
}

Result<BuiltIndex> InvertedIndexPlugin::TrainIndex(
    std::unique_ptr<arrow::RecordBatchStream> data, const IndexStore& store,
    const TrainingRequest& request,
    const std::optional<std::vector<uint32_t>>& fragment_ids) const {
  const auto* inverted = dynamic_cast<const InvertedIndexTrainingRequest*>(&request);
  if (inverted == nullptr) {
    return Error::InvalidInputMessage(
        "must provide training request created by new_training_request");
  }
  std::optional<uint64_t> mask;
  if (fragment_ids.has_value() && !fragment_ids->empty()) {
    mask = static_cast<uint64_t>((*fragment_ids)[0]) << 32;
  }
  const InvertedIndexDetails details = InvertedIndexDetails::FromParams(inverted->params());
  ASSIGN_OR_RETURN(
      std::unique_ptr<InvertedIndexBuilder> builder,
      InvertedIndexBuilder::New(inverted->params(), nullptr, {}, TokenSetFormat::kFst, mask));
  TRY(builder->Update(std::move(data), store));
  return BuiltIndex{InvertedIndexDetailsToAny(details), 1};
}

Result<std::shared_ptr<const ScalarIndex>> InvertedIndexPlugin::LoadIndex(
    std::shared_ptr<const IndexStore> store, const pb::Any&,
    std::shared_ptr<const FragReuseIndex> frag_reuse, const QuarnCache& cache) const {
  RowIdRemap remap;
  if (frag_reuse != nullptr) {
    remap = [frag_reuse](uint64_t row) { return frag_reuse->RemapRowId(row); };
  }
  ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndex> index,
                   InvertedIndex::Load(std::move(store), remap, cache));
  return std::shared_ptr<const ScalarIndex>(
      std::make_shared<ipd::InvertedScalarIndex>(std::move(index)));
}

std::shared_ptr<const IndexQueryParser> InvertedIndexPlugin::NewQueryParser(
    std::string_view index_name, const pb::Any& details) const {
  return NewInvertedQueryParser(index_name, details);
}

Result<std::optional<std::string>> InvertedIndexPlugin::LoadStatistics(
    std::shared_ptr<const IndexStore> store, const pb::Any&) const {
  ASSIGN_OR_RETURN(json::Value stats, InvertedIndex::StatisticsFromFiles(*store));
  return std::optional<std::string>(json::WriteCompact(stats));
}

Result<std::string> InvertedIndexPlugin::DetailsAsJson(const pb::Any& details) const {
  Result<InvertedIndexDetails> decoded = InvertedIndexDetailsFromAny(details);
  if (!decoded.ok()) return Error::IO(decoded.status());
  ASSIGN_OR_RETURN(InvertedIndexParams params, InvertedIndexParams::FromDetails(*decoded));
  return json::WriteCompact(params.ToJsonValue());
}

std::shared_ptr<const InvertedIndex> AsInvertedIndex(const ScalarIndex& index) {
  const auto* inverted = dynamic_cast<const ipd::InvertedScalarIndex*>(&index);
  return inverted == nullptr ? nullptr : inverted->inverted();
}

void RegisterInvertedIndexPlugin(ScalarIndexPluginRegistry& registry) {
  registry.RegisterPlugin("InvertedIndexDetails", std::make_shared<InvertedIndexPlugin>());
}

}  // namespace vantri::quarn
