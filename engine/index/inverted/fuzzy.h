// Fuzzy matching of query terms against a partition's token dictionary: a
// Levenshtein automaton over Unicode characters (insert, delete and replace
// one character each cost 1) and the expansion of query tokens into the
// dictionary tokens it accepts.
//
// Thread safety: an automaton is immutable after `Build` and may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/inverted/partition_builder.h"
#include "engine/index/inverted/query_tree.h"
#include "engine/index/inverted/tokenizer.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr uint64_t kFuzzyAutomatonStateLimit = 10000;

// Accepts the well-formed UTF-8 texts within `distance` edits of a query.
class LevenshteinAutomaton {
 public:
  // `Index` "Levenshtein automaton exceeds size limit of {} states" when the
  // automaton would need more than `state_limit` states.
  static Result<LevenshteinAutomaton> Build(std::string_view query, uint32_t distance,
                                            uint64_t state_limit = kFuzzyAutomatonStateLimit,
                                            SourceLocation location = SourceLocation::Current());
  bool Accepts(std::string_view text) const;
  uint64_t num_states() const;

  LevenshteinAutomaton(LevenshteinAutomaton&&) noexcept;
  LevenshteinAutomaton& operator=(LevenshteinAutomaton&&) noexcept;
  ~LevenshteinAutomaton();

 private:
  struct Impl;
  explicit LevenshteinAutomaton(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The dictionary tokens that stand for `tokens`: for each query token in
// order, the dictionary tokens within `params.fuzziness` edits that start
// with its first (JSON prefix + `params.prefix_length`) bytes, ascending, the
// search of one query token stopping once the whole list holds
// `params.max_expansions` entries. `Index` errors: "failed to construct the
// fuzzy query: {}" and "tokens is not fst, which is not expected" (a set
// still in its hash form).
Result<std::vector<std::string>> ExpandFuzzyTokens(const std::vector<std::string>& tokens,
                                                   DocumentKind kind, const TokenSet& dictionary,
                                                   const FtsSearchParams& params);

}  // namespace vantri::quarn
