// Feeds arbitrary bytes to the readers of message framing, file tails and the
// IVF position document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/io/ivf_metadata.h"
#include "engine/io/messages.h"

namespace vantri::quarn {
namespace {

// A reader over the fuzz input with a small block, so both read paths run.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string DebugString() const override { return "BytesReader"; }
  size_t DeepSizeOfChildren() const override { return 0; }
  size_t DeepSizeOf() const override { return sizeof(*this); }
  const ObjectPath& path() const override { return path_; }
  uint64_t block_size() const override { return 16; }
  uint64_t io_parallelism() const override { return 1; }
  Result<uint64_t> Size() override { return bytes_.size(); }
  Result<ByteBuffer> GetRange(uint64_t start, uint64_t end) override {
    if (start >= end || end > bytes_.size()) std::abort();  // framing must stay in bounds
    return ByteBuffer::CopyOf(std::string_view(bytes_).substr(start, end - start));
  }
  Result<ByteBuffer> GetAll() override { return ByteBuffer::CopyOf(bytes_); }

 private:
  std::string bytes_;
  ObjectPath path_;
};

}  // namespace
}  // namespace vantri::quarn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  ReadMetadataOffset(bytes).IgnoreError();
  ReadVersion(bytes).IgnoreError();
  ReadMessageBytesFromBuf(ByteBuffer::CopyOf(bytes)).IgnoreError();
  ParseIvfMetadata(bytes).IgnoreError();
  vantri::Result<uint64_t> offset = ReadMetadataOffset(bytes);
  if (offset.ok()) {
    BytesReader reader(bytes);
    ReadMessageBytes(reader, *offset).IgnoreError();
    ReadMessageBytes(reader, size > 0 ? data[0] : 0).IgnoreError();
    ReadFooterMessageBytes(reader).IgnoreError();
  }
  return 0;
}
