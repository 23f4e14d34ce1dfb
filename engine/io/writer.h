// Writing objects: the `Writer` byte sink, `ObjectWriter` (one put for small
// objects, a multipart upload of concurrently uploaded parts for large ones),
// and the framing of length-prefixed messages and file tails.
//
// Thread safety: a writer is used by one thread at a time; its part uploads
// run on the I/O pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/io/client.h"
#include "engine/io/object_path.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// What a finished write reports.
struct WriteResult {
  uint64_t size = 0;
  std::optional<std::string> e_tag;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Accepts all of `data`, waiting while the writer cannot take more. Errors
  // are I/O errors of the layer below (the caller converts them).
  virtual Status Write(std::string_view data) = 0;
  // Waits for what was handed on already; never uploads a partial part.
  virtual Status Flush() = 0;
  // The number of bytes accepted so far.
  virtual Result<uint64_t> Tell() = 0;
};

struct ObjectWriterOptions {
  // Capacity of the first part buffer and the smallest part.
  uint64_t initial_upload_size = 5 * 1024 * 1024;
  // Part uploads kept in flight at once. REQUIRES: >= 1.
  uint64_t upload_concurrency = 10;
  // Resubmissions after a reset connection, over the writer's life.
  uint16_t max_conn_reset_retries = 20;
  bool use_constant_size_upload_parts = false;
  // Every 100 parts the smallest part grows by this much.
  uint64_t part_size_step = 5 * 1024 * 1024;
  // Pause before resubmitting a reset part, in milliseconds: [min, max].
  uint64_t reset_pause_min_ms = 2000;
  uint64_t reset_pause_max_ms = 7999;
};

// Streams one new object to a store. Content that fits in the first buffer is
// stored with one put at shutdown; larger content becomes a multipart upload
// whose full buffers upload in the background. Dropped before `Shutdown`, the
// writer aborts its upload; nothing of the object becomes visible.
class ObjectWriter final : public Writer {
 public:
  ObjectWriter(std::shared_ptr<ObjectClient> client, ObjectPath path, ObjectWriterOptions options);
  ~ObjectWriter() override;
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  Status Write(std::string_view data) override;
  Status Flush() override;
  Result<uint64_t> Tell() override;

  // Stores what is buffered, waits for every part and completes the object.
  // Engine error IO "failed to shutdown object writer for {path}: {cause}".
  // A second call after success returns the same result.
  Result<WriteResult> Shutdown();

  const ObjectPath& path() const noexcept;

  // The capacity of the buffer cut after part `part_index`.
  static uint64_t NextPartCapacity(const ObjectWriterOptions& options, uint64_t part_index);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes the 4-byte little-endian length of `message` and then its bytes;
// returns the position of the length. Engine IO errors.
Result<uint64_t> WriteMessageBytes(Writer& writer, std::string_view message);
// Writes a protocol-buffer message: `M` has `EncodedLength()` and
// `EncodeTo(std::string*)`.
template <typename M>
Result<uint64_t> WriteMessage(Writer& writer, const M& message) {
  std::string encoded;
  encoded.reserve(message.EncodedLength());
  message.EncodeTo(&encoded);
  return WriteMessageBytes(writer, encoded);
}
// Writes the file tail: position (8 bytes), major and minor (2 bytes each),
// all little-endian, then `magic`.
Status WriteFooter(Writer& writer, uint64_t position, uint16_t major, uint16_t minor,
                   std::string_view magic);

}  // namespace vantri::quarn
