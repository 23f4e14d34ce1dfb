#include "engine/index/inverted/wand.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/core/error.h"
#include "engine/index/inverted/doc_set.h"
#include "lib/base/env.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace wand_detail {

constexpr float kK1Plus1 = 2.2f;
constexpr float kLengthWeight = 0.75f;
constexpr float kLengthConstant = 0.25f;
constexpr float kK1 = 1.2f;
constexpr uint64_t kDefaultFlatPercent = 10;
constexpr size_t kBlockLen = 128;
constexpr size_t kHeapReserveCap = 1280;

int32_t TotalOrder(float f) {
  int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

struct Candidate {
  MatchedDocument hit;
  float score;
};
// Min-heap on score: the lowest on top.
bool CandidateAbove(const Candidate& a, const Candidate& b) { return a.score > b.score; }

class WandSearcher {
 public:
  WandSearcher(std::vector<PostingIterator> iterators, const FtsSearchParams& params,
               MatchOperator op, const PartitionStats& stats)
      : params_(params), op_(op), stats_(stats) {
    for (PostingIterator& it : iterators) {
      if (!it.done()) iters_.push_back(std::make_unique<PostingIterator>(std::move(it)));
    }
    starting_count_ = iterators.size();
    SortAll();
    limit_ = params.limit.value_or(std::numeric_limits<uint64_t>::max());
    heap_.reserve(static_cast<size_t>(std::min<uint64_t>(limit_, kHeapReserveCap)));
  }

  Status RunWand(const RowAddrMask& mask) {
    std::optional<uint64_t> last_doc;
    while (true) {
      if (iters_.empty()) return Status::OK();
      if (op_ == MatchOperator::kAnd && iters_.size() < starting_count_) return Status::OK();
      size_t p = 0;
      size_t m = 0;
      uint64_t d = 0;
      if (op_ == MatchOperator::kOr) {
        float sum = 0;
        bool found = false;
        for (size_t i = 0; i < iters_.size(); ++i) {
          sum += iters_[i]->upper_bound();
          if (sum >= threshold_) {
            p = i;
            found = true;
            break;
          }
        }
        if (!found) return Status::OK();
        d = iters_[p]->doc();
        m = p;
        while (m + 1 < iters_.size() && iters_[m + 1]->doc() == d) ++m;
      } else {
        p = m = iters_.size() - 1;
        d = iters_[m]->doc();
      }
      if (!ExceedsThreshold(m, d)) {
        auto [j, t] = SkipTarget(m);
        if (!t.has_value()) return Status::OK();
        // Every document up to `d` is bounded by the failed test, so moving
        // past it always makes progress.
        iters_[j]->Seek(std::max(*t, d + 1));
        RemoveIfDone(j);
        continue;
      }
      if (!Align(p, d)) continue;
      if (last_doc.has_value() && d <= *last_doc) {
        AdvanceThrough(m, d + 1);
        continue;
      }
      last_doc = d;
      ++comparisons_;
      std::optional<uint64_t> row = RowOf(d);
      if (!row.has_value() || !mask.Selected(*row)) {
        AdvanceThrough(m, d + 1);
        continue;
      }
      ASSIGN_OR_RETURN(bool phrase_ok, PhraseOk());
      if (!phrase_ok) {
        AdvanceThrough(m, d + 1);
        continue;
      }
      Offer(*row, DocLength(d), m);
      AdvanceThrough(m, d + 1);
    }
  }

  // Visits exactly the documents of a small allow list, in document order.
  Status RunAllowList(std::vector<std::pair<uint64_t, uint64_t>> candidates) {
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [t, row] : candidates) {
      ++comparisons_;
      for (auto& it : iters_) it->Seek(t);
      for (size_t i = iters_.size(); i-- > 0;) {
        if (iters_[i]->done()) {
          iters_[i] = std::move(iters_.back());
          iters_.pop_back();
        }
      }
      if (iters_.empty()) return Status::OK();
      if (op_ == MatchOperator::kAnd && iters_.size() < starting_count_) return Status::OK();
      SortAll();
      size_t run = 0;
      while (run < iters_.size() && iters_[run]->doc() == t) ++run;
      if (run == 0) continue;
      // And: the document must hold every token of the query.
      if (op_ == MatchOperator::kAnd && run < iters_.size()) continue;
      float bound = 0;
      for (size_t i = 0; i < run; ++i) bound += iters_[i]->BlockBoundAt(t);
      if (!(bound > threshold_)) continue;
      ASSIGN_OR_RETURN(bool phrase_ok, PhraseOk());
      if (!phrase_ok) continue;
      Offer(row, DocLength(t), run - 1);
    }
    return Status::OK();
  }

  uint64_t comparisons() const { return comparisons_; }

  std::vector<MatchedDocument> TakeHits() && {
    std::vector<MatchedDocument> out;
    out.reserve(heap_.size());
    for (Candidate& c : heap_) out.push_back(std::move(c.hit));
    return out;
  }

 private:
  void SortAll() {
    std::sort(iters_.begin(), iters_.end(),
              [](const auto& a, const auto& b) { return PostingIterator::Less(*a, *b); });
  }

  // Moves the iterator at `i` towards the end past smaller successors.
  void SiftForward(size_t i) {
    while (i + 1 < iters_.size() && PostingIterator::Less(*iters_[i + 1], *iters_[i])) {
      std::swap(iters_[i], iters_[i + 1]);
      ++i;
    }
  }

  // Removes the iterator at `i` when done (the last takes its place), then
  // restores the order from `i`.
  void RemoveIfDone(size_t i) {
    if (iters_[i]->done()) {
      iters_[i] = std::move(iters_.back());
      iters_.pop_back();
    }
    if (i < iters_.size()) SiftForward(i);
  }

  bool ExceedsThreshold(size_t m, uint64_t d) {
    float sum = 0;
    for (size_t i = 0; i <= m; ++i) sum += iters_[i]->BlockBoundAt(d);
    return sum > threshold_;
  }

  std::pair<size_t, std::optional<uint64_t>> SkipTarget(size_t m) const {
    size_t j = 0;
    float best = -std::numeric_limits<float>::infinity();
    std::optional<uint64_t> t;
    auto take = [&t](std::optional<uint64_t> v) {
      if (v.has_value() && (!t.has_value() || *v < *t)) t = v;
    };
    for (size_t i = 0; i <= m; ++i) {
      if (iters_[i]->upper_bound() >= best) {
        best = iters_[i]->upper_bound();
        j = i;
      }
      take(iters_[i]->NextBoundaryDoc());
    }
    for (size_t i = m + 1; i < iters_.size(); ++i) take(iters_[i]->doc());
    return {j, t};
  }

  // Seeks iterators p down to 0 onto `d`; false when one landed past it or
  // ran out (the order is then restored and the walk starts over).
  bool Align(size_t p, uint64_t d) {
    for (size_t i = p + 1; i-- > 0;) {
      iters_[i]->Seek(d);
      if (iters_[i]->done()) {
        RemoveIfDone(i);
        return false;
      }
      const bool on_d = iters_[i]->doc() == d;
      SiftForward(i);
      if (!on_d) return false;
    }
    return true;
  }

  void AdvanceThrough(size_t k, uint64_t target) {
    for (size_t i = 0; i <= k && i < iters_.size(); ++i) iters_[i]->Seek(target);
    for (size_t i = iters_.size(); i-- > 0;) {
      if (iters_[i]->done()) {
        iters_[i] = std::move(iters_.back());
        iters_.pop_back();
      }
    }
    SortAll();
  }

  bool plain() const { return !iters_.empty() && iters_[0]->plain(); }

  std::optional<uint64_t> RowOf(uint64_t d) const {
    if (plain()) return d;
    return DocRowId(*stats_.docs, d);
  }

  uint32_t DocLength(uint64_t d) const {
    return plain() ? TokenCountOfRow(*stats_.docs, d) : DocTokenCount(*stats_.docs, d);
  }

  Result<bool> PhraseOk() const {
    if (!params_.phrase_slop.has_value()) return true;
    std::vector<const PostingIterator*> all;
    all.reserve(iters_.size());
    for (const auto& it : iters_) all.push_back(it.get());
    return IsPhraseMatch(all, *params_.phrase_slop);
  }

  void Offer(uint64_t row, uint32_t length, size_t m) {
    const float factor = Bm25LengthFactor(static_cast<float>(length), stats_.avgdl);
    float score = 0;
    MatchedDocument hit;
    hit.row_id = row;
    hit.length = length;
    for (size_t i = 0; i <= m && i < iters_.size(); ++i) {
      const PostingIterator& it = *iters_[i];
      if (it.done()) continue;
      score += Bm25TermScore(static_cast<float>(it.frequency()), factor, it.idf());
      hit.terms.push_back(MatchedTerm{it.position(), it.frequency()});
    }
    if (limit_ == 0) return;
    if (heap_.size() < limit_) {
      heap_.push_back(Candidate{std::move(hit), score});
      std::push_heap(heap_.begin(), heap_.end(), CandidateAbove);
      if (heap_.size() == limit_) threshold_ = heap_.front().score * params_.wand_factor;
      return;
    }
    if (!(score > heap_.front().score)) return;
    std::pop_heap(heap_.begin(), heap_.end(), CandidateAbove);
    heap_.back() = Candidate{std::move(hit), score};
    std::push_heap(heap_.begin(), heap_.end(), CandidateAbove);
    threshold_ = heap_.front().score * params_.wand_factor;
  }

  std::vector<std::unique_ptr<PostingIterator>> iters_;
  size_t starting_count_ = 0;
  const FtsSearchParams& params_;
  MatchOperator op_;
  const PartitionStats& stats_;
  uint64_t limit_ = 0;
  float threshold_ = 0;
  uint64_t comparisons_ = 0;
  std::vector<Candidate> heap_;
};

// Whether some choice of one relative position per list (in list order)
// keeps every neighbouring pair within [prev, prev + slop].
bool ChainExists(const std::vector<std::vector<int64_t>>& relative, int64_t slop) {
  std::vector<int64_t> reachable = relative[0];
  for (size_t k = 1; k < relative.size() && !reachable.empty(); ++k) {
    std::vector<int64_t> next;
    for (int64_t x : relative[k]) {
      // Some reachable y with x - slop <= y <= x.
      auto it = std::upper_bound(reachable.begin(), reachable.end(), x);
      if (it != reachable.begin() && *std::prev(it) >= x - slop) next.push_back(x);
    }
    reachable = std::move(next);
  }
  return !reachable.empty();
}

}  // namespace wand_detail

namespace wd = wand_detail;

float Bm25LengthFactor(float doc_length, float avgdl) {
  return (doc_length * wd::kLengthWeight / avgdl + wd::kLengthConstant) * wd::kK1;
}

float Bm25TermScore(float frequency, float length_factor, float idf) {
  return (frequency * wd::kK1Plus1) / (length_factor + frequency) * idf;
}

PartitionStats MakePartitionStats(const DocSet& docs) {
  return PartitionStats{&docs, docs.len(), AverageDocLength(docs)};
}

PostingIterator::PostingIterator(std::string token, uint32_t token_id, uint32_t position,
                                 std::shared_ptr<const DecodedPostingList> list,
                                 const PartitionStats& stats)
    : token_(std::move(token)), token_id_(token_id), position_(position), list_(std::move(list)) {
  idf_ = Bm25Idf(stats.num_docs, list_->docs.size());
  if (list_->plain) {
    upper_bound_ = list_->max_score.has_value() ? *list_->max_score : wd::kK1Plus1 * idf_;
    return;
  }
  const size_t n = std::min(list_->docs.size(), list_->frequencies.size());
  float list_max = 0;
  for (size_t start = 0; start < n; start += wd::kBlockLen) {
    float block_max = 0;
    for (size_t i = start; i < std::min(n, start + wd::kBlockLen); ++i) {
      const float factor = Bm25LengthFactor(
          static_cast<float>(DocTokenCount(*stats.docs, list_->docs[i])), stats.avgdl);
      block_max = std::max(block_max,
                           Bm25TermScore(static_cast<float>(list_->frequencies[i]), factor, idf_));
    }
    block_max = std::nextafter(block_max, std::numeric_limits<float>::infinity());
    block_bounds_.push_back(block_max);
    list_max = std::max(list_max, block_max);
  }
  upper_bound_ = list_max;
}

const std::vector<uint32_t>* PostingIterator::positions() const {
  if (index_ >= list_->positions.size()) return nullptr;
  return &list_->positions[index_];
}

void PostingIterator::Seek(uint64_t target) {
  const auto& docs = list_->docs;
  if (index_ >= docs.size() || docs[index_] >= target) return;
  index_ = static_cast<size_t>(
      std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(index_), docs.end(), target) -
      docs.begin());
  if (!list_->plain) block_index_ = std::max(block_index_, index_ / wd::kBlockLen);
}

float PostingIterator::BlockBoundAt(uint64_t doc) {
  if (list_->plain || block_bounds_.empty()) return upper_bound_;
  const auto& docs = list_->docs;
  block_index_ = std::min(block_index_, block_bounds_.size() - 1);
  while (block_index_ + 1 < block_bounds_.size() &&
         docs[(block_index_ + 1) * wd::kBlockLen] <= doc) {
    ++block_index_;
  }
  return block_bounds_[block_index_];
}

std::optional<uint64_t> PostingIterator::NextBoundaryDoc() const {
  const auto& docs = list_->docs;
  if (list_->plain) {
    if (index_ + 1 < docs.size()) return docs[index_ + 1];
    return std::nullopt;
  }
  const size_t next = (block_index_ + 1) * wd::kBlockLen;
  if (next < docs.size()) return docs[next];
  return std::nullopt;
}

bool PostingIterator::Less(const PostingIterator& a, const PostingIterator& b) {
  const bool ad = a.done();
  const bool bd = b.done();
  if (ad != bd) return bd;
  if (!ad && a.doc() != b.doc()) return a.doc() < b.doc();
  const int32_t ka = wd::TotalOrder(a.upper_bound_);
  const int32_t kb = wd::TotalOrder(b.upper_bound_);
  if (ka != kb) return ka < kb;
  if (a.token_id_ != b.token_id_) return a.token_id_ < b.token_id_;
  return a.position_ < b.position_;
}

Result<bool> IsPhraseMatch(const std::vector<const PostingIterator*>& iterators, uint32_t slop) {
  std::vector<const PostingIterator*> ordered = iterators;
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return a->position() < b->position(); });
  std::vector<std::vector<int64_t>> relative;
  relative.reserve(ordered.size());
  for (const PostingIterator* it : ordered) {
    const std::vector<uint32_t>* positions = it->done() ? nullptr : it->positions();
    if (positions == nullptr) return Error::Index("positions must exist");
    std::vector<int64_t> r;
    r.reserve(positions->size());
    for (uint32_t pos : *positions) {
      // Only places at or after the word's own query position can start it.
      if (pos >= it->position()) r.push_back(int64_t{pos} - int64_t{it->position()});
    }
    std::sort(r.begin(), r.end());
    relative.push_back(std::move(r));
  }
  if (relative.empty()) return true;
  return wd::ChainExists(relative, slop);
}

uint64_t FlatSearchPercentThreshold() {
  static const uint64_t value = [] {
    const EnvLookup env = LookupEnv("QUARN_FLAT_SEARCH_PERCENT_THRESHOLD");
    if (!env.has_value()) return wd::kDefaultFlatPercent;
    const char* text = env.value.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || *text < '0' || *text > '9') return wd::kDefaultFlatPercent;
    return static_cast<uint64_t>(parsed);
  }();
  return value;
}

Result<std::vector<MatchedDocument>> WandSearch(std::vector<PostingIterator> iterators,
                                                const FtsSearchParams& params, MatchOperator op,
                                                const RowAddrMask& mask,
                                                const PartitionStats& stats,
                                                IndexMetricsRecorder& metrics) {
  if (iterators.empty()) return std::vector<MatchedDocument>();
  if (params.limit.has_value() && *params.limit == 0) return std::vector<MatchedDocument>();
  const bool plain = iterators[0].plain();
  wd::WandSearcher searcher(std::move(iterators), params, op, stats);
  std::optional<uint64_t> allow_len;
  if (mask.kind() == RowAddrMask::Kind::kAllowList) allow_len = mask.map().Len();
  if (allow_len.has_value() && FlatSearchPercentThreshold() * stats.num_docs >= 100 * *allow_len) {
    std::optional<RowAddrTreeMapIter> rows = mask.map().RowAddrs();
    if (rows.has_value()) {
      std::vector<std::pair<uint64_t, uint64_t>> candidates;
      // A partition built in memory has no inverse map yet.
      std::vector<std::pair<uint64_t, uint32_t>> built_inv;
      const std::vector<std::pair<uint64_t, uint32_t>>* inv = &stats.docs->inv();
      if (!plain && inv->empty()) {
        for (size_t d = 0; d < stats.docs->row_ids.size(); ++d) {
          built_inv.emplace_back(stats.docs->row_ids[d], static_cast<uint32_t>(d));
        }
        std::sort(built_inv.begin(), built_inv.end());
        inv = &built_inv;
      }
      while (std::optional<uint64_t> row = rows->Next()) {
        if (plain) {
          if (DocOfRow(*stats.docs, *row).has_value()) candidates.emplace_back(*row, *row);
          continue;
        }
        auto it = std::lower_bound(inv->begin(), inv->end(), *row,
                                   [](const auto& e, uint64_t r) { return e.first < r; });
        if (it != inv->end() && it->first == *row) candidates.emplace_back(it->second, *row);
      }
      TRY(searcher.RunAllowList(std::move(candidates)));
      metrics.AddComparisons(searcher.comparisons());
      return std::move(searcher).TakeHits();
    }
  }
  TRY(searcher.RunWand(mask));
  metrics.AddComparisons(searcher.comparisons());
  return std::move(searcher).TakeHits();
}

}  // namespace vantri::quarn
