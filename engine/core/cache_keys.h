// Key texts of the engine's cached kinds, and the key objects whose value
// types live in this layer. Numbers are plain decimal; parts join with "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/deletion_vector.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

// "manifest/{version}/{e_tag}", or "manifest/{version}" without an entity tag.
inline std::string ManifestKeyText(uint64_t version, std::optional<std::string_view> e_tag) {
  if (e_tag.has_value()) return StrFormat("manifest/{}/{}", version, *e_tag);
  return StrFormat("manifest/{}", version);
}
// "txn/{version}".
inline std::string TransactionKeyText(uint64_t version) { return StrFormat("txn/{}", version); }
// The version alone.
inline std::string IndexListKeyText(uint64_t version) { return StrCat(version); }
// "type/{uuid}", the uuid hyphenated lower-case.
inline std::string IndexDetailsKeyText(std::string_view index_uuid) {
  return StrCat("type/", AsciiToLower(index_uuid));
}
// "{index uuid}" or "{index uuid}-{fragment-reuse uuid}".
inline std::string IndexKeyText(std::string_view index_uuid,
                                std::optional<std::string_view> frag_reuse_uuid) {
  if (frag_reuse_uuid.has_value()) return StrCat(index_uuid, "-", AsciiToLower(*frag_reuse_uuid));
  return std::string(index_uuid);
}
inline std::string FragReuseKeyText(std::string_view index_uuid) {
  return StrCat("frag_reuse/", index_uuid);
}
inline std::string RowIdIndexKeyText(uint64_t version) {
  return StrFormat("row_id_index/{}", version);
}
inline std::string RowIdSequenceKeyText(uint64_t fragment_id) {
  return StrFormat("row_id_sequence/{}", fragment_id);
}
inline std::string RowAddrMaskKeyText(uint64_t version) {
  return StrFormat("row_addr_mask/{}", version);
}

// The file type of a deletion file.
enum class DeletionFileType : int { kArrowArray = 0, kBitmap = 1 };

// "deletion/{fragment id}/{read_version}/{id}/{arrow|bin}".
struct DeletionVectorCacheKey {
  using ValueType = DeletionVector;
  uint64_t fragment_id;
  uint64_t read_version;
  uint64_t id;
  DeletionFileType file_type;
  std::string KeyText() const {
    return StrFormat("deletion/{}/{}/{}/{}", fragment_id, read_version, id,
                     file_type == DeletionFileType::kArrowArray ? "arrow" : "bin");
  }
};

}  // namespace vantri::quarn
