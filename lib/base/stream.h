// Pull-based streams: the blocking replacement for asynchronous streams.
#pragma once

#include <optional>

#include "lib/base/status.h"

namespace vantri {

// A sequence of items pulled one at a time by a single consumer.
//
// `Next()` returns the next item, an error item, or std::nullopt at the end. An
// error item does not end the stream: a consumer that wants to go on may call
// `Next()` again; one that stops at the first error simply stops pulling. After
// the end has been returned, further calls keep returning the end.
//
// Thread safety: a stream is used by one thread at a time.
template <typename T>
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::optional<Result<T>> Next() = 0;
};

}  // namespace vantri
