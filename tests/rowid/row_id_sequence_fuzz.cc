// Decodes arbitrary bytes as row-id and row-version sequences and exercises the
// decoded segments' queries, which must stay inside the decoded data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/table/row_id_codec.h"
#include "engine/table/row_version.h"

namespace {

// Bounds the walks over decoded segments, whose claimed ranges may be huge.
constexpr uint64_t kMaxWalk = 1 << 16;

void Exercise(const vantri::quarn::U64Segment& segment) {
  const uint64_t n = segment.Len();
  static_cast<void>(segment.InclusiveRange());
  static_cast<void>(segment.Position(n));
  if (n <= kMaxWalk) {
    static_cast<void>(segment.Get(n / 2));
    static_cast<void>(segment.Slice(1, 4));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto sequence = vantri::quarn::ReadRowIdSequence(bytes);
  if (sequence.ok()) {
    for (const auto& segment : sequence->segments) Exercise(segment);
    auto again = vantri::quarn::ReadRowIdSequence(vantri::quarn::WriteRowIdSequence(*sequence));
    if (!again.ok() || !(*again == *sequence)) __builtin_trap();
  }
  auto versions = vantri::quarn::ReadDatasetVersionSequence(bytes);
  if (versions.ok()) {
    for (const auto& run : versions->runs) Exercise(run.span);
    static_cast<void>(versions->VersionsInRanges({{0, 16}}));
  }
  return 0;
}
