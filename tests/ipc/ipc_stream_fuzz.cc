// Feeds arbitrary bytes to the IPC stream reader and drains it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/arrow/ipc/ipc.h"

namespace {
// Rendering walks every row; arrays without buffers (Null) may be long and
// cheap to claim, so only small trees are rendered.
bool SmallTree(const vantri::arrow::Array& a) {
  if (a.length() > (1 << 16)) return false;
  for (const auto& child : a.children()) {
    if (!SmallTree(*child)) return false;
  }
  return a.dictionary() == nullptr || SmallTree(*a.dictionary());
}
void Render(const vantri::arrow::RecordBatch& batch) {
  for (const auto& column : batch.columns()) {
    if (SmallTree(*column)) column->ToString();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::arrow;  // NOLINT(google-build-using-namespace)
  auto reader = ipc::IpcStreamReader::Open(
      ipc::BufferFromString(std::string(reinterpret_cast<const char*>(data), size)));
  if (!reader.ok()) return 0;
  while (auto batch = (*reader)->Next()) {
    if (!batch->ok()) break;
    Render(***batch);
  }
  return 0;
}
