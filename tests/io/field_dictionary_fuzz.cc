// Feeds arbitrary file bytes and dictionary locations to the dictionary loader.
// Input: one byte choosing the value type, 8 bytes of offset and 4 of length
// (little endian), then the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/error.h"
#include "engine/io/field_dictionary.h"
#include "lib/arrow/array.h"
#include "lib/arrow/type.h"

namespace vantri::quarn {
namespace {

class FuzzFileReader final : public Reader {
 public:
  explicit FuzzFileReader(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string DebugString() const override { return "FuzzFileReader"; }
  size_t DeepSizeOfChildren() const override { return 0; }
  size_t DeepSizeOf() const override { return sizeof(*this); }
  const ObjectPath& path() const override { return path_; }
  uint64_t block_size() const override { return 16; }
  uint64_t io_parallelism() const override { return 1; }
  Result<uint64_t> Size() override { return bytes_.size(); }
  Result<ByteBuffer> GetRange(uint64_t start, uint64_t end) override {
    if (start > end) std::abort();  // the loader must never ask for a reversed range
    if (end > bytes_.size()) return Error::IOMessage("range past the end");
    return ByteBuffer::CopyOf(std::string_view(bytes_).substr(start, end - start));
  }
  Result<ByteBuffer> GetAll() override { return ByteBuffer::CopyOf(bytes_); }

 private:
  std::string bytes_;
  ObjectPath path_;
};

uint64_t ReadLe(const uint8_t* data, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
  return v;
}

}  // namespace
}  // namespace vantri::quarn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri;
  using namespace vantri::quarn;
  constexpr size_t kHeader = 13;
  if (size < kHeader) return 0;
  const arrow::DataTypePtr kTypes[] = {arrow::Utf8(), arrow::LargeBinary(), arrow::Int32(),
                                       arrow::UInt8(), arrow::Int64()};
  const arrow::DataTypePtr& value_type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  Result<Field> field = Field::NewArrow("f", arrow::Dictionary(arrow::Int32(), value_type), true);
  if (!field.ok()) std::abort();
  field->dictionary = Dictionary{ReadLe(data + 1, 8), ReadLe(data + 9, 4), nullptr};
  FuzzFileReader reader(std::string(reinterpret_cast<const char*>(data) + kHeader, size - kHeader));
  Status status = LoadFieldDictionary(*field, reader);
  if (status.ok() &&
      (field->dictionary->values == nullptr ||
       static_cast<uint64_t>(field->dictionary->values->length()) != field->dictionary->length)) {
    std::abort();
  }
  return 0;
}
