#include "engine/core/shared_stream.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/core/error.h"

namespace vantri::quarn {

namespace shared_stream_detail {

using Item = Result<arrow::RecordBatchPtr>;

struct SharedState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> buffer;
  std::unique_ptr<arrow::RecordBatchStream> inner;
  std::optional<uint32_t> capacity;
  uint32_t pending[2] = {0, 0};
  bool finished = false;
  int polling = -1;  // the half reading the inner stream, or -1
};

// The copy of an item for the other half.
Item CopyForOther(const Item& item) {
  if (item.ok()) return *item;
  return Error::Cloned(item.status().ToString());
}

class SharedStreamHalf final : public arrow::RecordBatchStream {
 public:
  SharedStreamHalf(arrow::SchemaPtr schema, std::shared_ptr<SharedState> state, int half)
      : schema_(std::move(schema)), state_(std::move(state)), half_(half) {}

  arrow::SchemaPtr schema() const override { return schema_; }

  std::optional<Item> Next() override {
    SharedState& s = *state_;
    const int other = 1 - half_;
    std::unique_lock<std::mutex> lock(s.mu);
    while (true) {
      if (s.pending[half_] > 0) {
        // Only one half can have items waiting, so the front is ours.
        Item item = std::move(s.buffer.front());
        s.buffer.pop_front();
        --s.pending[half_];
        lock.unlock();
        s.cv.notify_all();
        return item;
      }
      if (s.finished) return std::nullopt;
      const bool full = s.capacity.has_value() && s.buffer.size() >= *s.capacity;
      if (full || s.polling == other) {
        s.cv.wait(lock);
        continue;
      }
      s.polling = half_;
      std::unique_ptr<arrow::RecordBatchStream> inner = std::move(s.inner);
      lock.unlock();
      std::optional<Item> item = inner->Next();
      lock.lock();
      s.inner = std::move(inner);
      s.polling = -1;
      if (!item.has_value()) {
        s.finished = true;
        lock.unlock();
        s.cv.notify_all();
        return std::nullopt;
      }
      s.buffer.push_back(CopyForOther(*item));
      ++s.pending[other];
      lock.unlock();
      s.cv.notify_all();
      return item;
    }
  }

 private:
  arrow::SchemaPtr schema_;
  std::shared_ptr<SharedState> state_;
  int half_;
};

}  // namespace shared_stream_detail

std::pair<std::unique_ptr<arrow::RecordBatchStream>, std::unique_ptr<arrow::RecordBatchStream>>
ShareStream(std::unique_ptr<arrow::RecordBatchStream> inner, StreamCapacity capacity) {
  auto state = std::make_shared<shared_stream_detail::SharedState>();
  arrow::SchemaPtr schema = inner->schema();
  state->inner = std::move(inner);
  state->capacity = capacity.bounded;
  if (state->capacity.has_value() && *state->capacity == 0) state->capacity = 1;
  return {std::make_unique<shared_stream_detail::SharedStreamHalf>(schema, state, 0),
          std::make_unique<shared_stream_detail::SharedStreamHalf>(schema, state, 1)};
}

Result<UtcDateTime> UtcDateTimeFromUnixNanos(int64_t unix_nanos) {
  if (unix_nanos < 0) return Error::Internal("system time before Unix epoch");
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  constexpr int64_t kSecondsPerDay = 86'400;
  constexpr int64_t kUnixEpochDayFromCe = 719'163;
  const int64_t seconds = unix_nanos / kNanosPerSecond;
  UtcDateTime result;
  result.days_from_ce = kUnixEpochDayFromCe + seconds / kSecondsPerDay;
  result.second_of_day = static_cast<uint32_t>(seconds % kSecondsPerDay);
  result.nanosecond = static_cast<uint32_t>(unix_nanos % kNanosPerSecond);
  return result;
}

Result<UtcDateTime> UtcNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return UtcDateTimeFromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace vantri::quarn
