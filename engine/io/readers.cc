#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "engine/core/error.h"
#include "engine/io/local_fs.h"
#include "engine/io/reader.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace readers_detail {

constexpr std::string_view kLocalStore = "LocalFileSystem";

// Closes the descriptor when the reader and every read in progress let go.
struct FileHandle {
  explicit FileHandle(int fd) : fd(fd) {}
  ~FileHandle() { ::close(fd); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd;
};

class LocalObjectReader final : public Reader {
 public:
  LocalObjectReader(std::shared_ptr<FileHandle> file, ObjectPath path, std::optional<uint64_t> size,
                    uint64_t block_size, std::shared_ptr<IOTracker> tracker)
      : file_(std::move(file)),
        path_(std::move(path)),
        size_(size),
        block_size_(block_size),
        io_tracker_(std::move(tracker)) {}

  std::string DebugString() const override {
    return StrFormat("LocalObjectReader {{ file: {}, path: {}, size: {}, block_size: {} }}",
                     file_->fd, QuoteString(path_.str()), KnownSizeText(), block_size_);
  }
  size_t DeepSizeOfChildren() const override { return 0; }
  size_t DeepSizeOf() const override { return sizeof(*this); }
  const ObjectPath& path() const override { return path_; }
  uint64_t block_size() const override { return block_size_; }
  uint64_t io_parallelism() const override { return 8; }

  Result<uint64_t> Size() override {
    // One query at a time; a failure is not remembered.
    std::lock_guard<std::mutex> lock(size_mu_);
    if (size_.has_value()) return *size_;
    struct stat st;
    if (::fstat(file_->fd, &st) != 0) {
      return GenericStoreError(kLocalStore, ErrnoError(StrCat("stat ", path_.str()), errno));
    }
    size_ = static_cast<uint64_t>(st.st_size);
    return *size_;
  }

  Result<ByteBuffer> GetRange(uint64_t start, uint64_t end) override {
    uint64_t length = end > start ? end - start : 0;
    Result<ByteBuffer> bytes = PreadExact(file_->fd, start, length);
    if (!bytes.ok()) return GenericStoreError(kLocalStore, bytes.status());
    io_tracker_->record_read(path_.str(), length);
    return bytes;
  }

  Result<ByteBuffer> GetAll() override {
    struct stat st;
    uint64_t hint = ::fstat(file_->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    Result<ByteBuffer> bytes = ReadToEndFd(file_->fd, hint);
    if (!bytes.ok()) return GenericStoreError(kLocalStore, bytes.status());
    io_tracker_->record_read(path_.str(), bytes->size());
    return bytes;
  }

 private:
  std::string KnownSizeText() const {
    std::lock_guard<std::mutex> lock(size_mu_);
    return size_.has_value() ? std::to_string(*size_) : std::string("unknown");
  }

  std::shared_ptr<FileHandle> file_;
  ObjectPath path_;
  mutable std::mutex size_mu_;
  std::optional<uint64_t> size_;
  uint64_t block_size_;
  std::shared_ptr<IOTracker> io_tracker_;
};

// Reads through an object-store client with two retry loops: a failed
// request is sent again at once up to 3 times; a request whose body then
// fails to arrive (or arrives with another length than asked) starts the
// whole download again, up to the download retry count.
class CloudObjectReader final : public Reader {
 public:
  static constexpr int kRequestRetries = 3;
  static constexpr std::string_view kTarget = "quarn_io::object_reader";

  CloudObjectReader(std::shared_ptr<ObjectClient> client, ObjectPath path, uint64_t block_size,
                    uint64_t download_retry_count, std::optional<uint64_t> known_size)
      : client_(std::move(client)),
        path_(std::move(path)),
        size_(known_size),
        block_size_(block_size),
        download_retry_count_(download_retry_count) {}

  std::string DebugString() const override {
    std::optional<uint64_t> size;
    {
      std::lock_guard<std::mutex> lock(size_mu_);
      size = size_;
    }
    return StrFormat(
        "CloudObjectReader {{ object_store: {}, path: {}, size: {}, block_size: {}, "
        "download_retry_count: {} }}",
        client_->DisplayName(), QuoteString(path_.str()),
        size.has_value() ? StrFormat("OnceCell({})", *size) : std::string("OnceCell(Uninit)"),
        block_size_, download_retry_count_);
  }
  size_t DeepSizeOfChildren() const override { return 0; }
  size_t DeepSizeOf() const override { return sizeof(*this); }
  const ObjectPath& path() const override { return path_; }
  uint64_t block_size() const override { return block_size_; }
  uint64_t io_parallelism() const override { return 64; }

  Result<uint64_t> Size() override {
    {
      std::lock_guard<std::mutex> lock(size_mu_);
      if (size_.has_value()) return *size_;
    }
    // One initialiser at a time; the others wait and find the cell filled.
    std::lock_guard<std::mutex> permit(init_mu_);
    {
      std::lock_guard<std::mutex> lock(size_mu_);
      if (size_.has_value()) return *size_;
    }
    Result<ObjectMeta> meta = client_->Head(path_);
    for (int retry = 0; !meta.ok() && retry < kRequestRetries; ++retry) {
      meta = client_->Head(path_);
    }
    if (!meta.ok()) return meta.status();
    std::lock_guard<std::mutex> lock(size_mu_);
    size_ = meta->size;
    return *size_;
  }

  Result<ByteBuffer> GetRange(uint64_t start, uint64_t end) override {
    if (LogEnabled(LogLevel::kDebug)) {
      Log(LogLevel::kDebug, kTarget, "get_range", {{"range", StrFormat("{}..{}", start, end)}});
    }
    GetOptions options;
    options.range = std::make_pair(start, end);
    return Download(options, [&] { return StrFormat("range {}..{}", start, end); });
  }

  Result<ByteBuffer> GetAll() override {
    if (LogEnabled(LogLevel::kDebug)) Log(LogLevel::kDebug, kTarget, "get_all");
    return Download(GetOptions{}, [] { return std::string("read_all"); });
  }

 private:
  template <typename Describe>
  Result<ByteBuffer> Download(const GetOptions& options, Describe describe) {
    uint64_t remaining = download_retry_count_;
    while (true) {
      Result<GetResult> got = client_->GetOpts(path_, options);
      for (int retry = 0; !got.ok() && retry < kRequestRetries; ++retry) {
        got = client_->GetOpts(path_, options);
      }
      if (!got.ok()) return got.status();
      Result<ByteBuffer> body = std::move(got).value().Body();
      if (body.ok() && options.range.has_value()) {
        // A body of another length than asked is a failed body read, never data.
        const auto [start, end] = *options.range;
        uint64_t asked = end > start ? end - start : 0;
        if (body->size() != asked) {
          body = GenericStoreError(
              client_->DisplayName(),
              IoError(StrFormat("error decoding response body: asked for {} bytes, got {}", asked,
                                body->size())));
        }
      }
      if (body.ok()) return body;
      const Status& error = body.status();
      if (remaining > 0) {
        if (LogEnabled(LogLevel::kDebug)) {
          Log(LogLevel::kDebug, kTarget,
              StrFormat("Retrying {} from {} (remaining retries: {}).  Error details: {}",
                        describe(), path_.str(), remaining, error.error().Debug()));
        }
        --remaining;
        continue;
      }
      if (LogEnabled(LogLevel::kWarn)) {
        Log(LogLevel::kWarn, kTarget,
            StrFormat("Failed to download {} from {} after {} attempts.  This may indicate that "
                      "cloud storage is overloaded or your timeout settings are too "
                      "restrictive.  Error details: {}",
                      describe(), path_.str(), download_retry_count_, error.error().Debug()));
      }
      return error;
    }
  }

  std::shared_ptr<ObjectClient> client_;
  ObjectPath path_;
  mutable std::mutex size_mu_;
  std::mutex init_mu_;
  std::optional<uint64_t> size_;
  uint64_t block_size_;
  uint64_t download_retry_count_;
};

class SmallReader final : public Reader {
 public:
  SmallReader(std::shared_ptr<ObjectClient> client, ObjectPath path, uint64_t download_retry_count,
              uint64_t size)
      : client_(std::move(client)),
        path_(std::move(path)),
        download_retry_count_(download_retry_count),
        size_(size) {}

  std::string DebugString() const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string state = "Loading";
    if (finished_) {
      state = fetched_.ok() ? StrFormat("Finished({} bytes)", fetched_->size())
                            : StrFormat("Finished({})", fetched_.status().ToString());
    }
    return StrFormat("SmallReader {{ path: {}, size: {}, state: {} }}", QuoteString(path_.str()),
                     size_, state);
  }
  size_t DeepSizeOfChildren() const override {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !finished_ || !fetched_.ok()) return 0;
    return fetched_->size();
  }
  size_t DeepSizeOf() const override { return sizeof(*this) + DeepSizeOfChildren(); }
  const ObjectPath& path() const override { return path_; }
  uint64_t block_size() const override { return 64 * 1024; }
  uint64_t io_parallelism() const override { return 1024; }
  Result<uint64_t> Size() override { return size_; }

  Result<ByteBuffer> GetAll() override { return AwaitContents(); }

  Result<ByteBuffer> GetRange(uint64_t start, uint64_t end) override {
    ASSIGN_OR_RETURN(ByteBuffer bytes, AwaitContents());
    uint64_t n = bytes.size();
    if (start >= n || end > n) {
      return GenericStoreError(
          "memory", TextError::Box(StrFormat("Invalid range {}..{} for object of size {} bytes",
                                             start, end, n)));
    }
    return bytes.Slice(start, end > start ? end - start : 0);
  }

 private:
  // The one fetch: the first caller downloads, concurrent callers wait for it.
  Result<ByteBuffer> AwaitContents() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return finished_ || !loading_; });
    if (!finished_) {
      loading_ = true;
      lock.unlock();
      Result<ByteBuffer> got =
          CloudObjectReader(client_, path_, 0, download_retry_count_, std::nullopt).GetAll();
      Result<ByteBuffer> settled =
          got.ok() ? std::move(got) : Result<ByteBuffer>(Error::IO(got.status()));
      lock.lock();
      fetched_ = std::move(settled);
      finished_ = true;
      loading_ = false;
      cv_.notify_all();
    }
    if (fetched_.ok()) return *fetched_;
    return GenericStoreError("N/A", fetched_.status());
  }

  std::shared_ptr<ObjectClient> client_;
  ObjectPath path_;
  uint64_t download_retry_count_;
  uint64_t size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool loading_ = false;
  bool finished_ = false;
  Result<ByteBuffer> fetched_{ByteBuffer()};
};

}  // namespace readers_detail

Result<std::unique_ptr<Reader>> OpenLocalObjectReader(const ObjectPath& path, uint64_t block_size,
                                                      std::optional<uint64_t> known_size,
                                                      std::shared_ptr<IOTracker> tracker) {
  if (LogEnabled(LogLevel::kDebug)) {
    Log(LogLevel::kDebug, "quarn_io::local", "open_with_tracker",
        {{"path", path.str()}, {"block_size", block_size}});
  }
  std::string local = LocalPathOf(path);
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return Error::NotFound(path.str());
    return Error::IO(ErrnoError(StrCat("open ", local), err));
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error::IO(ErrnoError(StrCat("open ", local), EISDIR));
  }
  return std::unique_ptr<Reader>(std::make_unique<readers_detail::LocalObjectReader>(
      std::make_shared<readers_detail::FileHandle>(fd), path, known_size, block_size,
      std::move(tracker)));
}

std::unique_ptr<Reader> MakeCloudObjectReader(std::shared_ptr<ObjectClient> client, ObjectPath path,
                                              uint64_t block_size, uint64_t download_retry_count,
                                              std::optional<uint64_t> known_size) {
  return std::make_unique<readers_detail::CloudObjectReader>(
      std::move(client), std::move(path), block_size, download_retry_count, known_size);
}

std::unique_ptr<Reader> MakeSmallReader(std::shared_ptr<ObjectClient> client, ObjectPath path,
                                        uint64_t download_retry_count, uint64_t size) {
  return std::make_unique<readers_detail::SmallReader>(std::move(client), std::move(path),
                                                       download_retry_count, size);
}

}  // namespace vantri::quarn
