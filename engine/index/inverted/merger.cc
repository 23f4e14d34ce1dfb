#include "engine/index/inverted/merger.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>

#include "engine/core/error.h"
#include "engine/core/settings.h"
#include "engine/index/inverted/fts_util.h"
#include "lib/base/executor.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::quarn {

namespace merger_detail {

constexpr std::string_view kMergerTarget = "quarn_index::scalar::inverted::merger";
constexpr uint64_t kMaxDocs = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kUnmapped = std::numeric_limits<uint32_t>::max();

Status CopyPartitionFiles(const PartitionSource& source, const IndexStore& destination) {
  for (std::string_view kind : {kTokensFileName, kInvertFileName, kDocsFileName}) {
    TRY(source.store->CopyIndexFile(PartitionFileName(source.id, kind), destination));
  }
  return Status::OK();
}

// Every (text, old id) of a loaded token set, in key order.
Status ForEachToken(const TokenSet& tokens,
                    const std::function<Status(std::string, uint32_t)>& fn) {
  if (tokens.token_map() == nullptr) {
    ASSIGN_OR_RETURN(auto entries, tokens.SortedEntries());
    for (auto& [text, id] : entries) TRY(fn(std::move(text), id));
    return Status::OK();
  }
  TokenMap::Iterator it = tokens.token_map()->Range();
  while (true) {
    ASSIGN_OR_RETURN(std::optional<TokenMapEntry> entry, it.Next());
    if (!entry.has_value()) break;
    if (entry->value > std::numeric_limits<uint32_t>::max()) {
      return Error::Index(StrFormat("token id {} does not fit 32 bits", entry->value));
    }
    TRY(fn(LossyUtf8(entry->key), static_cast<uint32_t>(entry->value)));
  }
  return Status::OK();
}

}  // namespace merger_detail

namespace md = merger_detail;

PartitionMerger::PartitionMerger(const IndexStore& destination, std::vector<PartitionSource> input,
                                 uint64_t target_size, TokenSetFormat token_set_format)
    : destination_(destination),
      input_(std::move(input)),
      target_size_(target_size),
      token_set_format_(token_set_format),
      next_id_(1) {
  if (!input_.empty()) {
    uint64_t max_id = 0;
    for (const PartitionSource& s : input_) max_id = std::max(max_id, s.id);
    next_id_ = max_id + 1;
  }
}

Result<std::vector<uint64_t>> PartitionMerger::Merge() {
  const size_t n = input_.size();
  if (n < 2) {
    std::vector<uint64_t> ids;
    for (const PartitionSource& source : input_) {
      TRY(md::CopyPartitionFiles(source, destination_));
      ids.push_back(source.id);
    }
    return ids;
  }
  Log(LogLevel::kInfo, md::kMergerTarget,
      StrFormat("merging {} partitions with target size {} MiB", n, target_size_ / 1048576));
  uint64_t estimated_size = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<PartitionSource> inputs = std::move(input_);
  input_.clear();
  const QuarnCache cache = QuarnCache::NoCache();
  ASSIGN_OR_RETURN(uint64_t cpus, NumComputeIntensiveCpus());
  const size_t ahead = std::max<size_t>(1, std::min<uint64_t>(n, cpus));

  using Loaded = std::shared_ptr<const InvertedPartition>;
  std::deque<ScopedJob<Loaded>> loads;
  size_t next_load = 0;
  auto start_loads = [&] {
    while (next_load < n && loads.size() < ahead) {
      PartitionSource source = inputs[next_load++];
      TokenSetFormat format = token_set_format_;
      loads.emplace_back([source, cache, format]() -> Result<Loaded> {
        return InvertedPartition::Load(source.store, source.id, RowIdRemap(), cache, format);
      });
    }
  };
  start_loads();
  for (size_t merged = 0; merged < n;) {
    Result<Loaded> loaded = loads.front().Get();
    loads.pop_front();
    start_loads();
    if (!loaded.ok()) return loaded.status();
    ++merged;
    TRY(MergePartition(**loaded, &estimated_size));
    Log(LogLevel::kInfo, md::kMergerTarget,
        StrFormat("merged {}/{} partitions in {}", merged, n,
                  FormatElapsed(std::chrono::steady_clock::now() - start)));
  }
  TRY(Flush());
  return written_ids_;
}

Status PartitionMerger::PrepareBuilder(const InvertedPartition& input) {
  const bool p = input.inverted_list->has_position();
  if (!with_position_.has_value()) {
    with_position_ = p;
  } else if (*with_position_ != p) {
    return Error::Index("partition position settings do not match");
  }
  if (!builder_.has_value()) {
    builder_.emplace(next_id_++, p, token_set_format_);
  }
  return Status::OK();
}

Status PartitionMerger::Flush() {
  if (!builder_.has_value() || builder_->tokens.len() == 0) return Status::OK();
  Log(LogLevel::kInfo, md::kMergerTarget, StrFormat("flushing partition {}", builder_->id));
  const auto start = std::chrono::steady_clock::now();
  TRY(builder_->Write(destination_));
  Log(LogLevel::kInfo, md::kMergerTarget,
      StrFormat("flushed partition {} in {}", builder_->id,
                FormatElapsed(std::chrono::steady_clock::now() - start)));
  written_ids_.push_back(builder_->id);
  if (!with_position_.has_value()) return Error::Internal("with_position must be set");
  builder_.emplace(next_id_++, *with_position_, token_set_format_);
  return Status::OK();
}

Status PartitionMerger::MergePartition(const InvertedPartition& input, uint64_t* estimated_size) {
  TRY(PrepareBuilder(input));
  if (builder_->docs.len() + input.docs.row_ids.size() > md::kMaxDocs ||
      *estimated_size >= target_size_) {
    TRY(Flush());
    *estimated_size = 0;
    TRY(PrepareBuilder(input));
  }
  PartitionBuilder& out = *builder_;
  const InvertedListReader& reader = *input.inverted_list;
  if (reader.offsets().has_value()) {
    return Error::NotSupported(TextError::Box(
        "merging partitions whose posting file has one row per posting is not supported"));
  }

  const uint64_t token_count = input.tokens.len();
  if (reader.num_tokens() < token_count) {
    return Error::Index(StrFormat("partition {} has {} tokens but {} posting lists", input.id,
                                  token_count, reader.num_tokens()));
  }
  std::vector<uint32_t> map(token_count, md::kUnmapped);
  TRY(md::ForEachToken(input.tokens, [&](std::string text, uint32_t old_id) -> Status {
    if (old_id >= token_count) {
      return Error::Index(
          StrFormat("partition {} has token id {} of {} tokens", input.id, old_id, token_count));
    }
    ASSIGN_OR_RETURN(uint32_t new_id, out.tokens.Add(std::move(text)));
    map[old_id] = new_id;
    return Status::OK();
  }));

  const uint32_t offset = static_cast<uint32_t>(out.docs.len());
  const size_t docs = std::min(input.docs.row_ids.size(), input.docs.num_tokens.size());
  for (size_t i = 0; i < docs; ++i)
    out.docs.Append(input.docs.row_ids[i], input.docs.num_tokens[i]);

  const bool p = reader.has_position();
  while (out.posting_lists.size() < out.tokens.len()) out.posting_lists.emplace_back(p);

  ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, reader.ReadBatch(p));
  for (uint64_t t = 0; t < token_count; ++t) {
    if (map[t] == md::kUnmapped) {
      return Error::Index(StrFormat("partition {} has no token with id {}", input.id, t));
    }
    ASSIGN_OR_RETURN(PostingList list,
                     reader.PostingListFromBatch(*batch->Slice(static_cast<int64_t>(t), 1),
                                                 static_cast<uint32_t>(t)));
    PostingListBuilder& target = out.posting_lists[map[t]];
    const uint64_t before = target.Size();
    ASSIGN_OR_RETURN(std::vector<PostingEntry> entries, list.Entries());
    for (PostingEntry& e : entries) {
      const uint64_t doc = static_cast<uint32_t>(e.doc) + static_cast<uint64_t>(offset);
      if (doc >= out.docs.len() || (target.len() > 0 && doc <= target.doc_ids().Last())) {
        return Error::Index(StrFormat("partition {} has a posting of token {} for document {}",
                                      input.id, t, e.doc));
      }
      PositionRecorder recorder = PositionRecorder::Count(e.frequency);
      if (e.has_positions) {
        recorder = PositionRecorder::Positions();
        for (uint32_t pos : e.positions) recorder.Push(pos);
      }
      target.Add(static_cast<uint32_t>(doc), std::move(recorder));
    }
    *estimated_size += target.Size() - before;
  }
  return Status::OK();
}

}  // namespace vantri::quarn
