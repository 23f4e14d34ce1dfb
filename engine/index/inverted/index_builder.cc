#include "engine/index/inverted/index_builder.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/core/array_helpers.h"
#include "engine/core/error.h"
#include "engine/core/json_binary.h"
#include "engine/index/inverted/fts_settings.h"
#include "engine/index/inverted/fts_util.h"
#include "engine/index/inverted/merger.h"
#include "engine/io/object_store.h"
#include "engine/io/temp_paths.h"
#include "lib/arrow/builder.h"
#include "lib/base/blocking_queue.h"
#include "lib/base/executor.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/sql/error.h"

namespace vantri::quarn {

namespace index_builder_detail {

constexpr std::string_view kBuilderTarget = "quarn_index::scalar::inverted::builder";
constexpr std::string_view kJsonExtension = "quarn.json";
constexpr std::string_view kExtensionKey = "ARROW:extension:name";
constexpr uint64_t kMaxPartitionDocs = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kProgressRows = 1000000;

bool IsText(arrow::Type t) { return t == arrow::Type::kUtf8 || t == arrow::Type::kLargeUtf8; }
bool IsTextList(const arrow::DataType& type) {
  return (type.id() == arrow::Type::kList || type.id() == arrow::Type::kLargeList) &&
         IsText(type.item_field()->type()->id());
}
bool HasJsonExtension(const arrow::Field& field) {
  auto it = field.metadata().find(std::string(kExtensionKey));
  return it != field.metadata().end() && it->second == kJsonExtension;
}

Status JsonToArrow(const Status& st) {
  const json::JsonError* e = st.As<json::JsonError>();
  return Error::Arrow(e != nullptr ? e->Display() : st.message());
}

// Replaces a LargeBinary JSON column by its JSON text (LargeUtf8).
class JsonTextStream final : public arrow::RecordBatchStream {
 public:
  JsonTextStream(std::unique_ptr<arrow::RecordBatchStream> input, std::string column)
      : input_(std::move(input)), column_(std::move(column)) {
    arrow::FieldVector fields = input_->schema()->fields();
    index_ = input_->schema()->GetFieldIndex(column_);
    if (index_ >= 0)
      fields[static_cast<size_t>(index_)] = arrow::MakeField(column_, arrow::LargeUtf8());
    schema_ = arrow::MakeSchema(std::move(fields), input_->schema()->metadata());
  }
  arrow::SchemaPtr schema() const override { return schema_; }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    std::optional<Result<arrow::RecordBatchPtr>> item = input_->Next();
    if (!item.has_value() || !item->ok()) return item;
    const arrow::RecordBatch& batch = ***item;
    arrow::ArrayPtr column = batch.column(index_);
    if (column->type_id() != arrow::Type::kLargeBinary) {
      return Result<arrow::RecordBatchPtr>(
          sql::ExecutionError(StrFormat("column {} is not json", column_)));
    }
    arrow::VarBinaryView<int64_t> view(*column);
    arrow::LargeStringBuilder text(arrow::LargeUtf8());
    for (int64_t i = 0; i < view.length(); ++i) {
      if (view.IsNull(i)) {
        text.AppendNull();
      } else {
        text.Append(BinaryJsonToText(view.Value(i)));
      }
    }
    Result<arrow::ArrayPtr> array = text.Finish();
    if (!array.ok()) return Result<arrow::RecordBatchPtr>(array.status());
    arrow::ArrayVector columns = batch.columns();
    columns[static_cast<size_t>(index_)] = *array;
    return arrow::RecordBatch::Make(schema_, std::move(columns), batch.num_rows());
  }

 private:
  std::unique_ptr<arrow::RecordBatchStream> input_;
  std::string column_;
  int index_ = -1;
  arrow::SchemaPtr schema_;
};

// Runs one worker over the channel until it is closed and drained.
Result<std::vector<uint64_t>> RunIndexWorker(BlockingQueue<arrow::RecordBatchPtr>& channel,
                                             IndexWorker worker) {
  while (std::optional<arrow::RecordBatchPtr> batch = channel.Pop()) {
    TRY(worker.ProcessBatch(**batch));
  }
  return std::move(worker).Finish();
}

std::string IdsJson(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ",";
    StrAppend(&out, ids[i]);
  }
  out += "]";
  return out;
}

}  // namespace index_builder_detail

namespace ibd = index_builder_detail;

// ---------------------------------------------------------------------------
// Document readers

Result<bool> IsJsonDocumentField(const arrow::Field& field) {
  const arrow::DataType& type = *field.type();
  if (type.id() == arrow::Type::kLargeBinary && ibd::HasJsonExtension(field)) return true;
  if (ibd::IsText(type.id()) || ibd::IsTextList(type)) return false;
  return Error::InvalidInputMessage(StrFormat("field {} is not json", field.name()));
}

Result<std::unique_ptr<arrow::RecordBatchStream>> SelectFtsDocumentReader(
    std::unique_ptr<arrow::RecordBatchStream> stream, std::string_view column) {
  arrow::FieldPtr field = stream->schema()->GetFieldByName(column);
  if (field == nullptr) return Error::Internal("Expected option to have value");
  const arrow::DataType& type = *field->type();
  if (type.id() == arrow::Type::kLargeBinary) {
    if (!ibd::HasJsonExtension(*field)) {
      return Error::InvalidInputMessage(StrFormat("column {} is not json", column));
    }
    return std::unique_ptr<arrow::RecordBatchStream>(
        std::make_unique<ibd::JsonTextStream>(std::move(stream), std::string(column)));
  }
  if (ibd::IsText(type.id())) return stream;
  if (ibd::IsTextList(type)) {
    return std::unique_ptr<arrow::RecordBatchStream>(
        std::make_unique<StringListDocumentReader>(std::move(stream)));
  }
  return Error::InvalidInputMessage(
      StrFormat("column {} has type {}, is not utf8, large utf8 type/list, or large binary", column,
                type.ToString()));
}

StringListDocumentReader::StringListDocumentReader(std::unique_ptr<arrow::RecordBatchStream> input)
    : input_(std::move(input)) {
  const arrow::FieldPtr& first = input_->schema()->field(0);
  schema_ =
      arrow::MakeSchema({arrow::MakeField(first->name(), first->type()->item_field()->type(), true),
                         arrow::MakeField("_rowid", arrow::UInt64(), true)});
}

Result<arrow::RecordBatchPtr> StringListDocumentReader::FlattenStringList(
    const arrow::RecordBatch& batch) {
  if (batch.num_columns() < 1)
    return Error::Index("expect data type List or LargeList but got none");
  const arrow::Array& list = *batch.column(0);
  arrow::ArrayPtr row_ids = batch.GetColumnByName("_rowid");
  if (row_ids == nullptr || row_ids->type_id() != arrow::Type::kUInt64) {
    return Error::Index("batch lacks a UInt64 _rowid column");
  }
  arrow::ArrayPtr values;
  std::vector<int64_t> counts(static_cast<size_t>(list.length()));
  if (list.type_id() == arrow::Type::kList) {
    arrow::VarListView<int32_t> view(list);
    values = view.values();
    for (int64_t i = 0; i < list.length(); ++i)
      counts[i] = view.IsNull(i) ? 0 : view.value_length(i);
    values = values->Slice(view.value_offset(0),
                           view.value_offset(list.length()) - view.value_offset(0));
  } else if (list.type_id() == arrow::Type::kLargeList) {
    arrow::VarListView<int64_t> view(list);
    values = view.values();
    for (int64_t i = 0; i < list.length(); ++i)
      counts[i] = view.IsNull(i) ? 0 : view.value_length(i);
    values = values->Slice(view.value_offset(0),
                           view.value_offset(list.length()) - view.value_offset(0));
  } else {
    return Error::Index(
        StrFormat("expect data type List or LargeList but got {}", list.type()->ToString()));
  }
  if (!ibd::IsText(values->type_id())) {
    return Error::Index(
        StrFormat("expect data type String or LargeString but got {}", values->type()->ToString()));
  }
  arrow::PrimitiveView<uint64_t> ids(*row_ids);
  arrow::NumericBuilder<uint64_t> out_ids(arrow::UInt64());
  for (int64_t i = 0; i < list.length() && i < ids.length(); ++i) {
    for (int64_t k = 0; k < counts[i]; ++k) out_ids.Append(ids.Value(i));
  }
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr id_array, out_ids.Finish(), FromArrowError);
  arrow::SchemaPtr schema =
      arrow::MakeSchema({arrow::MakeField(batch.schema()->field(0)->name(), values->type(), true),
                         arrow::MakeField("_rowid", arrow::UInt64(), true)});
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr out,
                        arrow::RecordBatch::Make(schema, {values, id_array}), FromArrowError);
  return out;
}

std::optional<Result<arrow::RecordBatchPtr>> StringListDocumentReader::Next() {
  std::optional<Result<arrow::RecordBatchPtr>> item = input_->Next();
  if (!item.has_value() || !item->ok()) return item;
  Result<arrow::RecordBatchPtr> flat = FlattenStringList(***item);
  if (!flat.ok()) {
    const Error* e = AsQuarnError(flat.status());
    return Result<arrow::RecordBatchPtr>(sql::ExecutionError(StrFormat(
        "flatten string list error: {}", e != nullptr ? e->Display() : flat.status().message())));
  }
  return flat;
}

// ---------------------------------------------------------------------------
// Index worker

IndexWorker::IndexWorker(std::shared_ptr<const IndexStore> store,
                         std::unique_ptr<QuarnTokenizer> tokenizer, bool with_position,
                         std::shared_ptr<std::atomic<uint64_t>> id_counter,
                         std::optional<uint64_t> fragment_mask, TokenSetFormat token_set_format)
    : store_(std::move(store)),
      tokenizer_(std::move(tokenizer)),
      with_position_(with_position),
      id_counter_(std::move(id_counter)),
      fragment_mask_(fragment_mask.value_or(0)),
      token_set_format_(token_set_format),
      builder_(TakeId(), with_position, token_set_format) {
  Result<uint64_t> mib = FtsPartitionSizeMib();
  partition_size_limit_ = mib.ok() ? MibToBytes(*mib) : MibToBytes(256);
}

uint64_t IndexWorker::TakeId() { return id_counter_->fetch_add(1) | fragment_mask_; }

Status IndexWorker::ProcessBatch(const arrow::RecordBatch& batch) {
  if (batch.num_columns() < 1) return Error::Internal("document batch has no column");
  const arrow::Array& docs = *batch.column(0);
  if (!ibd::IsText(docs.type_id())) {
    return Error::Internal(
        StrFormat("Expecting Utf8 or LargeUtf8, found {}", docs.type()->ToString()));
  }
  arrow::ArrayPtr row_id_column = batch.GetColumnByName("_rowid");
  if (row_id_column == nullptr || row_id_column->type_id() != arrow::Type::kUInt64) {
    return Error::Internal("document batch lacks a UInt64 _rowid column");
  }
  ASSIGN_OR_RETURN(std::vector<std::optional<std::string_view>> texts, IterStrArray(docs));
  arrow::PrimitiveView<uint64_t> row_ids(*row_id_column);
  const size_t rows = std::min<size_t>(texts.size(), static_cast<size_t>(row_ids.length()));
  for (size_t row = 0; row < rows; ++row) {
    if (!texts[row].has_value()) continue;
    token_ids_.clear();
    occurrences_.clear();
    occurrence_index_.clear();
    uint32_t token_count = 0;
    ASSIGN_OR_RETURN(std::unique_ptr<TokenStream> stream,
                     tokenizer_->DocumentTokenStream(*texts[row]));
    while (stream->Advance()) {
      Token& token = stream->token_mut();
      ASSIGN_OR_RETURN(uint32_t id, builder_.tokens.Add(std::move(token.text)));
      ++token_count;
      if (with_position_) {
        auto [it, fresh] = occurrence_index_.try_emplace(id, occurrences_.size());
        if (fresh) occurrences_.emplace_back(id, PositionRecorder::Positions());
        occurrences_[it->second].second.Push(token.position);
      } else {
        token_ids_.push_back(id);
      }
    }
    stream.reset();
    while (builder_.posting_lists.size() < builder_.tokens.len()) {
      builder_.posting_lists.emplace_back(with_position_);
    }
    builder_.docs.Append(row_ids.Value(static_cast<int64_t>(row)), token_count);
    const uint32_t doc_id = static_cast<uint32_t>(builder_.docs.len() - 1);
    auto add = [&](uint32_t id, PositionRecorder recorder) {
      PostingListBuilder& list = builder_.posting_lists[id];
      const uint64_t before = list.Size();
      list.Add(doc_id, std::move(recorder));
      estimated_size_ += list.Size() - before;
    };
    if (with_position_) {
      for (auto& [id, recorder] : occurrences_) add(id, std::move(recorder));
    } else if (token_count > 0) {
      std::sort(token_ids_.begin(), token_ids_.end());
      for (size_t i = 0; i < token_ids_.size();) {
        size_t j = i;
        while (j < token_ids_.size() && token_ids_[j] == token_ids_[i]) ++j;
        add(token_ids_[i], PositionRecorder::Count(static_cast<uint32_t>(j - i)));
        i = j;
      }
    }
    if (builder_.docs.len() >= ibd::kMaxPartitionDocs || estimated_size_ >= partition_size_limit_) {
      TRY(Flush());
    }
  }
  return Status::OK();
}

Status IndexWorker::Flush() {
  if (builder_.tokens.len() == 0) return Status::OK();
  Log(LogLevel::kInfo, ibd::kBuilderTarget,
      StrFormat("flushing posting lists, estimated size: {} MiB", estimated_size_ / 1048576));
  estimated_size_ = 0;
  PartitionBuilder old(TakeId(), with_position_, token_set_format_);
  std::swap(old, builder_);
  TRY(old.Write(*store_));
  partitions_.push_back(old.id);
  return Status::OK();
}

Result<std::vector<uint64_t>> IndexWorker::Finish() && {
  if (builder_.tokens.len() > 0) TRY(Flush());
  return std::move(partitions_);
}

// ---------------------------------------------------------------------------
// Metadata file

std::map<std::string, std::string> IndexMetadataEntries(const std::vector<uint64_t>& partitions,
                                                        const InvertedIndexParams& params,
                                                        TokenSetFormat token_set_format) {
  return {{"partitions", ibd::IdsJson(partitions)},
          {"params", params.ToJson()},
          {"token_set_format", TokenSetFormatName(token_set_format)}};
}

Result<InvertedIndexMetadata> ParseIndexMetadata(const FieldMetadata& metadata) {
  InvertedIndexMetadata out;
  auto params = metadata.find("params");
  if (params == metadata.end()) return Error::Index("params not found in metadata");
  ASSIGN_OR_RETURN(out.params, InvertedIndexParams::FromJson(params->second));
  auto partitions = metadata.find("partitions");
  if (partitions == metadata.end()) return Error::Index("partitions not found in metadata");
  Result<json::Value> ids = json::Parse(partitions->second);
  if (!ids.ok()) return ibd::JsonToArrow(ids.status());
  if (ids->type() != json::Type::kArray) return Error::Arrow("partitions is not a JSON array");
  for (const json::Value& v : ids->array()) {
    std::optional<uint64_t> id = json::AsUInt64(v);
    if (!id.has_value()) return Error::Arrow("partitions holds a value that is not a u64");
    out.partitions.push_back(*id);
  }
  auto format = metadata.find("token_set_format");
  if (format != metadata.end()) {
    std::string_view text = format->second;
    const std::string_view space = " \t\n\r\f\v";
    const size_t first = text.find_first_not_of(space);
    text = first == std::string_view::npos
               ? std::string_view()
               : text.substr(first, text.find_last_not_of(space) + 1 - first);
    if (text == "fst") {
      out.token_set_format = TokenSetFormat::kFst;
    } else if (text.empty() || text == "arrow") {
      out.token_set_format = TokenSetFormat::kArrow;
    } else {
      return Error::Index(StrFormat("unsupported token set format {}", text));
    }
  }
  return out;
}

Result<InvertedIndexMetadata> ReadIndexMetadata(const IndexStore& store) {
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexFileReader> reader,
                   store.OpenIndexFile(kMetadataFileName));
  return ParseIndexMetadata(reader->schema().metadata);
}

Status WriteMetadataFile(const IndexStore& store, const std::string& name,
                         std::map<std::string, std::string> entries) {
  ASSIGN_OR_RETURN(std::unique_ptr<IndexFileWriter> writer,
                   store.NewIndexFile(name, arrow::MakeSchema({})));
  return writer->FinishWithMetadata(std::move(entries));
}

// ---------------------------------------------------------------------------
// Build driver

Result<std::unique_ptr<InvertedIndexBuilder>> InvertedIndexBuilder::New(
    InvertedIndexParams params, std::shared_ptr<const IndexStore> src_store,
    std::vector<uint64_t> partitions, TokenSetFormat token_set_format,
    std::optional<uint64_t> fragment_mask) {
  std::unique_ptr<InvertedIndexBuilder> builder(new InvertedIndexBuilder());
  ASSIGN_OR_RETURN(builder->tmpdir_, TemporaryDirectory::Create());
  ASSIGN_OR_RETURN(ObjectPath path, TempDirObjectPath(*builder->tmpdir_));
  ASSIGN_OR_RETURN(
      std::shared_ptr<QuarnIndexStore> local,
      QuarnIndexStore::New(ObjectStore::Local(), std::move(path), QuarnCache::NoCache()));
  builder->local_store_ = std::move(local);
  builder->src_store_ = src_store != nullptr ? std::move(src_store) : builder->local_store_;
  builder->params_ = std::move(params);
  builder->partitions_ = std::move(partitions);
  builder->token_set_format_ = token_set_format;
  builder->fragment_mask_ = fragment_mask;
  return builder;
}

Status InvertedIndexBuilder::Update(std::unique_ptr<arrow::RecordBatchStream> stream,
                                    const IndexStore& destination) {
  arrow::SchemaPtr schema = stream->schema();
  if (schema->num_fields() == 0) {
    return Error::InvalidInputMessage("the document stream has no column");
  }
  const std::string column = schema->field(0)->name();
  if (!params_.quarn_tokenizer.has_value()) {
    arrow::FieldPtr field = schema->GetFieldByName(column);
    if (field == nullptr) return Error::Internal("Expected option to have value");
    ASSIGN_OR_RETURN(bool is_json, IsJsonDocumentField(*field));
    params_.quarn_tokenizer = is_json ? "json" : "text";
  }
  ASSIGN_OR_RETURN(std::unique_ptr<arrow::RecordBatchStream> documents,
                   SelectFtsDocumentReader(std::move(stream), column));
  TRY(UpdateIndex(std::move(documents)));
  return Write(destination);
}

Status InvertedIndexBuilder::UpdateIndex(std::unique_ptr<arrow::RecordBatchStream> documents) {
  ASSIGN_OR_RETURN(const uint64_t workers, FtsNumShards());
  ASSIGN_OR_RETURN(std::unique_ptr<QuarnTokenizer> tokenizer, BuildTokenizer(params_));
  uint64_t first_id = 0;
  if (!partitions_.empty())
    first_id = *std::max_element(partitions_.begin(), partitions_.end()) + 1;
  auto counter = std::make_shared<std::atomic<uint64_t>>(first_id);
  auto channel = std::make_shared<BlockingQueue<arrow::RecordBatchPtr>>(workers);
  // The last worker to end closes the channel, so that a dispatcher facing
  // only failed workers is refused instead of waiting for ever.
  auto alive = std::make_shared<std::atomic<uint64_t>>(workers);

  std::vector<std::unique_ptr<ScopedJob<std::vector<uint64_t>>>> handles;
  handles.reserve(workers);
  for (uint64_t i = 0; i < workers; ++i) {
    IndexWorker worker(local_store_, tokenizer->CloneBox(), params_.with_position, counter,
                       fragment_mask_, token_set_format_);
    handles.push_back(std::make_unique<ScopedJob<std::vector<uint64_t>>>(
        [channel, alive, worker = std::move(worker)]() mutable -> Result<std::vector<uint64_t>> {
          Result<std::vector<uint64_t>> r = ibd::RunIndexWorker(*channel, std::move(worker));
          if (alive->fetch_sub(1) == 1) channel->Close();
          return r;
        }));
  }
  Log(LogLevel::kInfo, ibd::kBuilderTarget, StrFormat("indexing FTS with {} workers", workers));

  const auto start = std::chrono::steady_clock::now();
  uint64_t dispatched = 0;
  uint64_t progress_mark = 0;
  Status dispatch_error;
  bool refused = false;
  while (std::optional<Result<arrow::RecordBatchPtr>> item = documents->Next()) {
    if (!item->ok()) {
      dispatch_error = FromQueryEngineError(item->status());
      break;
    }
    const uint64_t rows = static_cast<uint64_t>((**item)->num_rows());
    if (!channel->Push(std::move(**item))) {
      refused = true;
      break;
    }
    dispatched += rows;
    if (dispatched >= progress_mark + ibd::kProgressRows) {
      if (LogEnabled(LogLevel::kDebug)) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const float seconds = std::chrono::duration<float>(elapsed).count();
        Log(LogLevel::kDebug, ibd::kBuilderTarget,
            StrFormat("indexed {} documents, elapsed: {}, speed: {}rows/s", dispatched,
                      FormatElapsed(elapsed), static_cast<float>(dispatched) / seconds));
      }
      progress_mark = dispatched;
    }
  }
  documents.reset();
  channel->Close();
  Log(LogLevel::kInfo, ibd::kBuilderTarget,
      StrFormat("dispatching elapsed: {}",
                FormatElapsed(std::chrono::steady_clock::now() - start)));
  if (!dispatch_error.ok()) return dispatch_error;

  const auto join_start = std::chrono::steady_clock::now();
  for (auto& handle : handles) {
    ASSIGN_OR_RETURN(std::vector<uint64_t> ids, handle->Get());
    new_partitions_.insert(new_partitions_.end(), ids.begin(), ids.end());
  }
  if (refused) return Error::Internal("failed to send batch");
  Log(LogLevel::kInfo, ibd::kBuilderTarget,
      StrFormat("wait workers indexing elapsed: {}",
                FormatElapsed(std::chrono::steady_clock::now() - join_start)));
  return Status::OK();
}

Status InvertedIndexBuilder::Write(const IndexStore& destination) {
  std::vector<uint64_t> ids;
  if (params_.skip_merge) {
    for (uint64_t id : partitions_) {
      for (std::string_view kind : {kTokensFileName, kInvertFileName, kDocsFileName}) {
        TRY(src_store_->CopyIndexFile(PartitionFileName(id, kind), destination));
      }
    }
    for (uint64_t id : new_partitions_) {
      for (std::string_view kind : {kTokensFileName, kInvertFileName, kDocsFileName}) {
        TRY(local_store_->CopyIndexFile(PartitionFileName(id, kind), destination));
      }
    }
    ids = partitions_;
    ids.insert(ids.end(), new_partitions_.begin(), new_partitions_.end());
    std::sort(ids.begin(), ids.end());
  } else {
    std::vector<PartitionSource> inputs;
    for (uint64_t id : partitions_) inputs.push_back({src_store_, id});
    for (uint64_t id : new_partitions_) inputs.push_back({local_store_, id});
    ASSIGN_OR_RETURN(uint64_t target_mib, FtsTargetSizeMib());
    PartitionMerger merger(destination, std::move(inputs), MibToBytes(target_mib),
                           token_set_format_);
    ASSIGN_OR_RETURN(ids, merger.Merge());
  }
  if (fragment_mask_.has_value()) {
    for (uint64_t id : ids) TRY(WritePartitionMetadata(destination, id));
    return Status::OK();
  }
  return WriteIndexMetadata(destination, ids);
}

Status InvertedIndexBuilder::WriteIndexMetadata(const IndexStore& destination,
                                                const std::vector<uint64_t>& ids) const {
  return WriteMetadataFile(destination, std::string(kMetadataFileName),
                           IndexMetadataEntries(ids, params_, token_set_format_));
}

Status InvertedIndexBuilder::WritePartitionMetadata(const IndexStore& destination,
                                                    uint64_t id) const {
  return WriteMetadataFile(destination, PartitionFileName(id, kMetadataFileName),
                           IndexMetadataEntries({id}, params_, token_set_format_));
}

}  // namespace vantri::quarn
