// The in-memory object store: a map from path text to bytes under one mutex.

#include <chrono>
#include <map>
#include <mutex>

#include "engine/io/client.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace memory_client_detail {

struct Entry {
  ByteBuffer bytes;
  int64_t last_modified_ns = 0;
  uint64_t e_tag = 0;
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status NotFoundAt(const ObjectPath& path) {
  return StoreError(StoreErrorCode::kNotFound,
                    StrFormat("Object at location {} not found", path.str()));
}

class InMemoryClient;

class InMemoryUpload final : public MultipartUpload {
 public:
  InMemoryUpload(std::shared_ptr<InMemoryClient> client, ObjectPath path)
      : client_(std::move(client)), path_(std::move(path)) {}
  std::string DebugString() const override { return StrCat("InMemoryUpload(", path_.str(), ")"); }
  Status PutPart(size_t part_index, ByteBuffer data) override {
    std::lock_guard<std::mutex> lock(mu_);
    parts_[part_index] = std::move(data);
    return Status::OK();
  }
  Result<PutResult> Complete() override;
  Status Abort() override {
    std::lock_guard<std::mutex> lock(mu_);
    parts_.clear();
    return Status::OK();
  }

 private:
  std::shared_ptr<InMemoryClient> client_;
  ObjectPath path_;
  std::mutex mu_;
  std::map<size_t, ByteBuffer> parts_;
};

class InMemoryClient final : public ObjectClient,
                             public std::enable_shared_from_this<InMemoryClient> {
 public:
  std::string DisplayName() const override { return "InMemory"; }

  Result<PutResult> PutOpts(const ObjectPath& location, ByteBuffer payload,
                            const PutOptions& options) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(location.str());
    switch (options.mode) {
      case PutMode::kOverwrite:
        break;
      case PutMode::kCreate:
        if (it != objects_.end()) return AlreadyExistsAt(location);
        break;
      case PutMode::kUpdate:
        if (it == objects_.end()) return NotFoundAt(location);
        if (!options.e_tag.has_value() || *options.e_tag != std::to_string(it->second.e_tag)) {
          return StoreError(StoreErrorCode::kPrecondition,
                            StrFormat("Object at location {} does not have the entity tag {}",
                                      location.str(), options.e_tag.value_or("(none)")));
        }
        break;
    }
    return PutLocked(location, std::move(payload));
  }

  PutResult PutLocked(const ObjectPath& location, ByteBuffer payload) {
    Entry& entry = objects_[location.str()];
    entry.bytes = std::move(payload);
    entry.last_modified_ns = NowNs();
    entry.e_tag = ++next_e_tag_;
    return PutResult{std::to_string(entry.e_tag), std::nullopt};
  }

  Result<std::unique_ptr<MultipartUpload>> PutMultipart(const ObjectPath& location) override {
    return std::unique_ptr<MultipartUpload>(
        std::make_unique<InMemoryUpload>(shared_from_this(), location));
  }

  Result<GetResult> Get(const ObjectPath& location) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(location.str());
    if (it == objects_.end()) return NotFoundAt(location);
    GetResult out;
    out.meta = MetaOf(it->first, it->second);
    out.range_start = 0;
    out.range_end = it->second.bytes.size();
    out.bytes = it->second.bytes;
    return out;
  }

  Result<ByteBuffer> GetRange(const ObjectPath& location, uint64_t start, uint64_t end) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(location.str());
    if (it == objects_.end()) return NotFoundAt(location);
    const ByteBuffer& bytes = it->second.bytes;
    if (start > end || end > bytes.size()) {
      return GenericStoreError(
          "InMemory", StoreError(StoreErrorCode::kGeneric,
                                 StrFormat("Range {}..{} is out of bounds for object of {} bytes",
                                           start, end, bytes.size())));
    }
    return bytes.Slice(start, end - start);
  }

  Result<ObjectMeta> Head(const ObjectPath& location) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(location.str());
    if (it == objects_.end()) return NotFoundAt(location);
    return MetaOf(it->first, it->second);
  }

  Status Delete(const ObjectPath& location) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Deleting a missing object succeeds, as on cloud stores.
    objects_.erase(location.str());
    return Status::OK();
  }

  std::unique_ptr<Stream<ObjectMeta>> List(const std::optional<ObjectPath>& prefix) override {
    std::vector<Result<ObjectMeta>> items;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, entry] : objects_) {
      ObjectMeta meta = MetaOf(key, entry);
      if (prefix.has_value() && !meta.location.HasPrefix(*prefix)) continue;
      items.push_back(std::move(meta));
    }
    return std::make_unique<VectorStream<ObjectMeta>>(std::move(items));
  }

  Result<ListResult> ListWithDelimiter(const std::optional<ObjectPath>& prefix) override {
    ListResult out;
    std::lock_guard<std::mutex> lock(mu_);
    size_t depth = prefix.has_value() ? prefix->Segments().size() : 0;
    for (const auto& [key, entry] : objects_) {
      ObjectMeta meta = MetaOf(key, entry);
      if (prefix.has_value() && !meta.location.HasPrefix(*prefix)) continue;
      std::vector<std::string_view> segments = meta.location.Segments();
      if (segments.size() <= depth) continue;
      if (segments.size() == depth + 1) {
        out.objects.push_back(std::move(meta));
        continue;
      }
      ObjectPath dir = prefix.value_or(ObjectPath()).Child(segments[depth]);
      if (out.common_prefixes.empty() || out.common_prefixes.back() != dir) {
        out.common_prefixes.push_back(std::move(dir));
      }
    }
    return out;
  }

  Status Copy(const ObjectPath& from, const ObjectPath& to) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(from.str());
    if (it == objects_.end()) return NotFoundAt(from);
    PutLocked(to, it->second.bytes);
    return Status::OK();
  }

  Status Rename(const ObjectPath& from, const ObjectPath& to) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(from.str());
    if (it == objects_.end()) return NotFoundAt(from);
    ByteBuffer bytes = it->second.bytes;
    objects_.erase(it);
    PutLocked(to, std::move(bytes));
    return Status::OK();
  }

  Status CopyIfNotExists(const ObjectPath& from, const ObjectPath& to) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (objects_.count(to.str()) != 0) return AlreadyExistsAt(to);
    auto it = objects_.find(from.str());
    if (it == objects_.end()) return NotFoundAt(from);
    PutLocked(to, it->second.bytes);
    return Status::OK();
  }

  Status RenameIfNotExists(const ObjectPath& from, const ObjectPath& to) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (objects_.count(to.str()) != 0) return AlreadyExistsAt(to);
    auto it = objects_.find(from.str());
    if (it == objects_.end()) return NotFoundAt(from);
    ByteBuffer bytes = it->second.bytes;
    objects_.erase(it);
    PutLocked(to, std::move(bytes));
    return Status::OK();
  }

 private:
  static ObjectMeta MetaOf(const std::string& key, const Entry& entry) {
    ObjectMeta meta;
    meta.location = ObjectPath::FromLoose(key);
    meta.last_modified_ns = entry.last_modified_ns;
    meta.size = entry.bytes.size();
    meta.e_tag = std::to_string(entry.e_tag);
    return meta;
  }
  static Status AlreadyExistsAt(const ObjectPath& path) {
    return StoreError(StoreErrorCode::kAlreadyExists,
                      StrFormat("Object at location {} already exists", path.str()));
  }

  std::mutex mu_;
  // Ordered, so that listings come back in lexical order of their paths.
  std::map<std::string, Entry> objects_;
  uint64_t next_e_tag_ = 0;
};

Result<PutResult> InMemoryUpload::Complete() {
  std::vector<ByteBuffer> parts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t expected = 0;
    for (auto& [index, bytes] : parts_) {
      if (index != expected++) {
        return StoreError(
            StoreErrorCode::kGeneric,
            StrFormat("Multipart upload of {} is missing part {}", path_.str(), expected - 1));
      }
      parts.push_back(bytes);
    }
  }
  return client_->Put(path_, Concatenate(parts.data(), parts.size()));
}

}  // namespace memory_client_detail

std::shared_ptr<ObjectClient> MakeInMemoryClient() {
  return std::make_shared<memory_client_detail::InMemoryClient>();
}

}  // namespace vantri::quarn
