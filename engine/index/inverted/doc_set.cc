#include "engine/index/inverted/doc_set.h"

#include <algorithm>

namespace vantri::quarn {

uint32_t DocTokenCount(const DocSet& docs, uint64_t doc_id) {
  return doc_id < docs.num_tokens.size() ? docs.num_tokens[doc_id] : 0;
}

std::optional<uint64_t> DocRowId(const DocSet& docs, uint64_t doc_id) {
  if (doc_id >= docs.row_ids.size()) return std::nullopt;
  return docs.row_ids[doc_id];
}

uint32_t TokenCountOfRow(const DocSet& docs, uint64_t row_id) {
  auto it = std::lower_bound(docs.row_ids.begin(), docs.row_ids.end(), row_id);
  if (it == docs.row_ids.end() || *it != row_id) return 0;
  return DocTokenCount(docs, static_cast<uint64_t>(it - docs.row_ids.begin()));
}

std::optional<uint64_t> DocOfRow(const DocSet& docs, uint64_t row_id) {
  const DocSet::InverseMap& inv = docs.inv();
  if (!inv.empty()) {
    auto it = std::lower_bound(inv.begin(), inv.end(), row_id,
                               [](const auto& entry, uint64_t r) { return entry.first < r; });
    if (it == inv.end() || it->first != row_id) return std::nullopt;
    return it->second;
  }
  if (std::binary_search(docs.row_ids.begin(), docs.row_ids.end(), row_id)) return row_id;
  return std::nullopt;
}

float AverageDocLength(const DocSet& docs) {
  return static_cast<float>(docs.total_tokens) / static_cast<float>(docs.len());
}

}  // namespace vantri::quarn
