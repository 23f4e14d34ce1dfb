#include "engine/index/inverted/fuzzy.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace fuzzy_detail {

// Decodes the next character of `text` at `*pos`; false for a malformed
// sequence (overlong forms, surrogates and values past U+10FFFF included).
bool NextChar(std::string_view text, size_t* pos, uint32_t* out) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(*pos);
  size_t len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    *out = b0;
    *pos += 1;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (*pos + len > text.size()) return false;
  for (size_t i = 1; i < len; ++i) {
    const uint8_t b = byte(*pos + i);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  *out = cp;
  *pos += len;
  return true;
}

bool DecodeAll(std::string_view text, std::vector<uint32_t>* out) {
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp = 0;
    if (!NextChar(text, &pos, &cp)) return false;
    out->push_back(cp);
  }
  return true;
}

// The largest character boundary of `text` at or below `n`.
size_t FloorCharBoundary(std::string_view text, size_t n) {
  n = std::min(n, text.size());
  while (n > 0 && n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace fuzzy_detail

namespace fzd = fuzzy_detail;

// States are the distinct live distance vectors; characters fall into
// classes (each distinct query character, then "any other").
struct LevenshteinAutomaton::Impl {
  uint32_t distance = 0;
  std::unordered_map<uint32_t, uint32_t> char_class;
  uint32_t num_classes = 0;
  std::vector<std::vector<uint32_t>> vectors;
  std::vector<int64_t> next;  // state x class -> state, -1 dead

  int64_t Step(int64_t state, uint32_t cp) const {
    auto it = char_class.find(cp);
    const uint32_t cls = it == char_class.end() ? num_classes - 1 : it->second;
    return next[static_cast<size_t>(state) * num_classes + cls];
  }
};

LevenshteinAutomaton::LevenshteinAutomaton(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LevenshteinAutomaton::LevenshteinAutomaton(LevenshteinAutomaton&&) noexcept = default;
LevenshteinAutomaton& LevenshteinAutomaton::operator=(LevenshteinAutomaton&&) noexcept = default;
LevenshteinAutomaton::~LevenshteinAutomaton() = default;

uint64_t LevenshteinAutomaton::num_states() const { return impl_->vectors.size(); }

Result<LevenshteinAutomaton> LevenshteinAutomaton::Build(std::string_view query, uint32_t distance,
                                                         uint64_t state_limit,
                                                         SourceLocation location) {
  auto impl = std::make_unique<Impl>();
  impl->distance = distance;
  std::vector<uint32_t> q;
  // A malformed query keeps its well-formed prefix; its tokens come from
  // our own tokenizer, so this does not happen in practice.
  size_t pos = 0;
  while (pos < query.size()) {
    uint32_t cp = 0;
    if (!fzd::NextChar(query, &pos, &cp)) break;
    q.push_back(cp);
  }
  std::vector<uint32_t> class_chars;
  for (uint32_t cp : q) {
    if (impl->char_class.emplace(cp, static_cast<uint32_t>(class_chars.size())).second) {
      class_chars.push_back(cp);
    }
  }
  impl->num_classes = static_cast<uint32_t>(class_chars.size()) + 1;
  const size_t n = q.size();
  const uint32_t cap = distance + 1;
  std::map<std::vector<uint32_t>, int64_t> ids;
  std::vector<uint32_t> start(n + 1);
  for (size_t j = 0; j <= n; ++j) start[j] = static_cast<uint32_t>(std::min<size_t>(j, cap));
  const auto too_many = [&] {
    return Error::Index(
        StrFormat("Levenshtein automaton exceeds size limit of {} states", state_limit), location);
  };
  ids.emplace(start, 0);
  impl->vectors.push_back(start);
  for (size_t s = 0; s < impl->vectors.size(); ++s) {
    for (uint32_t cls = 0; cls < impl->num_classes; ++cls) {
      const std::vector<uint32_t>& v = impl->vectors[s];
      std::vector<uint32_t> w(n + 1);
      w[0] = std::min(v[0] + 1, cap);
      uint32_t least = w[0];
      for (size_t j = 1; j <= n; ++j) {
        const bool same = cls + 1 < impl->num_classes && class_chars[cls] == q[j - 1];
        uint32_t best = std::min({w[j - 1] + 1, v[j] + 1, v[j - 1] + (same ? 0u : 1u), cap});
        w[j] = best;
        least = std::min(least, best);
      }
      int64_t target = -1;
      if (least <= distance) {
        auto [it, inserted] = ids.emplace(w, static_cast<int64_t>(impl->vectors.size()));
        if (inserted) {
          if (impl->vectors.size() >= state_limit) return too_many();
          impl->vectors.push_back(std::move(w));
        }
        target = it->second;
      }
      impl->next.push_back(target);
    }
  }
  return LevenshteinAutomaton(std::move(impl));
}

bool LevenshteinAutomaton::Accepts(std::string_view text) const {
  int64_t state = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp = 0;
    if (!fzd::NextChar(text, &pos, &cp)) return false;
    state = impl_->Step(state, cp);
    if (state < 0) return false;
  }
  return impl_->vectors[static_cast<size_t>(state)].back() <= impl_->distance;
}

Result<std::vector<std::string>> ExpandFuzzyTokens(const std::vector<std::string>& tokens,
                                                   DocumentKind kind, const TokenSet& dictionary,
                                                   const FtsSearchParams& params) {
  std::vector<std::string> out;
  const uint32_t distance = params.fuzziness.value_or(0);
  for (const std::string& token : tokens) {
    Result<LevenshteinAutomaton> automaton = LevenshteinAutomaton::Build(token, distance);
    if (!automaton.ok()) {
      const Error* cause = AsQuarnError(automaton.status());
      return Error::Index(
          StrFormat("failed to construct the fuzzy query: {}",
                    cause != nullptr ? cause->text() : automaton.status().message()));
    }
    const size_t fixed = JsonTokenValueStart(kind, token) + params.prefix_length;
    const TokenMap* map = dictionary.token_map();
    if (map == nullptr) return Error::Index("tokens is not fst, which is not expected");
    // A prefix ending inside a character is rounded down to its start.
    const std::string_view prefix(token.data(), fzd::FloorCharBoundary(token, fixed));
    TokenMap::Iterator it = prefix.empty() ? map->Range() : map->Prefix(prefix);
    while (true) {
      ASSIGN_OR_RETURN(std::optional<TokenMapEntry> entry, it.Next());
      if (!entry.has_value()) break;
      if (!automaton->Accepts(entry->key)) continue;
      out.push_back(std::move(entry->key));
      if (out.size() >= params.max_expansions) break;
    }
  }
  return out;
}

}  // namespace vantri::quarn
