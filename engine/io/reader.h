// `Reader`: the handle for reading one stored object: its size, byte ranges of
// it, or all of it, as immutable `ByteBuffer`s. Three kinds exist, chosen by
// the object store when it opens a path: the local file reader, the whole-object
// reader for small objects, and the ranged reader over an object-store client.
//
// Failures are object-store client errors (domain "object_store"); callers
// turn them into the engine's IO error. A caller never asks for an empty range
// or a range whose start is past its end.
//
// Thread safety: every reader may be used from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/io/bytes.h"
#include "engine/io/client.h"
#include "engine/io/io_tracker.h"
#include "engine/io/object_path.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class Reader {
 public:
  virtual ~Reader() = default;

  virtual std::string DebugString() const = 0;
  // Bytes held beyond the reader's own record.
  virtual size_t DeepSizeOfChildren() const = 0;
  virtual size_t DeepSizeOf() const = 0;

  virtual const ObjectPath& path() const = 0;
  // The preferred size of one read; constant for the reader's life.
  virtual uint64_t block_size() const = 0;
  // How many reads are worth keeping in flight at once; constant.
  virtual uint64_t io_parallelism() const = 0;

  // The object's size; once known it never changes and costs no request.
  virtual Result<uint64_t> Size() = 0;
  // The bytes [start, end).
  virtual Result<ByteBuffer> GetRange(uint64_t start, uint64_t end) = 0;
  virtual Result<ByteBuffer> GetAll() = 0;
};

// Opens a local file for reading (the file-system path is "/" + the path).
// Engine errors: NotFound with the path's text when there is no such file, IO
// otherwise. A known size is reported by `Size()` without looking at the file.
Result<std::unique_ptr<Reader>> OpenLocalObjectReader(const ObjectPath& path, uint64_t block_size,
                                                      std::optional<uint64_t> known_size,
                                                      std::shared_ptr<IOTracker> tracker);

// Reads through an object-store client: ranged gets, one head for the size
// (remembered once it succeeds). A failed request is sent again at once up to
// 3 times; a body that fails to arrive, or arrives with another length than
// asked, restarts the download up to `download_retry_count` times, with a
// debug record per retry and a warning when it gives up. Sends nothing when
// made.
std::unique_ptr<Reader> MakeCloudObjectReader(std::shared_ptr<ObjectClient> client, ObjectPath path,
                                              uint64_t block_size, uint64_t download_retry_count,
                                              std::optional<uint64_t> known_size);

// Fetches the whole object once, on the first read, and serves every read
// from those bytes; concurrent first reads share the one fetch, and a failed
// fetch is not tried again.
std::unique_ptr<Reader> MakeSmallReader(std::shared_ptr<ObjectClient> client, ObjectPath path,
                                        uint64_t download_retry_count, uint64_t size);

}  // namespace vantri::quarn
