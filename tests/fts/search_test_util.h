// In-memory full-text partitions for search tests: documents given as
// whitespace-separated words become a partition (token dictionary, posting
// lists with positions, document table) exactly as the builder holds one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/inverted/scoring.h"
#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::testing {

// `docs[i]` gets row id `first_row + i` (or `row_ids[i]` when given).
// `map_form`: the token dictionary as loaded (a token map) instead of the
// hash form used while building.
inline InMemoryPartition MakePartition(const std::vector<std::string>& docs, uint64_t first_row = 0,
                                       bool map_form = false,
                                       const std::vector<uint64_t>& row_ids = {}) {
  InMemoryPartition p;
  for (size_t d = 0; d < docs.size(); ++d) {
    std::vector<std::string> words;
    for (std::string_view w : StrSplit(docs[d], ' ')) {
      if (!w.empty()) words.emplace_back(w);
    }
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> per_token;
    for (uint32_t pos = 0; pos < words.size(); ++pos) {
      uint32_t id = p.tokens.Add(words[pos]).value();
      if (id >= p.postings.size()) p.postings.emplace_back(true);
      bool found = false;
      for (auto& [tid, positions] : per_token) {
        if (tid == id) {
          positions.push_back(pos);
          found = true;
        }
      }
      if (!found) per_token.push_back({id, {pos}});
    }
    for (auto& [tid, positions] : per_token) {
      PositionRecorder rec = PositionRecorder::Positions();
      for (uint32_t pos : positions) rec.Push(pos);
      p.postings[tid].Add(static_cast<uint32_t>(d), std::move(rec));
    }
    p.docs.Append(row_ids.empty() ? first_row + d : row_ids[d],
                  static_cast<uint32_t>(words.size()));
  }
  if (map_form) {
    std::string bytes = p.tokens.ToTokenMapBytes().value();
    TokenSet loaded = TokenSet::FromTokenMap(TokenMap::Open(std::move(bytes)).value(),
                                             p.tokens.next_id(), p.tokens.total_length());
    p.tokens = std::move(loaded);
  }
  return p;
}

}  // namespace vantri::quarn::testing
