#include "engine/core/cache.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>

#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace cache_detail {

constexpr size_t kShardCount = 16;

struct StoreKeyHash {
  size_t operator()(const StoreKey& k) const noexcept {
    return std::hash<std::string>()(k.key) ^ (k.type.hash_code() * 0x9E3779B97F4A7C15ULL);
  }
};

struct Node {
  StoreKey key;
  SizedRecord record;
  uint64_t weight;
};

}  // namespace cache_detail

using cache_detail::Node;
using cache_detail::StoreKeyHash;

// One load in progress, waited on by the callers of the same key.
struct CacheStore::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<SizedRecord> result;

  void Complete(std::optional<SizedRecord> r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
  std::optional<SizedRecord> Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
    return result;
  }
};

struct CacheStore::Shard {
  std::mutex mu;
  // Most recently used at the front.
  std::list<Node> lru;
  std::unordered_map<StoreKey, std::list<Node>::iterator, StoreKeyHash> index;
  std::unordered_map<StoreKey, std::shared_ptr<Flight>, StoreKeyHash> flights;
};

CacheStore::CacheStore(uint64_t capacity) : capacity_(capacity) {
  shards_.reserve(cache_detail::kShardCount);
  for (size_t i = 0; i < cache_detail::kShardCount; ++i) {
    shards_.push_back(std::make_unique<Shard>());
  }
}

CacheStore::~CacheStore() = default;

uint64_t CacheStore::WeightOf(const SizedRecord& record) {
  return std::min(record.Size(), kMaxEntryWeight);
}

CacheStore::Shard& CacheStore::ShardFor(const StoreKey& key, size_t* index) {
  *index = StoreKeyHash()(key) % shards_.size();
  return *shards_[*index];
}

std::optional<SizedRecord> CacheStore::Get(const StoreKey& key) {
  size_t index;
  Shard& shard = ShardFor(key, &index);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.index.find(key);
  if (it == shard.index.end()) return std::nullopt;
  shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
  return it->second->record;
}

void CacheStore::InsertLocked(Shard& shard, StoreKey key, SizedRecord record) {
  // A store of capacity 0 retains nothing.
  if (capacity_ == 0) return;
  const uint64_t weight = WeightOf(record);
  auto it = shard.index.find(key);
  if (it != shard.index.end()) {
    total_weight_.fetch_sub(it->second->weight);
    it->second->record = std::move(record);
    it->second->weight = weight;
    shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
  } else {
    shard.lru.push_front(Node{key, std::move(record), weight});
    shard.index.emplace(std::move(key), shard.lru.begin());
    entry_count_.fetch_add(1);
  }
  total_weight_.fetch_add(weight);
}

void CacheStore::Insert(StoreKey key, SizedRecord record) {
  size_t index;
  Shard& shard = ShardFor(key, &index);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    InsertLocked(shard, std::move(key), std::move(record));
  }
  EvictToBound(index);
}

void CacheStore::EvictToBound(size_t start_shard) {
  while (total_weight_.load() > capacity_) {
    bool evicted = false;
    for (size_t i = 0; i < shards_.size() && !evicted; ++i) {
      Shard& shard = *shards_[(start_shard + i) % shards_.size()];
      // Records are released outside the lock: their values may be large.
      std::optional<Node> victim;
      {
        std::lock_guard<std::mutex> lock(shard.mu);
        if (shard.lru.empty()) continue;
        victim.emplace(std::move(shard.lru.back()));
        shard.index.erase(victim->key);
        shard.lru.pop_back();
        total_weight_.fetch_sub(victim->weight);
        entry_count_.fetch_sub(1);
      }
      evicted = true;
    }
    if (!evicted) return;
  }
}

std::optional<SizedRecord> CacheStore::GetOrTryInsert(
    const StoreKey& key, const std::function<std::optional<SizedRecord>()>& init, bool* ran_init) {
  *ran_init = false;
  size_t index;
  Shard& shard = ShardFor(key, &index);
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock<std::mutex> lock(shard.mu);
    auto it = shard.index.find(key);
    if (it != shard.index.end()) {
      shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
      return it->second->record;
    }
    auto f = shard.flights.find(key);
    if (f != shard.flights.end()) {
      flight = f->second;
      lock.unlock();
      return flight->Wait();
    }
    flight = std::make_shared<Flight>();
    shard.flights.emplace(key, flight);
  }

  // Whatever happens to `init`, the flight ends, so no waiter hangs.
  struct Finish {
    CacheStore* store;
    Shard* shard;
    const StoreKey* key;
    Flight* flight;
    std::optional<SizedRecord> result;
    bool finished = false;
    void Run() {
      finished = true;
      {
        std::lock_guard<std::mutex> lock(shard->mu);
        // The entry becomes visible in the same step as the flight ends, so a
        // new caller sees one or the other.
        if (result.has_value()) store->InsertLocked(*shard, *key, *result);
        shard->flights.erase(*key);
      }
      flight->Complete(result);
    }
    ~Finish() {
      if (!finished) Run();
    }
  } finish{this, &shard, &key, flight.get(), std::nullopt};

  *ran_init = true;
  finish.result = init();
  finish.Run();
  EvictToBound(index);
  return std::move(finish.result);
}

void CacheStore::InvalidateIf(const std::function<bool(const StoreKey&)>& predicate) {
  for (auto& shard_ptr : shards_) {
    Shard& shard = *shard_ptr;
    std::list<Node> dropped;
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      for (auto it = shard.lru.begin(); it != shard.lru.end();) {
        auto next = std::next(it);
        if (predicate(it->key)) {
          shard.index.erase(it->key);
          total_weight_.fetch_sub(it->weight);
          entry_count_.fetch_sub(1);
          dropped.splice(dropped.end(), shard.lru, it);
        }
        it = next;
      }
    }
  }
}

uint64_t CacheStore::entry_count() const { return entry_count_.load(); }
uint64_t CacheStore::weighted_size() const { return total_weight_.load(); }

namespace cache_internal {

std::string FullKey(const std::string& prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  return StrCat(prefix, "/", key);
}

void TraceInsert(const std::string& full_key, const SizedRecord& record) {
  LOG_EVENT(LogLevel::kTrace, "quarn_cache::insert", "", {"key", full_key},
            {"type_id", record.type_name}, {"size", record.Size()});
}

void WarnStoreGone(const char* message) {
  LOG_EVENT(LogLevel::kWarn, "quarn_core::cache", message);
}

}  // namespace cache_internal

QuarnCache QuarnCache::WithCapacity(uint64_t capacity) {
  return QuarnCache(std::make_shared<CacheStore>(capacity), "",
                    std::make_shared<cache_internal::Counters>());
}

QuarnCache QuarnCache::NoCache() { return WithCapacity(0); }

QuarnCache QuarnCache::WithKeyPrefix(std::string_view part) const {
  return QuarnCache(store_, StrCat(prefix_, part, "/"), counters_);
}

QuarnCache QuarnCache::WithIndexPrefix(std::string_view index_id,
                                       std::optional<std::string_view> frag_reuse_uuid) const {
  if (!frag_reuse_uuid.has_value()) return WithKeyPrefix(index_id);
  return WithKeyPrefix(StrCat(index_id, "-", AsciiToLower(*frag_reuse_uuid)));
}

WeakQuarnCache QuarnCache::Downgrade() const { return WeakQuarnCache(store_, prefix_, counters_); }

}  // namespace vantri::quarn
