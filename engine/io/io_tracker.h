// Per-store I/O counters and the client wrappers that count and trace every
// request of a store.
//
// Thread safety: `IOTracker` may be shared and recorded into from any thread;
// the wrappers are as thread-safe as the client they wrap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/io/client.h"

namespace vantri::quarn {

struct IoStats {
  uint64_t read_iops = 0;
  uint64_t read_bytes = 0;
  uint64_t write_iops = 0;
  uint64_t written_bytes = 0;

  std::string ToString() const;
  friend bool operator==(const IoStats&, const IoStats&) = default;
};

// Shared running totals of one store's requests. Copies of the shared pointer
// add into the same counters; the two counters of a kind change together.
class IOTracker {
 public:
  // Adds one read request of `bytes` bytes. `path` is not kept.
  void record_read(const std::string& path, uint64_t bytes);
  void record_write(const std::string& path, uint64_t bytes);
  IoStats stats() const;
  std::string ToString() const;

 private:
  mutable std::mutex mu_;
  IoStats stats_;
};

// Counts every request into `tracker`: reads after they succeed (with the
// bytes returned), writes, heads, deletes, copies, renames and listings when
// they start; multipart parts when they are handed over.
std::shared_ptr<ObjectClient> MakeIoTrackingStore(std::shared_ptr<ObjectClient> target,
                                                  std::shared_ptr<IOTracker> tracker);

// Runs each request inside a debug record pair under the target
// "quarn_io::object_store::tracing", naming the operation and its location.
// Displays as "TracedObjectStore(" + the target's display text + ")".
std::shared_ptr<ObjectClient> MakeTracedObjectStore(std::shared_ptr<ObjectClient> target);

}  // namespace vantri::quarn
