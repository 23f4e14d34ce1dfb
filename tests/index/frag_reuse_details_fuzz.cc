// Fuzzes the stored fragment-reuse details: decoding, building the row maps and
// moving addresses through them must never crash, whatever the bytes say.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "engine/index/scalar/frag_reuse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::quarn;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vantri::Result<std::vector<FragReuseVersion>> versions = DecodeInlineContent(bytes);
  if (!versions.ok()) return 0;
  // The index maps every row of the old fragments: row counts a fragment can
  // have are bounded to keep runs fast; those it cannot have (past 32 bits)
  // go through as they came, to be refused.
  constexpr uint64_t kMaxRows = 1 << 12;
  auto bound = [](FragDigest& d) {
    if (d.physical_rows <= std::numeric_limits<uint32_t>::max()) d.physical_rows %= kMaxRows;
  };
  FragReuseIndexDetails details;
  for (FragReuseVersion& version : *versions) {
    for (FragReuseGroup& group : version.groups) {
      for (FragDigest& d : group.old_frags) bound(d);
      for (FragDigest& d : group.new_frags) bound(d);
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
