#include "lib/sql/chunker.h"

#include "lib/arrow/compute.h"
#include "lib/sql/error.h"

namespace vantri::sql {

namespace chunker_detail {

class Rechunker final : public Stream<BatchChunk> {
 public:
  Rechunker(RecordBatchStreamPtr input, uint64_t target)
      : input_(std::move(input)), target_(target) {}

  std::optional<Result<BatchChunk>> Next() override {
    if (target_ == 0 || done_) return std::nullopt;
    // Fill.
    while (buffered_rows_ < target_ && !input_ended_) {
      std::optional<Result<arrow::RecordBatchPtr>> item = input_->Next();
      if (!item) {
        input_ended_ = true;
        break;
      }
      if (!item->ok()) return Result<BatchChunk>(std::move(*item).status());
      arrow::RecordBatchPtr batch = std::move(**item);
      buffered_rows_ += static_cast<uint64_t>(batch->num_rows());
      queue_.push_back(std::move(batch));
    }
    // Assemble.
    BatchChunk chunk;
    uint64_t collected = 0;
    while (collected < target_ && !queue_.empty()) {
      arrow::RecordBatchPtr batch = std::move(queue_.front());
      queue_.pop_front();
      const auto rows = static_cast<uint64_t>(batch->num_rows());
      if (rows == 0) continue;
      const uint64_t wanted = target_ - collected;
      const uint64_t left = rows - offset_;
      if (wanted < left) {
        chunk.push_back(batch->Slice(static_cast<int64_t>(offset_), static_cast<int64_t>(wanted)));
        offset_ += wanted;
        buffered_rows_ -= wanted;
        queue_.push_front(std::move(batch));
        collected += wanted;
      } else {
        chunk.push_back(
            offset_ == 0 ? batch
                         : batch->Slice(static_cast<int64_t>(offset_), static_cast<int64_t>(left)));
        buffered_rows_ -= left;
        offset_ = 0;
        collected += left;
      }
    }
    if (chunk.empty()) {
      // The input ended; its end is read again on the next call, as this call
      // did, until the stream is dropped.
      input_ended_ = false;
      done_ = true;
      return std::nullopt;
    }
    if (input_ended_) input_ended_ = false;
    return Result<BatchChunk>(std::move(chunk));
  }

 private:
  RecordBatchStreamPtr input_;
  uint64_t target_;
  std::deque<arrow::RecordBatchPtr> queue_;
  uint64_t buffered_rows_ = 0;  // rows of the queue not yet handed out
  uint64_t offset_ = 0;
  bool input_ended_ = false;
  bool done_ = false;
};

class ConcatStream final : public arrow::RecordBatchStream {
 public:
  ConcatStream(arrow::SchemaPtr schema, std::unique_ptr<Stream<BatchChunk>> chunks)
      : schema_(std::move(schema)), chunks_(std::move(chunks)) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    std::optional<Result<BatchChunk>> chunk = chunks_->Next();
    if (!chunk) return std::nullopt;
    if (!chunk->ok()) return Result<arrow::RecordBatchPtr>(std::move(*chunk).status());
    if (schema_->num_fields() == 0) {
      int64_t rows = 0;
      for (const auto& b : **chunk) rows += b->num_rows();
      return Result<arrow::RecordBatchPtr>(arrow::RecordBatch::MakeUnchecked(schema_, {}, rows));
    }
    return arrow::ConcatBatches(schema_, **chunk);
  }

 private:
  arrow::SchemaPtr schema_;
  std::unique_ptr<Stream<BatchChunk>> chunks_;
};

class Splitter final : public arrow::RecordBatchStream {
 public:
  Splitter(RecordBatchStreamPtr input, uint64_t max_rows)
      : input_(std::move(input)), max_rows_(max_rows) {}
  arrow::SchemaPtr schema() const override { return input_->schema(); }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (max_rows_ == 0) {
      if (failed_) return std::nullopt;
      failed_ = true;
      return Result<arrow::RecordBatchPtr>(
          ExecutionError("the maximum rows per batch must be at least 1"));
    }
    while (true) {
      if (current_) {
        if (auto piece = current_->Next()) return Result<arrow::RecordBatchPtr>(std::move(*piece));
        current_.reset();
      }
      std::optional<Result<arrow::RecordBatchPtr>> item = input_->Next();
      if (!item || !item->ok()) return item;
      arrow::RecordBatchPtr batch = std::move(**item);
      const auto rows = static_cast<uint64_t>(batch->num_rows());
      current_.emplace(std::move(batch), max_rows_, count_);
      count_ = (count_ + rows) % max_rows_;
    }
  }

 private:
  RecordBatchStreamPtr input_;
  uint64_t max_rows_;
  uint64_t count_ = 0;
  std::optional<BatchSplitState> current_;
  bool failed_ = false;
};

class FusedStream final : public arrow::RecordBatchStream {
 public:
  explicit FusedStream(RecordBatchStreamPtr input) : input_(std::move(input)) {}
  arrow::SchemaPtr schema() const override { return input_->schema(); }
  std::optional<Result<arrow::RecordBatchPtr>> Next() override {
    if (ended_) return std::nullopt;
    auto item = input_->Next();
    if (!item) ended_ = true;
    return item;
  }

 private:
  RecordBatchStreamPtr input_;
  bool ended_ = false;
};

}  // namespace chunker_detail

std::unique_ptr<Stream<BatchChunk>> RechunkStream(RecordBatchStreamPtr input,
                                                  uint64_t target_rows) {
  return std::make_unique<chunker_detail::Rechunker>(std::move(input), target_rows);
}

RecordBatchStreamPtr RechunkConcatStream(RecordBatchStreamPtr input, uint64_t target_rows) {
  arrow::SchemaPtr schema = input->schema();
  return std::make_unique<chunker_detail::ConcatStream>(
      std::move(schema), RechunkStream(std::move(input), target_rows));
}

BatchSplitState::BatchSplitState(arrow::RecordBatchPtr batch, uint64_t max_rows, uint64_t rows_seen)
    : rest_(std::move(batch)),
      max_rows_(max_rows),
      rows_seen_(rows_seen),
      rows_remaining_(static_cast<uint64_t>(rest_->num_rows())) {}

std::optional<arrow::RecordBatchPtr> BatchSplitState::Next() {
  if (rows_remaining_ == 0) return std::nullopt;
  if (rows_seen_ + rows_remaining_ <= max_rows_) {
    rows_seen_ = (rows_seen_ + rows_remaining_) % max_rows_;
    rows_remaining_ = 0;
    return std::move(rest_);
  }
  const uint64_t k = max_rows_ - rows_seen_;
  arrow::RecordBatchPtr piece = rest_->Slice(0, static_cast<int64_t>(k));
  rest_ = rest_->Slice(static_cast<int64_t>(k), rest_->num_rows() - static_cast<int64_t>(k));
  rows_seen_ = 0;
  rows_remaining_ -= k;
  return piece;
}

RecordBatchStreamPtr SplitAtRowMultiples(RecordBatchStreamPtr input, uint64_t max_rows) {
  return std::make_unique<chunker_detail::Splitter>(std::move(input), max_rows);
}

RecordBatchStreamPtr ReaderToStream(RecordBatchStreamPtr reader) {
  return std::make_unique<chunker_detail::FusedStream>(std::move(reader));
}

}  // namespace vantri::sql
