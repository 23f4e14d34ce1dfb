// The I/O scheduler through which file and index readers read byte ranges.
//
// A `ScanScheduler` keeps a heap of read pieces ordered by priority (smaller is
// more urgent), starts at most the store's I/O parallelism of them at a time
// (and at most QUARN_PROCESS_IO_THREADS_LIMIT across the process), and keeps a
// budget of bytes read but not yet taken by their requesters. While the budget
// is spent it holds pieces back, except a piece at least as urgent as every
// piece in flight. One loop per scheduler admits pieces; it runs on a thread of
// the I/O pool for the scheduler's life, and every read runs as its own job on
// that pool.
//
// A `FileScheduler` turns requests (sorted, non-overlapping byte ranges of one
// file) into pieces: ranges within one block of each other are merged, long
// stretches are split at the store's largest read size. The request's future
// gives the bytes back to the budget when it is taken and cuts the pieces back
// into the ranges asked for.
//
// Thread safety: schedulers, file schedulers and request futures may be used
// from any thread, except that a request future is waited on by one thread, and
// never from a thread of the I/O pool (which would wait on its own pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "engine/io/reader.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// High 64 bits: the file's base priority; low 64 bits: the request's.
using IoPriority = unsigned __int128;

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size() const { return end - start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct SchedulerStats {
  uint64_t iops = 0;
  uint64_t requests = 0;
  uint64_t bytes_read = 0;
};

// A file size shared by the openers of one file; 0 means not known yet.
using CachedFileSize = std::atomic<uint64_t>;

namespace scheduler_internal {
struct IoQueue;
struct PendingRequest;
}  // namespace scheduler_internal

// The outcome of one request: one buffer per requested range, in order.
class RequestFuture {
 public:
  RequestFuture() = default;
  RequestFuture(RequestFuture&&) noexcept = default;
  RequestFuture& operator=(RequestFuture&&) noexcept;
  ~RequestFuture();

  bool IsReady() const;
  // Waits for every piece, gives the request's bytes back to the budget, and
  // returns the buffers (or the first piece error, wrapped). Call once.
  Result<std::vector<ByteBuffer>> Wait();

 private:
  friend class FileScheduler;
  void Release();

  std::shared_ptr<scheduler_internal::IoQueue> queue_;
  std::shared_ptr<scheduler_internal::PendingRequest> request_;
  std::vector<ByteRange> pieces_;
  std::vector<ByteRange> ranges_;
  Status early_error_;
};

class FileScheduler;

class ScanScheduler {
 public:
  // A scheduler whose loop starts, on the I/O pool, with the first read it
  // queues. The budget is usually the store's I/O parallelism times 32 MiB.
  static Result<std::shared_ptr<ScanScheduler>> New(std::shared_ptr<ObjectStore> store,
                                                    uint64_t io_buffer_size_bytes);
  // Fails every piece still queued and ends the loop; reads already started
  // deliver as usual.
  ~ScanScheduler();
  ScanScheduler(const ScanScheduler&) = delete;
  ScanScheduler& operator=(const ScanScheduler&) = delete;

  const std::shared_ptr<ObjectStore>& object_store() const { return store_; }
  SchedulerStats stats() const;

  // Opens `path` for scheduled reads. The size is taken from `size` when it is
  // known, else asked of the store once and remembered there (when not 0).
  static Result<FileScheduler> OpenFileWithPriority(const std::shared_ptr<ScanScheduler>& self,
                                                    const ObjectPath& path, uint64_t base_priority,
                                                    CachedFileSize* size);
  static Result<FileScheduler> OpenFile(const std::shared_ptr<ScanScheduler>& self,
                                        const ObjectPath& path, CachedFileSize* size);

 private:
  friend class FileScheduler;
  struct Passkey {};

 public:
  explicit ScanScheduler(Passkey) {}

 private:
  std::shared_ptr<ObjectStore> store_;
  std::shared_ptr<scheduler_internal::IoQueue> queue_;
  // Starts the loop unless it runs. Errors: Internal once the I/O pool is
  // shut down.
  Status StartLoop();

  // Small requests to local files are read as they are submitted.
  bool read_small_inline_ = false;
  // The loop holds an I/O thread for the scheduler's life, so it starts only
  // when a read is queued.
  std::mutex loop_mu_;
  bool loop_started_ = false;
  std::atomic<uint64_t> iops_{0};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> bytes_read_{0};
};

class FileScheduler {
 public:
  // Reads `ranges` (ascending, not overlapping) at `priority`.
  RequestFuture SubmitRequest(std::vector<ByteRange> ranges, uint64_t priority) const;
  // Reads one range; its buffer is the first of the result.
  Result<ByteBuffer> ReadSingle(ByteRange range, uint64_t priority) const;

  const std::shared_ptr<Reader>& reader() const { return reader_; }
  uint64_t block_size() const { return block_size_; }
  uint64_t base_priority() const { return base_priority_; }
  uint64_t max_iop_size() const { return max_iop_size_; }
  // The same file read at another base priority.
  FileScheduler WithBasePriority(uint64_t base_priority) const {
    FileScheduler copy = *this;
    copy.base_priority_ = base_priority;
    return copy;
  }

  // How a request is cut into pieces: merged within `block_size`, split at
  // `max_iop_size`. REQUIRES: max_iop_size > 0; ranges sorted.
  static std::vector<ByteRange> PlanPieces(const std::vector<ByteRange>& ranges,
                                           uint64_t block_size, uint64_t max_iop_size);

 private:
  friend class ScanScheduler;
  std::shared_ptr<Reader> reader_;
  std::shared_ptr<ScanScheduler> root_;
  uint64_t block_size_ = 0;
  uint64_t base_priority_ = 0;
  uint64_t max_iop_size_ = 0;
};

// Reads through a file scheduler with ranges longer than `read_chunk_size`
// cut into chunks, and puts the chunks of each range back together.
class ChunkedRequest {
 public:
  // Errors: InvalidInput for a chunk size of 0.
  static Result<ChunkedRequest> Submit(const FileScheduler& file, std::vector<ByteRange> ranges,
                                       uint64_t priority, uint64_t read_chunk_size);
  Result<std::vector<ByteBuffer>> Wait();

 private:
  std::vector<ByteRange> ranges_;
  std::vector<size_t> chunk_owner_;
  RequestFuture chunks_;
};

}  // namespace vantri::quarn
