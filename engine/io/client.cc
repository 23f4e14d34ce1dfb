#include "engine/io/client.h"

#include "lib/base/strings.h"

namespace vantri::quarn {

namespace client_detail {

const char* StoreCodeName(int code) {
  switch (static_cast<StoreErrorCode>(code)) {
    case StoreErrorCode::kGeneric:
      return "Generic";
    case StoreErrorCode::kNotFound:
      return "NotFound";
    case StoreErrorCode::kAlreadyExists:
      return "AlreadyExists";
    case StoreErrorCode::kInvalidPath:
      return "InvalidPath";
    case StoreErrorCode::kNotSupported:
      return "NotSupported";
    case StoreErrorCode::kNotImplemented:
      return "NotImplemented";
    case StoreErrorCode::kPrecondition:
      return "Precondition";
    case StoreErrorCode::kJoinError:
      return "JoinError";
  }
  return "Unknown";
}

// The generic kind, whose text names the store and its cause.
class GenericError final : public ErrorBase {
 public:
  GenericError(std::string store, Status source, SourceLocation location)
      : ErrorBase(ErrorDomainOf(StoreErrorCode::kGeneric),
                  static_cast<int>(StoreErrorCode::kGeneric),
                  StrFormat("Generic {} error: {}", store,
                            source.ok() ? std::string() : source.error().Display()),
                  location, source.shared_error()),
        store_(std::move(store)) {}
  const std::string& store() const { return store_; }

 private:
  std::string store_;
};

// Pulls the filtered items of a listing.
class OffsetFilterStream final : public Stream<ObjectMeta> {
 public:
  OffsetFilterStream(std::unique_ptr<Stream<ObjectMeta>> inner, ObjectPath offset)
      : inner_(std::move(inner)), offset_(std::move(offset)) {}
  std::optional<Result<ObjectMeta>> Next() override {
    while (true) {
      std::optional<Result<ObjectMeta>> item = inner_->Next();
      if (!item.has_value() || !item->ok()) return item;
      if ((*item)->location.str() > offset_.str()) return item;
    }
  }

 private:
  std::unique_ptr<Stream<ObjectMeta>> inner_;
  ObjectPath offset_;
};

class DeletingStream final : public Stream<ObjectPath> {
 public:
  DeletingStream(ObjectClient* client, std::unique_ptr<Stream<ObjectPath>> inner)
      : client_(client), inner_(std::move(inner)) {}
  std::optional<Result<ObjectPath>> Next() override {
    std::optional<Result<ObjectPath>> item = inner_->Next();
    if (!item.has_value() || !item->ok()) return item;
    Status deleted = client_->Delete(**item);
    if (!deleted.ok()) return Result<ObjectPath>(std::move(deleted));
    return item;
  }

 private:
  ObjectClient* client_;
  std::unique_ptr<Stream<ObjectPath>> inner_;
};

}  // namespace client_detail

const ErrorDomain& ErrorDomainOf(StoreErrorCode) {
  static const ErrorDomain domain{"object_store", &client_detail::StoreCodeName};
  return domain;
}

Status StoreError(StoreErrorCode code, std::string message, SourceLocation location) {
  return Status::Make(code, std::move(message), location);
}

Status GenericStoreError(std::string_view store, Status source, SourceLocation location) {
  return Status::FromError<client_detail::GenericError>(std::string(store), std::move(source),
                                                        location);
}

Result<GetResult> ObjectClient::GetOpts(const ObjectPath& location, const GetOptions& options) {
  if (!options.range.has_value()) return Get(location);
  const auto [start, end] = *options.range;
  ASSIGN_OR_RETURN(ByteBuffer bytes, GetRange(location, start, end));
  GetResult out;
  out.meta.location = location;
  out.range_start = start;
  out.range_end = start + bytes.size();
  out.bytes = std::move(bytes);
  return out;
}

Result<std::vector<ByteBuffer>> ObjectClient::GetRanges(
    const ObjectPath& location, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::vector<ByteBuffer> out;
  out.reserve(ranges.size());
  for (const auto& [start, end] : ranges) {
    ASSIGN_OR_RETURN(ByteBuffer bytes, GetRange(location, start, end));
    out.push_back(std::move(bytes));
  }
  return out;
}

std::unique_ptr<Stream<ObjectPath>> ObjectClient::DeleteStream(
    std::unique_ptr<Stream<ObjectPath>> locations) {
  return std::make_unique<client_detail::DeletingStream>(this, std::move(locations));
}

std::unique_ptr<Stream<ObjectMeta>> ObjectClient::ListWithOffset(
    const std::optional<ObjectPath>& prefix, const ObjectPath& offset) {
  return std::make_unique<client_detail::OffsetFilterStream>(List(prefix), offset);
}

}  // namespace vantri::quarn
