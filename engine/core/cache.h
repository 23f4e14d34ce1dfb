// The session caches: a size-bounded store of values of many types, reached
// through `QuarnCache` handles that add key prefixes and count hits and misses.
//
// Every entry lives under (full key text, type identity): one key text can hold
// values of several types side by side, and a typed lookup only ever finds a
// value of its own type. The full key text is the key text when the handle's
// prefix is empty, else prefix + "/" + key text; prefixes end in "/", so keys of
// prefixed handles hold two slashes at the seam ("t1/" + "txn/7" -> "t1//txn/7").
//
// Entries weigh 8 + sizeof(T) + the bytes the value owns (its
// `DeepSizeOfChildren`), capped at 2^32 - 1; the store keeps the sum of the
// weights within its capacity by evicting entries (order unspecified).
//
// `GetOrInsert` coalesces loads: concurrent callers of one (key, type) run one
// loader; a failed load is never cached: its own caller gets the loader's
// error, callers that waited on it get Internal "Failed to retrieve error from
// cache loader". A loader must not get-or-insert its own key (it would wait for
// itself).
//
// `WeakQuarnCache` refers to the store without keeping it alive; once the store
// is gone, lookups miss silently and inserts and loads log a warning and cache
// nothing.
//
// Thread safety: handles and the store may be used from any thread at once.
// Cached values are shared and must be treated as immutable.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "engine/core/deep_size.h"
#include "engine/core/error.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// ---------------------------------------------------------------------------
// Entry weights

namespace cache_internal {
template <typename T>
concept HasMemberDeepSize = requires(const T& v, DeepSizeContext& c) {
  { v.DeepSizeOfChildren(c) } -> std::convertible_to<uint64_t>;
};
template <typename T>
struct IsTrivialVector : std::false_type {};
template <typename U>
struct IsTrivialVector<std::vector<U>> : std::is_trivially_copyable<U> {};
template <typename T>
concept HasFreeDeepSize = requires(const T& v, DeepSizeContext& c) {
  { DeepSizeOfChildren(v, c) } -> std::convertible_to<uint64_t>;
};
}  // namespace cache_internal

// The bytes `value` owns outside its own record. Types say it through a member
// or ADL-found free `DeepSizeOfChildren(DeepSizeContext&)`; trivially copyable
// types own nothing; texts and vectors of trivial values count their capacity.
template <typename T>
uint64_t DeepSizeOfChildrenOf(const T& value, DeepSizeContext& context) {
  if constexpr (cache_internal::HasMemberDeepSize<T>) {
    return value.DeepSizeOfChildren(context);
  } else if constexpr (cache_internal::HasFreeDeepSize<T>) {
    return DeepSizeOfChildren(value, context);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.capacity();
  } else if constexpr (cache_internal::IsTrivialVector<T>::value) {
    return value.capacity() * sizeof(typename T::value_type);
  } else {
    static_assert(std::is_trivially_copyable_v<T>,
                  "cached types must declare DeepSizeOfChildren(DeepSizeContext&)");
    return 0;
  }
}

// The size function of T: 8 + own size + owned bytes, measured afresh.
template <typename T>
uint64_t CacheEntrySize(const T& value) {
  DeepSizeContext context;
  return 8 + sizeof(T) + DeepSizeOfChildrenOf(value, context);
}

inline constexpr uint64_t kMaxEntryWeight = 4294967295ULL;

// ---------------------------------------------------------------------------
// Entries

// The stored value of every entry: a shared, type-erased value with the size
// function of its type. Invariant: `size_accessor` belongs to `type`.
struct SizedRecord {
  std::shared_ptr<const void> record;
  std::type_index type = typeid(void);
  const char* type_name = "";
  uint64_t (*size_accessor)(const void* value) = nullptr;

  template <typename T>
  static SizedRecord Of(std::shared_ptr<const T> value) {
    SizedRecord r;
    r.record = std::move(value);
    r.type = typeid(T);
    r.type_name = typeid(T).name();
    r.size_accessor = [](const void* v) { return CacheEntrySize(*static_cast<const T*>(v)); };
    return r;
  }
  uint64_t Size() const { return size_accessor(record.get()); }
  // REQUIRES: the record holds a T (guaranteed by the store key).
  template <typename T>
  std::shared_ptr<const T> As() const {
    return std::static_pointer_cast<const T>(record);
  }
};

// How an interface value (reached only through a shared pointer to I) is
// stored: one more shared holder, whose type is the entry's type.
// I must provide `uint64_t DeepSizeOfChildren(DeepSizeContext&) const`.
template <typename I>
struct UnsizedHolder {
  std::shared_ptr<I> object;
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const {
    return sizeof(I) + object->DeepSizeOfChildren(context);
  }
};

// ---------------------------------------------------------------------------
// The store

struct StoreKey {
  std::string key;
  std::type_index type;
  bool operator==(const StoreKey& other) const = default;
};

// A sharded, weight-bounded, concurrent store with LRU eviction per shard and
// per-key single-flight loading. Capacity 0 keeps nothing.
class CacheStore {
 public:
  explicit CacheStore(uint64_t capacity);
  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  std::optional<SizedRecord> Get(const StoreKey& key);
  // Inserts or replaces, then evicts to stay within capacity.
  void Insert(StoreKey key, SizedRecord record);
  // The record under `key`; when absent, runs `init` of exactly one of the
  // concurrent callers (others wait for it) and stores what it yields. A
  // failing `init` (nullopt) stores nothing, and it and all its waiters get
  // nullopt. `*ran_init` tells whether this caller's `init` ran.
  std::optional<SizedRecord> GetOrTryInsert(const StoreKey& key,
                                            const std::function<std::optional<SizedRecord>()>& init,
                                            bool* ran_init);
  // Drops every entry for which `predicate` holds.
  void InvalidateIf(const std::function<bool(const StoreKey&)>& predicate);

  uint64_t capacity() const { return capacity_; }
  uint64_t entry_count() const;
  uint64_t weighted_size() const;

  // The weight the store gives a record: its size, capped at 2^32 - 1.
  static uint64_t WeightOf(const SizedRecord& record);

 private:
  struct Shard;
  struct Flight;
  Shard& ShardFor(const StoreKey& key, size_t* index);
  // Inserts while holding the shard's lock.
  void InsertLocked(Shard& shard, StoreKey key, SizedRecord record);
  void EvictToBound(size_t start_shard);

  const uint64_t capacity_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<uint64_t> total_weight_{0};
  std::atomic<uint64_t> entry_count_{0};
};

// ---------------------------------------------------------------------------
// Key objects

// A key object renders its key text and fixes its value type.
template <typename K>
concept CacheKey = requires(const K& k) {
  typename K::ValueType;
  { k.KeyText() } -> std::convertible_to<std::string>;
};
// The same for an interface value.
template <typename K>
concept UnsizedCacheKey = requires(const K& k) {
  typename K::Interface;
  { k.KeyText() } -> std::convertible_to<std::string>;
};

// A key object over a borrowed text.
template <typename T>
struct TextCacheKey {
  using ValueType = T;
  std::string_view text;
  std::string KeyText() const { return std::string(text); }
};

// ---------------------------------------------------------------------------
// Handles

namespace cache_internal {
struct Counters {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
};
std::string FullKey(const std::string& prefix, std::string_view key);
void TraceInsert(const std::string& full_key, const SizedRecord& record);
void WarnStoreGone(const char* message);
inline constexpr const char* kWeakInsertGone =
    "WeakQuarnCache: cache no longer available, unable to insert item";
inline constexpr const char* kWeakInsertUnsizedGone =
    "WeakQuarnCache: cache no longer available, unable to insert unsized item";
inline constexpr const char* kWeakLoadGone =
    "WeakQuarnCache: cache no longer available, computing without caching";
inline constexpr const char* kWaiterError = "Failed to retrieve error from cache loader";
inline constexpr const char* kWeakWaiterError = "Failed to receive error from cache init function";

template <typename T, typename Loader>
Result<T> RunLoader(Loader& loader, std::string_view key) {
  if constexpr (std::is_invocable_v<Loader&, std::string_view>) {
    return loader(key);
  } else {
    return loader();
  }
}

// Get-or-insert over a live store; `waiter_error` is the Internal message for
// callers whose wait ended on another caller's failed load.
template <typename T, typename Loader>
Result<std::shared_ptr<const T>> GetOrInsertIn(CacheStore& store, const std::string& prefix,
                                               Counters& counters, std::string_view key,
                                               Loader& loader, const char* waiter_error,
                                               SourceLocation location) {
  StoreKey store_key{FullKey(prefix, key), typeid(T)};
  Status loader_error;
  auto init = [&]() -> std::optional<SizedRecord> {
    counters.misses.fetch_add(1, std::memory_order_relaxed);
    Result<T> loaded = RunLoader<T>(loader, key);
    if (!loaded.ok()) {
      loader_error = std::move(loaded).status();
      return std::nullopt;
    }
    return SizedRecord::Of<T>(std::make_shared<const T>(std::move(loaded).value()));
  };
  bool ran = false;
  std::optional<SizedRecord> record = store.GetOrTryInsert(store_key, init, &ran);
  if (record.has_value()) {
    if (!ran) counters.hits.fetch_add(1, std::memory_order_relaxed);
    return record->As<T>();
  }
  if (!loader_error.ok()) return loader_error;
  return Error::Internal(waiter_error, location);
}
}  // namespace cache_internal

class WeakQuarnCache;

// A strong handle onto a store. Copies share the store and the counters.
class QuarnCache {
 public:
  // A new store bounded to `capacity` bytes of entry weight.
  static QuarnCache WithCapacity(uint64_t capacity);
  // A new store that keeps nothing: every lookup misses.
  static QuarnCache NoCache();

  // Current prefix + part + "/".
  QuarnCache WithKeyPrefix(std::string_view part) const;
  // Current prefix + index id (+ "-" + fragment-reuse uuid) + "/".
  QuarnCache WithIndexPrefix(std::string_view index_id,
                             std::optional<std::string_view> frag_reuse_uuid = std::nullopt) const;
  WeakQuarnCache Downgrade() const;

  const std::string& prefix() const { return prefix_; }
  uint64_t hits() const { return counters_->hits.load(); }
  uint64_t misses() const { return counters_->misses.load(); }
  uint64_t entry_count() const { return store_->entry_count(); }
  uint64_t weighted_size() const { return store_->weighted_size(); }

  template <typename T>
  std::shared_ptr<const T> Get(std::string_view key) const {
    std::optional<SizedRecord> r = store_->Get(StoreKey{FullKey(key), typeid(T)});
    if (!r.has_value()) {
      counters_->misses.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    counters_->hits.fetch_add(1, std::memory_order_relaxed);
    return r->As<T>();
  }

  template <typename T>
  void Insert(std::string_view key, std::shared_ptr<const T> value) const {
    std::string full = FullKey(key);
    SizedRecord record = SizedRecord::Of<T>(std::move(value));
    cache_internal::TraceInsert(full, record);
    store_->Insert(StoreKey{std::move(full), typeid(T)}, std::move(record));
  }

  // `loader` is called as loader(key) or loader() and returns Result<T>.
  template <typename T, typename Loader>
  Result<std::shared_ptr<const T>> GetOrInsert(
      std::string_view key, Loader loader,
      SourceLocation location = SourceLocation::Current()) const {
    return cache_internal::GetOrInsertIn<T>(*store_, prefix_, *counters_, key, loader,
                                            cache_internal::kWaiterError, location);
  }

  template <typename I>
  std::shared_ptr<I> GetUnsized(std::string_view key) const {
    std::shared_ptr<const UnsizedHolder<I>> holder = Get<UnsizedHolder<I>>(key);
    return holder == nullptr ? nullptr : holder->object;
  }
  template <typename I>
  void InsertUnsized(std::string_view key, std::shared_ptr<I> object) const {
    Insert<UnsizedHolder<I>>(
        key, std::make_shared<const UnsizedHolder<I>>(UnsizedHolder<I>{std::move(object)}));
  }

  template <CacheKey K>
  std::shared_ptr<const typename K::ValueType> GetWithKey(const K& key) const {
    return Get<typename K::ValueType>(key.KeyText());
  }
  template <CacheKey K>
  void InsertWithKey(const K& key, std::shared_ptr<const typename K::ValueType> value) const {
    Insert<typename K::ValueType>(key.KeyText(), std::move(value));
  }
  template <CacheKey K, typename Loader>
  Result<std::shared_ptr<const typename K::ValueType>> GetOrInsertWithKey(
      const K& key, Loader loader, SourceLocation location = SourceLocation::Current()) const {
    return GetOrInsert<typename K::ValueType>(key.KeyText(), std::move(loader), location);
  }
  template <UnsizedCacheKey K>
  std::shared_ptr<typename K::Interface> GetUnsizedWithKey(const K& key) const {
    return GetUnsized<typename K::Interface>(key.KeyText());
  }
  template <UnsizedCacheKey K>
  void InsertUnsizedWithKey(const K& key, std::shared_ptr<typename K::Interface> object) const {
    InsertUnsized<typename K::Interface>(key.KeyText(), std::move(object));
  }

 private:
  friend class WeakQuarnCache;
  QuarnCache(std::shared_ptr<CacheStore> store, std::string prefix,
             std::shared_ptr<cache_internal::Counters> counters)
      : store_(std::move(store)), prefix_(std::move(prefix)), counters_(std::move(counters)) {}
  std::string FullKey(std::string_view key) const { return cache_internal::FullKey(prefix_, key); }

  std::shared_ptr<CacheStore> store_;
  std::string prefix_;
  std::shared_ptr<cache_internal::Counters> counters_;
};

// A handle that does not keep the store alive.
class WeakQuarnCache {
 public:
  const std::string& prefix() const { return prefix_; }
  uint64_t hits() const { return counters_->hits.load(); }
  uint64_t misses() const { return counters_->misses.load(); }
  // True while some strong holder keeps the store alive.
  bool StoreAlive() const { return !store_.expired(); }

  // None (and nothing counted) when the store is gone.
  template <typename T>
  std::shared_ptr<const T> Get(std::string_view key) const {
    std::optional<QuarnCache> strong = Upgrade();
    if (!strong.has_value()) return nullptr;
    return strong->Get<T>(key);
  }
  // Stores without a trace event; logs a warning when the store is gone.
  template <typename T>
  void Insert(std::string_view key, std::shared_ptr<const T> value) const {
    std::shared_ptr<CacheStore> store = store_.lock();
    if (store == nullptr) {
      cache_internal::WarnStoreGone(cache_internal::kWeakInsertGone);
      return;
    }
    store->Insert(StoreKey{cache_internal::FullKey(prefix_, key), typeid(T)},
                  SizedRecord::Of<T>(std::move(value)));
  }
  template <typename T, typename Loader>
  Result<std::shared_ptr<const T>> GetOrInsert(
      std::string_view key, Loader loader,
      SourceLocation location = SourceLocation::Current()) const {
    std::shared_ptr<CacheStore> store = store_.lock();
    if (store == nullptr) {
      cache_internal::WarnStoreGone(cache_internal::kWeakLoadGone);
      ASSIGN_OR_RETURN(T value, cache_internal::RunLoader<T>(loader, key));
      return std::make_shared<const T>(std::move(value));
    }
    return cache_internal::GetOrInsertIn<T>(*store, prefix_, *counters_, key, loader,
                                            cache_internal::kWeakWaiterError, location);
  }
  // Counts neither hits nor misses; none when the store is gone.
  template <typename I>
  std::shared_ptr<I> GetUnsized(std::string_view key) const {
    std::shared_ptr<CacheStore> store = store_.lock();
    if (store == nullptr) return nullptr;
    std::optional<SizedRecord> r =
        store->Get(StoreKey{cache_internal::FullKey(prefix_, key), typeid(UnsizedHolder<I>)});
    if (!r.has_value()) return nullptr;
    return r->As<UnsizedHolder<I>>()->object;
  }
  template <typename I>
  void InsertUnsized(std::string_view key, std::shared_ptr<I> object) const {
    std::shared_ptr<CacheStore> store = store_.lock();
    if (store == nullptr) {
      cache_internal::WarnStoreGone(cache_internal::kWeakInsertUnsizedGone);
      return;
    }
    store->Insert(StoreKey{cache_internal::FullKey(prefix_, key), typeid(UnsizedHolder<I>)},
                  SizedRecord::Of<UnsizedHolder<I>>(std::make_shared<const UnsizedHolder<I>>(
                      UnsizedHolder<I>{std::move(object)})));
  }

  template <CacheKey K>
  std::shared_ptr<const typename K::ValueType> GetWithKey(const K& key) const {
    return Get<typename K::ValueType>(key.KeyText());
  }
  template <CacheKey K>
  void InsertWithKey(const K& key, std::shared_ptr<const typename K::ValueType> value) const {
    Insert<typename K::ValueType>(key.KeyText(), std::move(value));
  }
  template <CacheKey K, typename Loader>
  Result<std::shared_ptr<const typename K::ValueType>> GetOrInsertWithKey(
      const K& key, Loader loader, SourceLocation location = SourceLocation::Current()) const {
    return GetOrInsert<typename K::ValueType>(key.KeyText(), std::move(loader), location);
  }
  template <UnsizedCacheKey K>
  std::shared_ptr<typename K::Interface> GetUnsizedWithKey(const K& key) const {
    return GetUnsized<typename K::Interface>(key.KeyText());
  }

 private:
  friend class QuarnCache;
  WeakQuarnCache(std::weak_ptr<CacheStore> store, std::string prefix,
                 std::shared_ptr<cache_internal::Counters> counters)
      : store_(std::move(store)), prefix_(std::move(prefix)), counters_(std::move(counters)) {}
  std::optional<QuarnCache> Upgrade() const {
    std::shared_ptr<CacheStore> store = store_.lock();
    if (store == nullptr) return std::nullopt;
    return QuarnCache(std::move(store), prefix_, counters_);
  }

  std::weak_ptr<CacheStore> store_;
  std::string prefix_;
  std::shared_ptr<cache_internal::Counters> counters_;
};

}  // namespace vantri::quarn
