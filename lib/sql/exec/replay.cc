#include "lib/sql/exec/replay.h"

#include <condition_variable>
#include <deque>
#include <utility>

#include "lib/sql/error.h"
#include "lib/sql/exec/streams.h"

namespace vantri::sql {

namespace replay_detail {

struct SharedState {
  std::mutex mutex;
  std::condition_variable changed;
  RecordBatchStreamPtr inner;
  std::optional<uint32_t> bound;
  // Items read by the leading half and not yet taken by the other one; at any
  // time they are all for one half.
  std::deque<Result<arrow::RecordBatchPtr>> buffer;
  std::array<size_t, 2> pending = {0, 0};
  std::array<bool, 2> alive = {true, true};
  bool finished = false;
  int polling = -1;

  BatchItem Next(int h) {
    const int o = 1 - h;
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      if (pending[h] > 0) {
        Result<arrow::RecordBatchPtr> item = std::move(buffer.front());
        buffer.pop_front();
        --pending[h];
        changed.notify_all();
        return item;
      }
      if (finished) return std::nullopt;
      bool full = alive[o] && bound.has_value() && buffer.size() >= *bound;
      if (full || polling == o) {
        changed.wait(lock);
        continue;
      }
      polling = h;
      lock.unlock();
      BatchItem item = inner->Next();
      lock.lock();
      polling = -1;
      if (!item.has_value()) {
        finished = true;
        inner = nullptr;
      } else if (alive[o]) {
        buffer.push_back(*item);
        ++pending[o];
      }
      changed.notify_all();
      return item;
    }
  }

  void Drop(int h) {
    std::lock_guard<std::mutex> lock(mutex);
    alive[h] = false;
    // The buffer holds items for one half only; drop them if they were h's.
    if (pending[h] > 0) {
      buffer.clear();
      pending[h] = 0;
    }
    changed.notify_all();
  }
};

class SharedHalf final : public arrow::RecordBatchStream {
 public:
  SharedHalf(std::shared_ptr<SharedState> state, int half, arrow::SchemaPtr schema)
      : state_(std::move(state)), half_(half), schema_(std::move(schema)) {}
  ~SharedHalf() override { state_->Drop(half_); }
  arrow::SchemaPtr schema() const override { return schema_; }
  BatchItem Next() override { return state_->Next(half_); }

 private:
  std::shared_ptr<SharedState> state_;
  int half_;
  arrow::SchemaPtr schema_;
};

}  // namespace replay_detail

std::array<RecordBatchStreamPtr, 2> ShareStream(RecordBatchStreamPtr inner,
                                                StreamCapacity capacity) {
  auto schema = inner->schema();
  auto state = std::make_shared<replay_detail::SharedState>();
  state->inner = std::move(inner);
  state->bound = capacity.bound;
  if (state->bound.has_value() && *state->bound == 0) state->bound = 1;
  return {std::make_unique<replay_detail::SharedHalf>(state, 0, schema),
          std::make_unique<replay_detail::SharedHalf>(state, 1, schema)};
}

ReplayExec::ReplayExec(StreamCapacity capacity, PlanPtr input)
    : capacity_(capacity), input_(std::move(input)) {}

std::shared_ptr<const ReplayExec> ReplayExec::Make(StreamCapacity capacity, PlanPtr input) {
  return std::make_shared<const ReplayExec>(capacity, std::move(input));
}

Result<PlanPtr> ReplayExec::WithNewChildren(std::vector<PlanPtr>) const {
  return NotImplemented("not implemented");
}

Result<RecordBatchStreamPtr> ReplayExec::Execute(int partition,
                                                 const TaskContextPtr& context) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stored_ != nullptr) {
    handed_out_ = true;
    return std::move(stored_);
  }
  if (handed_out_) return SqlInternalError("ReplayExec can only be executed twice");
  ASSIGN_OR_RETURN(auto stream, input_->Execute(partition, context));
  auto halves = ShareStream(std::move(stream), capacity_);
  stored_ = std::move(halves[1]);
  return std::move(halves[0]);
}

IndexMetrics::IndexMetrics(MetricsSet& set, int partition)
    : indices_loaded_(set.Register("indices_loaded", MetricKind::kCount, partition)),
      parts_loaded_(set.Register("parts_loaded", MetricKind::kCount, partition)),
      index_comparisons_(set.Register("index_comparisons", MetricKind::kCount, partition)) {}

IoMetrics::IoMetrics(MetricsSet& set, int partition)
    : iops_(set.Register("iops", MetricKind::kGauge, partition)),
      requests_(set.Register("requests", MetricKind::kGauge, partition)),
      bytes_read_(set.Register("bytes_read", MetricKind::kGauge, partition)) {}

}  // namespace vantri::sql
