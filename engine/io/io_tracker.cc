#include "engine/io/io_tracker.h"

#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

std::string IoStats::ToString() const {
  return StrFormat("IoStats {{ read_iops: {}, read_bytes: {}, write_iops: {}, written_bytes: {} }}",
                   read_iops, read_bytes, write_iops, written_bytes);
}

void IOTracker::record_read(const std::string& path, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  stats_.read_iops += 1;
  stats_.read_bytes += bytes;
}

void IOTracker::record_write(const std::string& path, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  stats_.write_iops += 1;
  stats_.written_bytes += bytes;
}

IoStats IOTracker::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

std::string IOTracker::ToString() const { return StrCat("IOTracker(", stats().ToString(), ")"); }

namespace tracking_detail {

class TrackingUpload final : public MultipartUpload {
 public:
  TrackingUpload(std::unique_ptr<MultipartUpload> target, std::shared_ptr<IOTracker> tracker,
                 std::string path)
      : target_(std::move(target)), tracker_(std::move(tracker)), path_(std::move(path)) {}
  std::string DebugString() const override {
    return StrCat("IoTrackingMultipartUpload { target: ", target_->DebugString(),
                  ", stats: ", tracker_->ToString(), " }");
  }
  Status PutPart(size_t part_index, ByteBuffer data) override {
    tracker_->record_write(path_, data.size());
    return target_->PutPart(part_index, std::move(data));
  }
  Result<PutResult> Complete() override { return target_->Complete(); }
  Status Abort() override { return target_->Abort(); }

 private:
  std::unique_ptr<MultipartUpload> target_;
  std::shared_ptr<IOTracker> tracker_;
  std::string path_;
};

std::string PrefixText(const std::optional<ObjectPath>& prefix) {
  return prefix.has_value() ? prefix->str() : std::string();
}

class IoTrackingStore final : public ObjectClient {
 public:
  IoTrackingStore(std::shared_ptr<ObjectClient> target, std::shared_ptr<IOTracker> tracker)
      : target_(std::move(target)), tracker_(std::move(tracker)) {}

  std::string DisplayName() const override {
    return StrCat("IoTrackingStore { target: ", target_->DisplayName(),
                  ", stats: ", tracker_->ToString(), " }");
  }
  Result<PutResult> PutOpts(const ObjectPath& location, ByteBuffer payload,
                            const PutOptions& options) override {
    tracker_->record_write(location.str(), payload.size());
    return target_->PutOpts(location, std::move(payload), options);
  }
  Result<std::unique_ptr<MultipartUpload>> PutMultipart(const ObjectPath& location) override {
    ASSIGN_OR_RETURN(std::unique_ptr<MultipartUpload> upload, target_->PutMultipart(location));
    return std::unique_ptr<MultipartUpload>(
        std::make_unique<TrackingUpload>(std::move(upload), tracker_, location.str()));
  }
  Result<GetResult> Get(const ObjectPath& location) override {
    ASSIGN_OR_RETURN(GetResult got, target_->Get(location));
    tracker_->record_read(location.str(), got.range_end - got.range_start);
    return got;
  }
  Result<GetResult> GetOpts(const ObjectPath& location, const GetOptions& options) override {
    ASSIGN_OR_RETURN(GetResult got, target_->GetOpts(location, options));
    tracker_->record_read(location.str(), got.bytes.size());
    return got;
  }
  Result<ByteBuffer> GetRange(const ObjectPath& location, uint64_t start, uint64_t end) override {
    ASSIGN_OR_RETURN(ByteBuffer bytes, target_->GetRange(location, start, end));
    tracker_->record_read(location.str(), bytes.size());
    return bytes;
  }
  Result<std::vector<ByteBuffer>> GetRanges(
      const ObjectPath& location,
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges) override {
    ASSIGN_OR_RETURN(std::vector<ByteBuffer> parts, target_->GetRanges(location, ranges));
    uint64_t total = 0;
    for (const ByteBuffer& part : parts) total += part.size();
    tracker_->record_read(location.str(), total);
    return parts;
  }
  Result<ObjectMeta> Head(const ObjectPath& location) override {
    tracker_->record_read(location.str(), 0);
    return target_->Head(location);
  }
  Status Delete(const ObjectPath& location) override {
    tracker_->record_write(location.str(), 0);
    return target_->Delete(location);
  }
  std::unique_ptr<Stream<ObjectPath>> DeleteStream(
      std::unique_ptr<Stream<ObjectPath>> locations) override {
    return target_->DeleteStream(std::move(locations));
  }
  std::unique_ptr<Stream<ObjectMeta>> List(const std::optional<ObjectPath>& prefix) override {
    tracker_->record_read(PrefixText(prefix), 0);
    return target_->List(prefix);
  }
  std::unique_ptr<Stream<ObjectMeta>> ListWithOffset(const std::optional<ObjectPath>& prefix,
                                                     const ObjectPath& offset) override {
    tracker_->record_read(PrefixText(prefix), 0);
    return target_->ListWithOffset(prefix, offset);
  }
  Result<ListResult> ListWithDelimiter(const std::optional<ObjectPath>& prefix) override {
    tracker_->record_read(PrefixText(prefix), 0);
    return target_->ListWithDelimiter(prefix);
  }
  Status Copy(const ObjectPath& from, const ObjectPath& to) override {
    tracker_->record_write(from.str(), 0);
    return target_->Copy(from, to);
  }
  Status Rename(const ObjectPath& from, const ObjectPath& to) override {
    tracker_->record_write(from.str(), 0);
    return target_->Rename(from, to);
  }
  Status CopyIfNotExists(const ObjectPath& from, const ObjectPath& to) override {
    tracker_->record_write(from.str(), 0);
    return target_->CopyIfNotExists(from, to);
  }
  Status RenameIfNotExists(const ObjectPath& from, const ObjectPath& to) override {
    tracker_->record_write(from.str(), 0);
    return target_->RenameIfNotExists(from, to);
  }

 private:
  std::shared_ptr<ObjectClient> target_;
  std::shared_ptr<IOTracker> tracker_;
};

constexpr std::string_view kTraceTarget = "quarn_io::object_store::tracing";

// Brackets one storage call with debug records when debug logging is on.
class TraceScope {
 public:
  TraceScope(std::string_view name, std::initializer_list<LogField> fields)
      : name_(name), enabled_(LogEnabled(LogLevel::kDebug)) {
    if (enabled_) Log(LogLevel::kDebug, kTraceTarget, StrCat("enter ", name), fields);
  }
  ~TraceScope() {
    if (enabled_) Log(LogLevel::kDebug, kTraceTarget, StrCat("exit ", name_));
  }

 private:
  std::string_view name_;
  bool enabled_;
};

class TracedUpload final : public MultipartUpload {
 public:
  explicit TracedUpload(std::unique_ptr<MultipartUpload> target) : target_(std::move(target)) {}
  std::string DebugString() const override {
    return StrCat("TracedMultipartUpload { target: ", target_->DebugString(), " }");
  }
  Status PutPart(size_t part_index, ByteBuffer data) override {
    return target_->PutPart(part_index, std::move(data));
  }
  Result<PutResult> Complete() override {
    TraceScope scope("complete", {});
    return target_->Complete();
  }
  Status Abort() override {
    TraceScope scope("abort", {});
    return target_->Abort();
  }

 private:
  std::unique_ptr<MultipartUpload> target_;
};

class TracedObjectStore final : public ObjectClient {
 public:
  explicit TracedObjectStore(std::shared_ptr<ObjectClient> target) : target_(std::move(target)) {}

  std::string DisplayName() const override {
    return StrCat("TracedObjectStore(", target_->DisplayName(), ")");
  }
  Result<PutResult> PutOpts(const ObjectPath& location, ByteBuffer payload,
                            const PutOptions& options) override {
    TraceScope scope("put_opts", {{"location", location.str()}});
    return target_->PutOpts(location, std::move(payload), options);
  }
  Result<std::unique_ptr<MultipartUpload>> PutMultipart(const ObjectPath& location) override {
    ASSIGN_OR_RETURN(std::unique_ptr<MultipartUpload> upload, target_->PutMultipart(location));
    return std::unique_ptr<MultipartUpload>(std::make_unique<TracedUpload>(std::move(upload)));
  }
  Result<GetResult> Get(const ObjectPath& location) override {
    TraceScope scope("get", {});
    return target_->Get(location);
  }
  Result<GetResult> GetOpts(const ObjectPath& location, const GetOptions& options) override {
    TraceScope scope("get_opts", {{"location", location.str()}});
    return target_->GetOpts(location, options);
  }
  Result<ByteBuffer> GetRange(const ObjectPath& location, uint64_t start, uint64_t end) override {
    TraceScope scope("get_range",
                     {{"location", location.str()}, {"range", StrFormat("{}..{}", start, end)}});
    return target_->GetRange(location, start, end);
  }
  Result<std::vector<ByteBuffer>> GetRanges(
      const ObjectPath& location,
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges) override {
    TraceScope scope("get_ranges", {{"location", location.str()}});
    return target_->GetRanges(location, ranges);
  }
  Result<ObjectMeta> Head(const ObjectPath& location) override {
    TraceScope scope("head", {{"location", location.str()}});
    return target_->Head(location);
  }
  Status Delete(const ObjectPath& location) override {
    TraceScope scope("delete", {{"location", location.str()}});
    return target_->Delete(location);
  }
  std::unique_ptr<Stream<ObjectPath>> DeleteStream(
      std::unique_ptr<Stream<ObjectPath>> locations) override {
    TraceScope scope("delete_stream", {});
    return target_->DeleteStream(std::move(locations));
  }
  std::unique_ptr<Stream<ObjectMeta>> List(const std::optional<ObjectPath>& prefix) override {
    TraceScope scope("list", {{"prefix", PrefixText(prefix)}});
    return target_->List(prefix);
  }
  std::unique_ptr<Stream<ObjectMeta>> ListWithOffset(const std::optional<ObjectPath>& prefix,
                                                     const ObjectPath& offset) override {
    TraceScope scope("list_with_offset",
                     {{"prefix", PrefixText(prefix)}, {"offset", offset.str()}});
    return target_->ListWithOffset(prefix, offset);
  }
  Result<ListResult> ListWithDelimiter(const std::optional<ObjectPath>& prefix) override {
    TraceScope scope("list_with_delimiter", {{"prefix", PrefixText(prefix)}});
    return target_->ListWithDelimiter(prefix);
  }
  Status Copy(const ObjectPath& from, const ObjectPath& to) override {
    TraceScope scope("copy", {{"from", from.str()}, {"to", to.str()}});
    return target_->Copy(from, to);
  }
  Status Rename(const ObjectPath& from, const ObjectPath& to) override {
    TraceScope scope("rename", {{"from", from.str()}, {"to", to.str()}});
    return target_->Rename(from, to);
  }
  Status CopyIfNotExists(const ObjectPath& from, const ObjectPath& to) override {
    TraceScope scope("copy_if_not_exists", {{"from", from.str()}, {"to", to.str()}});
    return target_->CopyIfNotExists(from, to);
  }
  Status RenameIfNotExists(const ObjectPath& from, const ObjectPath& to) override {
    TraceScope scope("rename_if_not_exists", {{"from", from.str()}, {"to", to.str()}});
    return target_->RenameIfNotExists(from, to);
  }

 private:
  std::shared_ptr<ObjectClient> target_;
};

}  // namespace tracking_detail

std::shared_ptr<ObjectClient> MakeIoTrackingStore(std::shared_ptr<ObjectClient> target,
                                                  std::shared_ptr<IOTracker> tracker) {
  return std::make_shared<tracking_detail::IoTrackingStore>(std::move(target), std::move(tracker));
}

std::shared_ptr<ObjectClient> MakeTracedObjectStore(std::shared_ptr<ObjectClient> target) {
  return std::make_shared<tracking_detail::TracedObjectStore>(std::move(target));
}

}  // namespace vantri::quarn
