// The object-storage client: the interface through which every request of an
// object store is made (put, get, ranged get, head, delete, list, copy, rename
// and their variants, multipart uploads), its error kinds, and the two stores
// that need no network: the local file system and a store in memory.
//
// Client errors live in their own domain ("object_store"); the engine turns them
// into its `IO` error at the border (see io_error.h). Every operation blocks
// until it is done.
//
// Thread safety: every `ObjectClient` and `MultipartUpload` may be used from
// many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/object_path.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri::quarn {

// Kinds of client errors. Callers tell "missing" apart from every other failure.
enum class StoreErrorCode : int {
  kGeneric = 0,
  kNotFound = 1,
  kAlreadyExists = 2,
  kInvalidPath = 3,
  kNotSupported = 4,
  kNotImplemented = 5,
  kPrecondition = 6,
  kJoinError = 7,
};
const ErrorDomain& ErrorDomainOf(StoreErrorCode);

// A client error of `code`.
Status StoreError(StoreErrorCode code, std::string message,
                  SourceLocation location = SourceLocation::Current());
// The generic kind: names the store and keeps `source` as its cause. Displays as
// "Generic {store} error: {source}".
Status GenericStoreError(std::string_view store, Status source,
                         SourceLocation location = SourceLocation::Current());

struct ObjectMeta {
  ObjectPath location;
  // Nanoseconds since the Unix epoch.
  int64_t last_modified_ns = 0;
  uint64_t size = 0;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// One level of a listing: the sub-directories and the objects directly below.
struct ListResult {
  std::vector<ObjectPath> common_prefixes;
  std::vector<ObjectMeta> objects;
};

struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// How a put treats an object already at its location.
enum class PutMode {
  // Replace whatever is there.
  kOverwrite,
  // Fail with kAlreadyExists when any object is there; the check and the
  // write are one atomic step, so of two creators exactly one succeeds.
  kCreate,
  // Replace the object only while its entity tag is `PutOptions::e_tag`;
  // fail with kPrecondition otherwise (kNotFound when there is none).
  kUpdate,
};

struct PutOptions {
  PutMode mode = PutMode::kOverwrite;
  // For kUpdate: the entity tag the object must still have.
  std::optional<std::string> e_tag;
};

struct GetOptions {
  // The bytes [first, second); the whole object when absent.
  std::optional<std::pair<uint64_t, uint64_t>> range;
};

// The answer to a get. A request can succeed while reading its body fails
// afterwards (a connection cut mid-stream, a body shorter than announced):
// then `body_error` holds that failure and `bytes` is empty, so callers can
// repeat the download rather than the request.
struct GetResult {
  ObjectMeta meta;
  // The byte range of the object that `bytes` holds.
  uint64_t range_start = 0;
  uint64_t range_end = 0;
  ByteBuffer bytes;
  Status body_error;

  // The body, or the failure to read it.
  Result<ByteBuffer> Body() && {
    if (!body_error.ok()) return body_error;
    return std::move(bytes);
  }
};

// An upload in progress. Parts are numbered by the caller from 0 and placed in
// that order; a part may be put again (the later put wins).
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  virtual std::string DebugString() const = 0;
  virtual Status PutPart(size_t part_index, ByteBuffer data) = 0;
  // Stores the object from parts 0..n-1; every index below the highest must
  // have been put.
  virtual Result<PutResult> Complete() = 0;
  virtual Status Abort() = 0;
};

class ObjectClient {
 public:
  virtual ~ObjectClient() = default;

  virtual std::string DisplayName() const = 0;

  // Stores `payload` as the whole object, atomically: a reader sees the old
  // object or the new one, never a part of it.
  Result<PutResult> Put(const ObjectPath& location, ByteBuffer payload) {
    return PutOpts(location, std::move(payload), PutOptions{});
  }
  // As `Put`, under the conditions of `options.mode`. A store that cannot
  // honour a mode fails with kNotImplemented and writes nothing.
  virtual Result<PutResult> PutOpts(const ObjectPath& location, ByteBuffer payload,
                                    const PutOptions& options) = 0;
  virtual Result<std::unique_ptr<MultipartUpload>> PutMultipart(const ObjectPath& location) = 0;
  virtual Result<GetResult> Get(const ObjectPath& location) = 0;
  // A get with options. An error result means the request failed; a body
  // that failed to arrive is `GetResult::body_error`. Default: `Get` or
  // `GetRange`, whose failures all count as request failures.
  virtual Result<GetResult> GetOpts(const ObjectPath& location, const GetOptions& options);
  // The bytes [start, end); a range past the end of the object is an error.
  virtual Result<ByteBuffer> GetRange(const ObjectPath& location, uint64_t start, uint64_t end) = 0;
  virtual Result<std::vector<ByteBuffer>> GetRanges(
      const ObjectPath& location, const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
  virtual Result<ObjectMeta> Head(const ObjectPath& location) = 0;
  virtual Status Delete(const ObjectPath& location) = 0;
  // Deletes every location of `locations`; answers one item per location.
  virtual std::unique_ptr<Stream<ObjectPath>> DeleteStream(
      std::unique_ptr<Stream<ObjectPath>> locations);
  // Every object under `prefix` (segment-wise), recursively, in no given order.
  virtual std::unique_ptr<Stream<ObjectMeta>> List(const std::optional<ObjectPath>& prefix) = 0;
  // As `List`, only the objects whose location sorts after `offset`.
  virtual std::unique_ptr<Stream<ObjectMeta>> ListWithOffset(
      const std::optional<ObjectPath>& prefix, const ObjectPath& offset);
  virtual Result<ListResult> ListWithDelimiter(const std::optional<ObjectPath>& prefix) = 0;
  virtual Status Copy(const ObjectPath& from, const ObjectPath& to) = 0;
  virtual Status Rename(const ObjectPath& from, const ObjectPath& to) = 0;
  // As `Copy` / `Rename`, failing with kAlreadyExists when `to` exists; the
  // check and the write are one atomic step.
  virtual Status CopyIfNotExists(const ObjectPath& from, const ObjectPath& to) = 0;
  virtual Status RenameIfNotExists(const ObjectPath& from, const ObjectPath& to) = 0;
};

// The local file system, rooted at "/": the object "a/b" is the file "/a/b".
// Writes go to a temporary file beside the target and are renamed into place.
std::shared_ptr<ObjectClient> MakeLocalFileSystemClient();
// A new, empty store held in the memory of the process.
std::shared_ptr<ObjectClient> MakeInMemoryClient();

// A stream over a ready vector.
template <typename T>
class VectorStream final : public Stream<T> {
 public:
  explicit VectorStream(std::vector<Result<T>> items) : items_(std::move(items)) {}
  std::optional<Result<T>> Next() override {
    if (next_ >= items_.size()) return std::nullopt;
    return std::move(items_[next_++]);
  }

 private:
  std::vector<Result<T>> items_;
  size_t next_ = 0;
};

}  // namespace vantri::quarn
