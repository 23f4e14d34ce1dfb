// Fuzzes the stored fragment-reuse details: decoding, building the row maps and
// moving addresses through them must never crash, whatever the bytes say. Row
// counts are capped before building so that a hostile count cannot ask for
// unbounded memory from the harness.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/index/scalar/frag_reuse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vantri::Result<std::vector<FragReuseVersion>> versions = DecodeInlineContent(bytes);
  if (!versions.ok()) return 0;
  constexpr uint64_t kMaxRows = 1 << 12;
  FragReuseIndexDetails details;
  for (FragReuseVersion& version : *versions) {
    for (FragReuseGroup& group : version.groups) {
      for (FragDigest& d : group.old_frags) d.physical_rows %= kMaxRows;
      for (FragDigest& d : group.new_frags) d.physical_rows %= kMaxRows;
    }
    details.versions.push_back(std::move(version));
  }
  vantri::Result<FragReuseIndex> index = FragReuseIndex::FromDetails(UuidBytes{}, details);
  if (!index.ok()) return 0;
  for (uint64_t addr : {uint64_t{0}, uint64_t{1} << 32, uint64_t{5} << 32}) {
    static_cast<void>(index->RemapRowId(addr));
  }
  Bitmap bitmap = Bitmap::FromRange(0, 8);
  index->UpdateFragmentBitmap(bitmap).IgnoreError();
  return 0;
}
