#include "engine/index/inverted/partition_files.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#include <vector>

#include "engine/core/compute.h"
#include "engine/core/error.h"
#include "engine/index/inverted/fts_settings.h"
#include "engine/index/inverted/fts_util.h"
#include "engine/index/inverted/posting_codec.h"
#include "engine/index/inverted/scoring.h"
#include "lib/arrow/compute.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace partition_files_detail {

constexpr std::string_view kBuilderTarget = "quarn_index::scalar::inverted::builder";
constexpr uint64_t kProgressEvery = 500000;

// Writes `buffer` as one batch and empties it.
Status FlushPostingBuffer(IndexFileWriter& writer, const arrow::SchemaPtr& schema,
                          std::vector<arrow::RecordBatchPtr>* buffer) {
  ASSIGN_OR_RETURN_WITH(arrow::RecordBatchPtr batch, arrow::ConcatBatches(schema, *buffer),
                        FromArrowError);
  buffer->clear();
  return writer.WriteRecordBatch(*batch).status();
}

Status WritePostingLists(PartitionBuilder& builder, const IndexStore& store, const DocSet& docs) {
  const arrow::SchemaPtr& schema = InvertedListSchema(builder.with_position);
  ASSIGN_OR_RETURN(std::unique_ptr<IndexFileWriter> writer,
                   store.NewIndexFile(PartitionFileName(builder.id, kInvertFileName), schema));
  std::vector<PostingListBuilder> lists = std::move(builder.posting_lists);
  builder.posting_lists.clear();
  Log(LogLevel::kInfo, kBuilderTarget,
      StrFormat("writing {} posting lists of partition {}, with position {}", lists.size(),
                builder.id, builder.with_position));
  ASSIGN_OR_RETURN(uint64_t flush_mib, FtsFlushSizeMib());
  const uint64_t flush_bytes = MibToBytes(flush_mib);
  ASSIGN_OR_RETURN(uint64_t cpus, NumComputeIntensiveCpus());
  ASSIGN_OR_RETURN(ThreadPool * pool, ComputePool());
  // A compute job waiting on compute jobs could deadlock the pool: compress
  // inline when already on it.
  const bool inline_jobs = pool->IsCurrent();
  const size_t in_flight = std::max<uint64_t>(cpus, 1);

  std::deque<Future<arrow::RecordBatchPtr>> jobs;
  std::vector<arrow::RecordBatchPtr> buffer;
  uint64_t buffered = 0;
  uint64_t written = 0;
  std::chrono::nanoseconds writing{0};

  auto consume = [&](Result<arrow::RecordBatchPtr> result) -> Status {
    if (!result.ok()) return result.status();
    ++written;
    buffered += static_cast<uint64_t>((*result)->MemorySize());
    buffer.push_back(std::move(*result));
    if (buffered >= flush_bytes) {
      auto start = std::chrono::steady_clock::now();
      TRY(FlushPostingBuffer(*writer, schema, &buffer));
      writing += std::chrono::steady_clock::now() - start;
      buffered = 0;
    }
    if (written % kProgressEvery == 0) {
      Log(LogLevel::kInfo, kBuilderTarget,
          StrFormat("wrote {} posting lists of partition {}, writing elapsed: {}", written,
                    builder.id, FormatElapsed(writing)));
    }
    return Status::OK();
  };

  for (PostingListBuilder& list : lists) {
    std::vector<float> scores = CalculateBlockMaxScores(list, docs);
    if (inline_jobs) {
      TRY(consume(PostingListToBatch(list, scores)));
      list = PostingListBuilder(builder.with_position);  // release its memory now
      continue;
    }
    jobs.push_back(pool->Submit([owned = std::move(list), scores = std::move(scores)]() {
      return PostingListToBatch(owned, scores);
    }));
    if (jobs.size() >= in_flight) {
      Result<arrow::RecordBatchPtr> r = jobs.front().Get();
      jobs.pop_front();
      TRY(consume(std::move(r)));
    }
  }
  while (!jobs.empty()) {
    Result<arrow::RecordBatchPtr> r = jobs.front().Get();
    jobs.pop_front();
    TRY(consume(std::move(r)));
  }
  if (!buffer.empty()) TRY(FlushPostingBuffer(*writer, schema, &buffer));
  return writer->Finish();
}

Status WriteSingleBatchFile(const IndexStore& store, const std::string& name,
                            const arrow::RecordBatchPtr& batch) {
  ASSIGN_OR_RETURN(std::unique_ptr<IndexFileWriter> writer,
                   store.NewIndexFile(name, batch->schema()));
  TRY(writer->WriteRecordBatch(*batch).status());
  return writer->Finish();
}

Result<arrow::RecordBatchPtr> ReadWhole(const IndexFileReader& reader) {
  return reader.ReadRange(0, reader.NumRows(), std::nullopt);
}

}  // namespace partition_files_detail

namespace pfd = partition_files_detail;

std::string PartitionFileName(uint64_t id, std::string_view kind) {
  return StrCat("part_", id, "_", kind);
}

Status PartitionBuilder::Write(const IndexStore& store) {
  const DocSet docs_owned = std::move(docs);
  docs = DocSet();
  TokenSet tokens_owned = std::move(tokens);
  tokens = TokenSet();
  Status posted = pfd::WritePostingLists(*this, store, docs_owned);
  posting_lists.clear();
  TRY(posted);

  Log(LogLevel::kInfo, pfd::kBuilderTarget, StrFormat("writing tokens of partition {}", id));
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr token_batch, tokens_owned.ToBatch(token_set_format));
  TRY(pfd::WriteSingleBatchFile(store, PartitionFileName(id, kTokensFileName), token_batch));

  Log(LogLevel::kInfo, pfd::kBuilderTarget, StrFormat("writing docs of partition {}", id));
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr doc_batch, docs_owned.ToBatch());
  return pfd::WriteSingleBatchFile(store, PartitionFileName(id, kDocsFileName), doc_batch);
}

Result<TokenSet> LoadTokenSet(const IndexFileReader& reader, TokenSetFormat format) {
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, pfd::ReadWhole(reader));
  if (format == TokenSetFormat::kArrow) return BuildFstTokenSet(*batch);
  if (batch->num_rows() == 0) return Error::Index("token set batch is empty");
  arrow::ArrayPtr bytes = batch->GetColumnByName("_token_fst_bytes");
  arrow::ArrayPtr next = batch->GetColumnByName("_token_next_id");
  arrow::ArrayPtr total = batch->GetColumnByName("_token_total_length");
  if (bytes == nullptr || bytes->type_id() != arrow::Type::kLargeBinary) {
    return Error::Index("token file lacks a LargeBinary _token_fst_bytes column");
  }
  if (next == nullptr || next->type_id() != arrow::Type::kUInt32) {
    return Error::Index("token file lacks a UInt32 _token_next_id column");
  }
  if (total == nullptr || total->type_id() != arrow::Type::kUInt64) {
    return Error::Index("token file lacks a UInt64 _token_total_length column");
  }
  std::string map_bytes(arrow::VarBinaryView<int64_t>(*bytes).Value(0));
  Result<TokenMap> map = TokenMap::Open(std::move(map_bytes));
  if (!map.ok()) {
    const Error* e = AsQuarnError(map.status());
    return Error::Index(StrFormat("failed to load fst tokens: {}",
                                  e != nullptr ? e->text() : map.status().message()));
  }
  if (next->length() == 0) return Error::Index("token next id column is empty");
  if (total->length() == 0) return Error::Index("token total length column is empty");
  return TokenSet::FromTokenMap(std::move(*map), arrow::PrimitiveView<uint32_t>(*next).Value(0),
                                arrow::PrimitiveView<uint64_t>(*total).Value(0));
}

Result<DocSet> LoadDocSet(const IndexFileReader& reader, const RowIdRemap& remap) {
  ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, pfd::ReadWhole(reader));
  arrow::ArrayPtr rows = batch->GetColumnByName("_rowid");
  arrow::ArrayPtr counts = batch->GetColumnByName("_num_tokens");
  if (rows == nullptr || counts == nullptr || rows->type_id() != arrow::Type::kUInt64 ||
      counts->type_id() != arrow::Type::kUInt32) {
    return Error::Index("docs file lacks UInt64 _rowid or UInt32 _num_tokens");
  }
  arrow::PrimitiveView<uint64_t> r(*rows);
  arrow::PrimitiveView<uint32_t> c(*counts);
  DocSet docs;
  if (!remap) {
    docs.row_ids.assign(r.values(), r.values() + r.length());
    docs.num_tokens.assign(c.values(), c.values() + c.length());
  } else {
    const int64_t n = std::min(r.length(), c.length());
    for (int64_t i = 0; i < n; ++i) {
      std::optional<uint64_t> moved = remap(r.Value(i));
      if (!moved.has_value()) continue;
      docs.row_ids.push_back(*moved);
      docs.num_tokens.push_back(c.Value(i));
    }
  }
  docs.BuildInverseOnFirstUse();
  for (uint32_t t : docs.num_tokens) docs.total_tokens += t;
  return docs;
}

Status CheckDocsFileSchema(const IndexFileReader& reader) {
  auto has = [&](std::string_view name, arrow::Type type) {
    const Field* field = reader.schema().ResolveFieldPath(name);
    if (field == nullptr) return false;
    Result<arrow::DataTypePtr> data_type = field->DataType();
    return data_type.ok() && (*data_type)->id() == type;
  };
  if (!has("_rowid", arrow::Type::kUInt64) || !has("_num_tokens", arrow::Type::kUInt32)) {
    return Error::Index("docs file lacks UInt64 _rowid or UInt32 _num_tokens");
  }
  return Status::OK();
}

Result<std::shared_ptr<const InvertedPartition>> InvertedPartition::Load(
    std::shared_ptr<const IndexStore> store, uint64_t id, const RowIdRemap& remap,
    const QuarnCache& cache, TokenSetFormat format) {
  auto partition = std::make_shared<InvertedPartition>();
  partition->id = id;
  partition->token_set_format = format;
  {
    ASSIGN_OR_RETURN(std::shared_ptr<const IndexFileReader> tokens,
                     store->OpenIndexFile(PartitionFileName(id, kTokensFileName)));
    ASSIGN_OR_RETURN(partition->tokens, LoadTokenSet(*tokens, format));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<const IndexFileReader> postings,
                   store->OpenIndexFile(PartitionFileName(id, kInvertFileName)));
  ASSIGN_OR_RETURN(partition->inverted_list,
                   InvertedListReader::TryNew(std::move(postings), cache));
  {
    ASSIGN_OR_RETURN(std::shared_ptr<const IndexFileReader> docs,
                     store->OpenIndexFile(PartitionFileName(id, kDocsFileName)));
    ASSIGN_OR_RETURN(partition->docs, LoadDocSet(*docs, remap));
  }
  partition->store = std::move(store);
  return std::shared_ptr<const InvertedPartition>(std::move(partition));
}

}  // namespace vantri::quarn
