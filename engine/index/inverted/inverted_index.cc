#include "engine/index/inverted/inverted_index.h"

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace inverted_index_detail {

// A copy of `rows` of `batch` in buffers of its own, so that a cached posting
// list does not keep the whole partition batch alive.
Result<arrow::RecordBatchPtr> CopyRows(const arrow::RecordBatch& batch, int64_t offset,
                                       int64_t length) {
  arrow::ArrayVector columns;
  for (const arrow::ArrayPtr& column : batch.columns()) {
    ASSIGN_OR_RETURN_WITH(std::unique_ptr<arrow::ArrayBuilder> builder,
                          arrow::MakeBuilder(column->type()), FromArrowError);
    TRY_WITH(builder->AppendArraySlice(*column, offset, length), FromArrowError);
    ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr copy, builder->Finish(), FromArrowError);
    columns.push_back(std::move(copy));
  }
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr out,
                        arrow::RecordBatch::Make(batch.schema(), std::move(columns), length),
                        FromArrowError);
  return out;
}

}  // namespace inverted_index_detail

Result<std::shared_ptr<const InvertedIndex>> InvertedIndex::Load(
    std::shared_ptr<const IndexStore> store, const RowIdRemap& remap, const QuarnCache& cache) {
  ASSIGN_OR_RETURN(InvertedIndexMetadata meta, ReadIndexMetadata(*store));
  auto index = std::make_shared<InvertedIndex>();
  index->params_ = std::move(meta.params);
  index->token_set_format_ = meta.token_set_format;
  for (uint64_t id : meta.partitions) {
    ASSIGN_OR_RETURN(
        std::shared_ptr<const InvertedPartition> partition,
        InvertedPartition::Load(store, id, remap, cache.WithKeyPrefix(StrCat("part-", id)),
                                meta.token_set_format));
    index->partitions_.push_back(std::move(partition));
  }
  index->store_ = std::move(store);
  return std::shared_ptr<const InvertedIndex>(std::move(index));
}

namespace inverted_index_detail {

json::Value StatisticsValue(uint64_t docs, uint64_t tokens, const InvertedIndexParams& params) {
  json::Value out = json::Value::Object();
  out.Add("num_docs", json::Value::UInt(docs));
  out.Add("num_tokens", json::Value::UInt(tokens));
  out.Add("params", params.ToJsonValue());
  return out;
}

}  // namespace inverted_index_detail

Result<json::Value> InvertedIndex::Statistics() const {
  uint64_t docs = 0;
  uint64_t tokens = 0;
  for (const auto& p : partitions_) {
    docs += p->docs.len();
    tokens += p->tokens.len();
  }
  return inverted_index_detail::StatisticsValue(docs, tokens, params_);
}

Result<json::Value> InvertedIndex::StatisticsFromFiles(const IndexStore& store) {
  ASSIGN_OR_RETURN(InvertedIndexMetadata meta, ReadIndexMetadata(store));
  uint64_t docs = 0;
  uint64_t tokens = 0;
  for (uint64_t id : meta.partitions) {
    {
      ASSIGN_OR_RETURN(std::shared_ptr<const IndexFileReader> file,
                       store.OpenIndexFile(PartitionFileName(id, kTokensFileName)));
      ASSIGN_OR_RETURN(TokenSet set, LoadTokenSet(*file, meta.token_set_format));
      tokens += set.len();
    }
    {
      ASSIGN_OR_RETURN(std::shared_ptr<const IndexFileReader> file,
                       store.OpenIndexFile(PartitionFileName(id, kInvertFileName)));
      TRY(InvertedListReader::TryNew(std::move(file), QuarnCache::NoCache()).status());
    }
    ASSIGN_OR_RETURN(std::shared_ptr<const IndexFileReader> file,
                     store.OpenIndexFile(PartitionFileName(id, kDocsFileName)));
    TRY(CheckDocsFileSchema(*file));
    docs += file->NumRows();
  }
  return inverted_index_detail::StatisticsValue(docs, tokens, meta.params);
}

Status InvertedIndex::Prewarm() const {
  for (const auto& partition : partitions_) {
    const InvertedListReader& reader = *partition->inverted_list;
    ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, reader.ReadBatch(false));
    const uint64_t n = reader.num_tokens();
    for (uint64_t t = 0; t < n; ++t) {
      int64_t start = static_cast<int64_t>(t);
      int64_t length = 1;
      if (reader.offsets().has_value()) {
        ASSIGN_OR_RETURN(uint64_t len, reader.PostingLen(static_cast<uint32_t>(t)));
        start = static_cast<int64_t>((*reader.offsets())[t]);
        length = static_cast<int64_t>(len);
      }
      if (start + length > batch->num_rows()) {
        return Error::Index(
            StrFormat("token {} lies past the posting file's {} rows", t, batch->num_rows()));
      }
      ASSIGN_OR_RETURN(arrow::RecordBatchPtr rows,
                       inverted_index_detail::CopyRows(*batch, start, length));
      ASSIGN_OR_RETURN(PostingList list,
                       reader.PostingListFromBatch(*rows, static_cast<uint32_t>(t)));
      if (!reader.cache().StoreAlive()) {
        return Error::Internal("Failed to prewarm index: cache is no longer available");
      }
      reader.cache().Insert<PostingList>(StrCat("postings-", t),
                                         std::make_shared<const PostingList>(std::move(list)));
    }
  }
  return Status::OK();
}

}  // namespace vantri::quarn
