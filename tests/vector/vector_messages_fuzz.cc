// Decoders of the vector index messages on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/index/vector/ivf.h"
#include "engine/index/vector/utils.h"
#include "engine/table/vector_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto tensor = pb::DecodeTensor(bytes); tensor.ok()) FslFromTensor(*tensor).IgnoreError();
  if (auto ivf = pb::DecodeIvf(bytes); ivf.ok()) IvfModel::FromPb(std::move(*ivf)).IgnoreError();
  pb::DecodeIndex(bytes).IgnoreError();
  pb::DecodeJsonIndexDetails(bytes).IgnoreError();
  return 0;
}
