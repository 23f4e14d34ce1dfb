#include "engine/io/scheduler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "engine/core/error.h"
#include "engine/io/settings.h"
#include "lib/base/executor.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace scheduler_internal {

constexpr std::string_view kLogTarget = "quarn_io::scheduler";

// A request to a local file of at most this many bytes is read on the
// requesting thread when it is submitted: from the page cache that takes a
// few microseconds, less than handing it to the loop and an I/O thread and
// waking the requester again, and the requester waits for it anyway.
constexpr uint64_t kInlineReadBytes = 256 * 1024;

struct ScheduledRead {
  std::shared_ptr<Reader> reader;
  ByteRange range;
  IoPriority priority = 0;
  std::function<void(Result<ByteBuffer>)> on_complete;
};

struct HeapOrder {
  bool operator()(const ScheduledRead& a, const ScheduledRead& b) const {
    return a.priority > b.priority;
  }
};

struct IoQueue {
  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;
  std::vector<ScheduledRead> pending;  // a min-heap by priority
  std::vector<IoPriority> in_flight;   // ascending
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  int64_t bytes_available = 0;
  uint64_t last_warning_secs = 0;
  uint32_t free_slots = 0;
  bool closed = false;

  // Wakes the loop; a wake-up sent while it is not waiting is kept.
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu);
      notified = true;
    }
    cv.notify_one();
  }

  void Push(ScheduledRead read) {
    {
      std::lock_guard<std::mutex> lock(mu);
      pending.push_back(std::move(read));
      std::push_heap(pending.begin(), pending.end(), HeapOrder());
      notified = true;
    }
    cv.notify_one();
  }

  void ReleaseSlot() {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++free_slots;
      notified = true;
    }
    cv.notify_one();
  }

  void OnBytesConsumed(uint64_t bytes, IoPriority priority, size_t pieces) {
    {
      std::lock_guard<std::mutex> lock(mu);
      bytes_available += static_cast<int64_t>(bytes);
      for (size_t i = 0; i < pieces; ++i) {
        auto it = std::lower_bound(in_flight.begin(), in_flight.end(), priority);
        if (it != in_flight.end() && *it == priority) in_flight.erase(it);
      }
      notified = true;
    }
    cv.notify_one();
  }

  // The admission rule. REQUIRES: `mu` held.
  std::optional<ScheduledRead> PopReady() {
    if (pending.empty() || free_slots == 0) return std::nullopt;
    const ScheduledRead& top = pending.front();
    auto len = static_cast<int64_t>(top.range.size());
    bool admitted =
        in_flight.empty() || in_flight.front() >= top.priority || len <= bytes_available;
    if (!admitted) {
      uint64_t s = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count());
      bool warn = (last_warning_secs == 0 && s > 5 && s < 60) || (s - last_warning_secs > 60);
      if (warn) {
        Log(LogLevel::kDebug, kLogTarget, "Backpressure throttle exceeded");
        Log(LogLevel::kDebug, kLogTarget,
            "Backpressure throttle is full, I/O will pause until buffer is drained.  Max I/O "
            "bandwidth will not be achieved because CPU is falling behind");
        last_warning_secs = std::max<uint64_t>(s, 1);
      }
      return std::nullopt;
    }
    in_flight.insert(std::upper_bound(in_flight.begin(), in_flight.end(), top.priority),
                     top.priority);
    --free_slots;
    bytes_available -= len;
    if (bytes_available < 0 && LogEnabled(LogLevel::kDebug)) {
      Log(LogLevel::kDebug, kLogTarget,
          StrFormat("Backpressure throttle temporarily exceeded by {} bytes due to priority I/O",
                    -bytes_available));
    }
    std::pop_heap(pending.begin(), pending.end(), HeapOrder());
    ScheduledRead out = std::move(pending.back());
    pending.pop_back();
    return out;
  }
};

void RunRead(ScheduledRead read, ReadPermits* permits) {
  Result<ByteBuffer> result = ByteBuffer();
  if (read.range.size() > 0) {
    Result<ByteBuffer> got = read.reader->GetRange(read.range.start, read.range.end);
    result = got.ok() ? std::move(got) : Result<ByteBuffer>(Error::IO(got.status()));
  }
  if (LogEnabled(LogLevel::kTrace)) {
    Log(LogLevel::kTrace, kLogTarget, "File I/O completed",
        {{"file", read.reader->path().str()},
         {"bytes_read", read.range.size()},
         {"requests", 1},
         {"range_start", read.range.start},
         {"range_end", read.range.end}});
  }
  if (permits != nullptr) permits->Release();
  read.on_complete(std::move(result));
}

// Admits pieces while the rule allows and starts their reads; ends once the
// scheduler is closed and nothing is left to take.
void RunLoop(std::shared_ptr<IoQueue> queue) {
  ReadPermits* permits = ProcessReadPermits();
  while (true) {
    if (permits != nullptr) permits->Acquire();
    std::optional<ScheduledRead> read;
    {
      std::lock_guard<std::mutex> lock(queue->mu);
      read = queue->PopReady();
    }
    if (read.has_value()) {
      auto job = [read = std::move(*read), permits]() mutable {
        RunRead(std::move(read), permits);
      };
      if (!IoPool().Spawn(job)) job();
      continue;
    }
    if (permits != nullptr) permits->Release();
    std::unique_lock<std::mutex> lock(queue->mu);
    if (queue->closed) return;
    queue->cv.wait(lock, [&] { return queue->notified; });
    queue->notified = false;
  }
}

struct PendingRequest {
  std::mutex mu;
  std::condition_variable cv;
  IoPriority priority = 0;
  size_t num_pieces = 0;
  size_t remaining = 0;
  uint64_t num_bytes = 0;
  std::vector<ByteBuffer> buffers;
  Status error;
  bool delivered = false;
  bool receiver_gone = false;
  bool consumed = false;
  // False for a request read on submission, which took nothing from the
  // queue's budget and so gives nothing back.
  bool budgeted = true;
};

// Reads every piece of `request` on the calling thread and delivers it.
void ReadNow(Reader& reader, const std::vector<ByteRange>& pieces, PendingRequest* request) {
  request->budgeted = false;
  ReadPermits* permits = ProcessReadPermits();
  for (size_t i = 0; i < pieces.size(); ++i) {
    const ByteRange& range = pieces[i];
    request->num_bytes += range.size();
    if (range.size() == 0) continue;
    if (permits != nullptr) permits->Acquire();
    Result<ByteBuffer> got = reader.GetRange(range.start, range.end);
    if (permits != nullptr) permits->Release();
    if (!got.ok()) {
      request->error = Error::IO(got.status());
      break;
    }
    request->buffers[i] = std::move(got).value();
    if (LogEnabled(LogLevel::kTrace)) {
      Log(LogLevel::kTrace, kLogTarget, "File I/O completed",
          {{"file", reader.path().str()},
           {"bytes_read", range.size()},
           {"requests", 1},
           {"range_start", range.start},
           {"range_end", range.end}});
    }
  }
  request->remaining = 0;
  request->delivered = true;
}

// Files one piece's result; the last piece delivers the request. Gives the
// bytes back itself when the requester has gone away.
void CompletePiece(const std::shared_ptr<IoQueue>& queue,
                   const std::shared_ptr<PendingRequest>& request, size_t index, uint64_t length,
                   Result<ByteBuffer> result) {
  queue->ReleaseSlot();
  bool consume_now = false;
  {
    std::lock_guard<std::mutex> lock(request->mu);
    request->num_bytes += length;
    if (result.ok()) {
      request->buffers[index] = std::move(result).value();
    } else if (request->error.ok()) {
      request->error = result.status();
    }
    if (--request->remaining == 0) {
      request->delivered = true;
      if (request->receiver_gone && !request->consumed) {
        request->consumed = true;
        consume_now = true;
      }
    }
  }
  request->cv.notify_all();
  if (consume_now && request->budgeted)
    queue->OnBytesConsumed(request->num_bytes, request->priority, request->num_pieces);
}

}  // namespace scheduler_internal

using scheduler_internal::IoQueue;
using scheduler_internal::PendingRequest;
using scheduler_internal::ScheduledRead;

// --- ScanScheduler -----------------------------------------------------------

Result<std::shared_ptr<ScanScheduler>> ScanScheduler::New(std::shared_ptr<ObjectStore> store,
                                                          uint64_t io_buffer_size_bytes) {
  ASSIGN_OR_RETURN(uint64_t parallelism, store->io_parallelism());
  auto scheduler = std::make_shared<ScanScheduler>(Passkey{});
  scheduler->store_ = std::move(store);
  scheduler->queue_ = std::make_shared<IoQueue>();
  IoQueue& queue = *scheduler->queue_;
  queue.bytes_available = static_cast<int64_t>(std::min<uint64_t>(io_buffer_size_bytes, INT64_MAX));
  queue.free_slots = static_cast<uint32_t>(parallelism);
  if (queue.free_slots == 0) queue.free_slots = UINT32_MAX;
  queue.in_flight.reserve(2 * static_cast<size_t>(std::min<uint64_t>(parallelism, 1 << 16)));
  scheduler->read_small_inline_ = scheduler->store_->scheme == "file";
  return scheduler;
}

Status ScanScheduler::StartLoop() {
  std::lock_guard<std::mutex> lock(loop_mu_);
  if (loop_started_) return Status::OK();
  std::shared_ptr<IoQueue> loop_queue = queue_;
  auto loop = [loop_queue]() { scheduler_internal::RunLoop(loop_queue); };
  if (!IoPool().Spawn(loop)) {
    return Error::Internal("the I/O pool is shut down; no scheduler can start");
  }
  loop_started_ = true;
  return Status::OK();
}

ScanScheduler::~ScanScheduler() {
  std::vector<ScheduledRead> dropped;
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    queue_->closed = true;
    dropped.swap(queue_->pending);
  }
  for (ScheduledRead& read : dropped) {
    read.on_complete(Error::Internal("Scheduler closed before I/O was completed"));
  }
  queue_->Notify();
}

SchedulerStats ScanScheduler::stats() const {
  return SchedulerStats{iops_.load(), requests_.load(), bytes_read_.load()};
}

Result<FileScheduler> ScanScheduler::OpenFileWithPriority(
    const std::shared_ptr<ScanScheduler>& self, const ObjectPath& path, uint64_t base_priority,
    CachedFileSize* size) {
  const ObjectStore& store = *self->store_;
  if (store.max_iop_size == 0) {
    return Error::InvalidInputMessage(
        "the largest read size of an object store must be at least 1");
  }
  uint64_t file_size = size != nullptr ? size->load() : 0;
  if (file_size == 0) {
    ASSIGN_OR_RETURN(file_size, store.size(path));
    if (file_size != 0 && size != nullptr) size->store(file_size);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<Reader> reader, store.open_with_size(path, file_size));
  FileScheduler file;
  file.reader_ = std::move(reader);
  file.root_ = self;
  file.block_size_ = store.block_size;
  file.base_priority_ = base_priority;
  file.max_iop_size_ = store.max_iop_size;
  return file;
}

Result<FileScheduler> ScanScheduler::OpenFile(const std::shared_ptr<ScanScheduler>& self,
                                              const ObjectPath& path, CachedFileSize* size) {
  return OpenFileWithPriority(self, path, 0, size);
}

// --- FileScheduler -----------------------------------------------------------

std::vector<ByteRange> FileScheduler::PlanPieces(const std::vector<ByteRange>& ranges,
                                                 uint64_t block_size, uint64_t max_iop_size) {
  std::vector<ByteRange> stretches;
  for (const ByteRange& r : ranges) {
    if (!stretches.empty() && r.start <= stretches.back().end + block_size) {
      stretches.back().end = std::max(stretches.back().end, r.end);
    } else {
      stretches.push_back(r);
    }
  }
  std::vector<ByteRange> pieces;
  for (const ByteRange& s : stretches) {
    uint64_t len = s.size();
    if (len == 0) {
      pieces.push_back(s);
      continue;
    }
    uint64_t n = (len + max_iop_size - 1) / max_iop_size;
    uint64_t piece = len / n;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t end = i + 1 == n ? s.end : s.start + (i + 1) * piece;
      pieces.push_back({s.start + i * piece, end});
    }
  }
  return pieces;
}

RequestFuture FileScheduler::SubmitRequest(std::vector<ByteRange> ranges, uint64_t priority) const {
  RequestFuture future;
  for (size_t i = 0; i < ranges.size(); ++i) {
    bool bad = ranges[i].start > ranges[i].end || (i > 0 && ranges[i].start < ranges[i - 1].end);
    if (bad) {
      future.early_error_ = Error::InvalidInputMessage(
          StrFormat("read ranges must be ascending and must not overlap; got {}..{} after {}..{}",
                    ranges[i].start, ranges[i].end, i > 0 ? ranges[i - 1].start : 0,
                    i > 0 ? ranges[i - 1].end : 0));
      return future;
    }
  }
  std::vector<ByteRange> pieces = PlanPieces(ranges, block_size_, max_iop_size_);
  uint64_t total = 0;
  for (const ByteRange& p : pieces) total += p.size();
  root_->requests_.fetch_add(1, std::memory_order_relaxed);
  root_->iops_.fetch_add(pieces.size(), std::memory_order_relaxed);
  root_->bytes_read_.fetch_add(total, std::memory_order_relaxed);

  auto request = std::make_shared<PendingRequest>();
  request->priority = (static_cast<IoPriority>(base_priority_) << 64) | priority;
  request->num_pieces = pieces.size();
  request->remaining = pieces.size();
  request->buffers.resize(pieces.size());
  if (pieces.empty()) request->delivered = true;

  const std::shared_ptr<IoQueue>& queue = root_->queue_;
  if (root_->read_small_inline_ && total <= scheduler_internal::kInlineReadBytes) {
    scheduler_internal::ReadNow(*reader_, pieces, request.get());
    future.queue_ = queue;
    future.request_ = std::move(request);
    future.pieces_ = std::move(pieces);
    future.ranges_ = std::move(ranges);
    return future;
  }
  if (!pieces.empty()) {
    Status started = root_->StartLoop();
    if (!started.ok()) {
      future.early_error_ = std::move(started);
      return future;
    }
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    ScheduledRead read;
    read.reader = reader_;
    read.range = pieces[i];
    read.priority = request->priority;
    uint64_t length = pieces[i].size();
    read.on_complete = [queue, request, i, length](Result<ByteBuffer> result) {
      scheduler_internal::CompletePiece(queue, request, i, length, std::move(result));
    };
    if (LogEnabled(LogLevel::kTrace)) {
      Log(LogLevel::kTrace, scheduler_internal::kLogTarget,
          StrFormat("Inserting I/O request for {} bytes with priority ({},{}) into I/O queue",
                    length, base_priority_, priority));
    }
    queue->Push(std::move(read));
  }
  future.queue_ = queue;
  future.request_ = std::move(request);
  future.pieces_ = std::move(pieces);
  future.ranges_ = std::move(ranges);
  return future;
}

Result<ByteBuffer> FileScheduler::ReadSingle(ByteRange range, uint64_t priority) const {
  ASSIGN_OR_RETURN(std::vector<ByteBuffer> buffers, SubmitRequest({range}, priority).Wait());
  return std::move(buffers.front());
}

// --- RequestFuture -----------------------------------------------------------

RequestFuture& RequestFuture::operator=(RequestFuture&& other) noexcept {
  if (this != &other) {
    Release();
    queue_ = std::move(other.queue_);
    request_ = std::move(other.request_);
    pieces_ = std::move(other.pieces_);
    ranges_ = std::move(other.ranges_);
    early_error_ = std::move(other.early_error_);
  }
  return *this;
}

RequestFuture::~RequestFuture() { Release(); }

void RequestFuture::Release() {
  if (request_ == nullptr) return;
  bool consume_now = false;
  {
    std::lock_guard<std::mutex> lock(request_->mu);
    if (!request_->consumed) {
      request_->receiver_gone = true;
      if (request_->delivered) {
        request_->consumed = true;
        consume_now = true;
      }
    }
  }
  if (consume_now && request_->budgeted) {
    queue_->OnBytesConsumed(request_->num_bytes, request_->priority, request_->num_pieces);
  }
  request_.reset();
  queue_.reset();
}

bool RequestFuture::IsReady() const {
  if (request_ == nullptr) return true;
  std::lock_guard<std::mutex> lock(request_->mu);
  return request_->delivered;
}

Result<std::vector<ByteBuffer>> RequestFuture::Wait() {
  if (!early_error_.ok()) return early_error_;
  if (request_ == nullptr) return Error::Internal("a read request was waited on twice");
  if (CurrentPool() == &IoPool() && !IsReady()) {
    return Error::Internal("a thread of the I/O pool may not wait on scheduled reads");
  }
  std::vector<ByteBuffer> buffers;
  Status error;
  {
    std::unique_lock<std::mutex> lock(request_->mu);
    request_->cv.wait(lock, [this] { return request_->delivered; });
    request_->consumed = true;
    buffers = std::move(request_->buffers);
    error = request_->error;
  }
  // The budget comes back before the outcome is looked at.
  if (request_->budgeted) {
    queue_->OnBytesConsumed(request_->num_bytes, request_->priority, request_->num_pieces);
  }
  request_.reset();
  queue_.reset();
  if (!error.ok()) return Error::Wrapped(error);

  std::vector<ByteBuffer> out;
  out.reserve(ranges_.size());
  size_t cursor = 0;
  for (const ByteRange& r : ranges_) {
    if (r.size() == 0) {
      out.emplace_back();
      continue;
    }
    while (cursor < pieces_.size() &&
           !(pieces_[cursor].start < r.end && r.start < pieces_[cursor].end)) {
      ++cursor;
    }
    if (cursor == pieces_.size()) {
      return Error::Internal(StrFormat("no piece covers the range {}..{}", r.start, r.end));
    }
    for (size_t k = cursor; k < pieces_.size() && pieces_[k].start < r.end; ++k) {
      if (buffers[k].size() != pieces_[k].size()) {
        return Error::IOMessage(StrFormat("short read of {}..{}: got {} bytes", pieces_[k].start,
                                          pieces_[k].end, buffers[k].size()));
      }
    }
    const ByteRange& piece = pieces_[cursor];
    if (r.end <= piece.end) {
      out.push_back(buffers[cursor].Slice(r.start - piece.start, r.size()));
      continue;
    }
    auto joined = std::make_unique_for_overwrite<uint8_t[]>(r.size());
    uint64_t filled = piece.end - r.start;
    std::memcpy(joined.get(), buffers[cursor].data() + (r.start - piece.start), filled);
    while (filled < r.size()) {
      ++cursor;
      uint64_t take = std::min(pieces_[cursor].size(), r.size() - filled);
      std::memcpy(joined.get() + filled, buffers[cursor].data(), take);
      filled += take;
    }
    out.push_back(ByteBuffer::Adopt(std::move(joined), r.size()));
  }
  return out;
}

// --- ChunkedRequest ----------------------------------------------------------

Result<ChunkedRequest> ChunkedRequest::Submit(const FileScheduler& file,
                                              std::vector<ByteRange> ranges, uint64_t priority,
                                              uint64_t read_chunk_size) {
  if (read_chunk_size == 0) {
    return Error::InvalidInputMessage("read_chunk_size must be at least 1");
  }
  ChunkedRequest out;
  std::vector<ByteRange> chunks;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    if (r.size() <= read_chunk_size) {
      chunks.push_back(r);
      out.chunk_owner_.push_back(i);
      continue;
    }
    // Nearly equal chunks: all but the last of floor(size / count) bytes, the
    // last also taking the remainder.
    const uint64_t count = (r.size() + read_chunk_size - 1) / read_chunk_size;
    const uint64_t step = r.size() / count;
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t start = r.start + k * step;
      chunks.push_back({start, k + 1 == count ? r.end : start + step});
      out.chunk_owner_.push_back(i);
    }
  }
  out.ranges_ = std::move(ranges);
  out.chunks_ = file.SubmitRequest(std::move(chunks), priority);
  return out;
}

Result<std::vector<ByteBuffer>> ChunkedRequest::Wait() {
  ASSIGN_OR_RETURN(std::vector<ByteBuffer> chunks, chunks_.Wait());
  if (chunks.size() == ranges_.size()) return chunks;
  std::vector<std::vector<ByteBuffer>> groups(ranges_.size());
  for (size_t k = 0; k < chunks.size(); ++k) groups[chunk_owner_[k]].push_back(chunks[k]);
  std::vector<ByteBuffer> out;
  out.reserve(groups.size());
  for (std::vector<ByteBuffer>& group : groups) {
    if (group.size() == 1) {
      out.push_back(std::move(group.front()));
    } else {
      out.push_back(Concatenate(group.data(), group.size()));
    }
  }
  return out;
}

}  // namespace vantri::quarn
