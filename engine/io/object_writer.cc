#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "engine/core/error.h"
#include "engine/io/writer.h"
#include "lib/base/executor.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace writer_detail {

constexpr std::string_view kLogTarget = "quarn_io::object_writer";

// One submitted part: kept until it is collected, so a reset can resubmit it.
struct PartTask {
  size_t index = 0;
  ByteBuffer bytes;
  Future<void> done;
};

bool IsConnectionReset(const Status& error) {
  if (!error.Is(StoreErrorCode::kGeneric)) return false;
  std::shared_ptr<const ErrorBase> cause = error.error().Cause();
  std::string text = cause != nullptr ? cause->Display() : error.error().Display();
  return AsciiToLower(text).find("connection reset by peer") != std::string::npos;
}

}  // namespace writer_detail

struct ObjectWriter::Impl {
  enum class State { kNotStarted, kInProgress, kDone, kFailed };

  std::shared_ptr<ObjectClient> client;
  ObjectPath path;
  ObjectWriterOptions options;
  std::unique_ptr<uint8_t[]> buffer;
  uint64_t capacity = 0;
  uint64_t length = 0;
  uint64_t cursor = 0;
  uint16_t connection_resets = 0;
  size_t part_index = 0;
  State state = State::kNotStarted;
  std::shared_ptr<MultipartUpload> upload;
  std::deque<writer_detail::PartTask> part_uploads;
  WriteResult result;
  Status failure;

  void NewBuffer(uint64_t size) {
    buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    capacity = size;
    length = 0;
  }

  // Hands the full buffer over as an immutable part and starts a fresh one.
  ByteBuffer CutPart(uint64_t next_capacity) {
    ByteBuffer part = ByteBuffer::Adopt(std::move(buffer), length);
    NewBuffer(next_capacity);
    return part;
  }

  void Submit(size_t index, ByteBuffer bytes, uint64_t pause_ms) {
    if (LogEnabled(LogLevel::kDebug)) {
      Log(LogLevel::kDebug, writer_detail::kLogTarget,
          StrFormat("MultipartUpload submitting part with {} bytes", bytes.size()));
    }
    auto job = [upload = upload, index, bytes, pause_ms]() -> Status {
      if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      return upload->PutPart(index, bytes);
    };
    writer_detail::PartTask task{index, bytes, Future<void>()};
    // A pool thread must not wait on its own pool: upload inline there.
    if (OnPoolThread()) {
      task.done = Future<void>::Ready(job());
    } else {
      task.done = IoPool().Submit(std::move(job));
    }
    part_uploads.push_back(std::move(task));
  }

  // Takes one finished part (waiting for the oldest when `wait`); resubmits a
  // part whose connection was reset.
  Status CollectOne(bool wait) {
    if (part_uploads.empty()) return Status::OK();
    auto it = part_uploads.begin();
    if (!wait) {
      it = std::find_if(part_uploads.begin(), part_uploads.end(),
                        [](const writer_detail::PartTask& t) { return t.done.IsReady(); });
      if (it == part_uploads.end()) return Status::OK();
    }
    Status outcome = it->done.Wait();
    writer_detail::PartTask task = std::move(*it);
    part_uploads.erase(it);
    if (outcome.ok()) return Status::OK();
    if (!writer_detail::IsConnectionReset(outcome)) return outcome;
    if (connection_resets >= options.max_conn_reset_retries) {
      std::shared_ptr<const ErrorBase> cause = outcome.error().Cause();
      return Status::Make(
          BaseCode::kIo,
          StrFormat("Hit max retries ({}) for connection reset: {}", options.max_conn_reset_retries,
                    cause != nullptr ? cause->Display() : outcome.ToString()));
    }
    ++connection_resets;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<uint64_t> pause(options.reset_pause_min_ms,
                                                  options.reset_pause_max_ms);
    Submit(task.index, std::move(task.bytes), pause(rng));
    return Status::OK();
  }

  Status CollectReady() {
    size_t before;
    do {
      before = part_uploads.size();
      TRY(CollectOne(/*wait=*/false));
    } while (part_uploads.size() < before);
    return Status::OK();
  }

  Status CollectAll() {
    while (!part_uploads.empty()) TRY(CollectOne(/*wait=*/true));
    return Status::OK();
  }

  // Called with a full buffer: starts the upload or queues the next part.
  Status OnBufferFull() {
    if (state == State::kNotStarted) {
      ASSIGN_OR_RETURN(std::unique_ptr<MultipartUpload> created, client->PutMultipart(path));
      upload = std::move(created);
      state = State::kInProgress;
      part_index = 0;
    }
    TRY(CollectReady());
    while (part_uploads.size() >= options.upload_concurrency) TRY(CollectOne(/*wait=*/true));
    size_t index = part_index++;
    Submit(index, CutPart(ObjectWriter::NextPartCapacity(options, index)), 0);
    return Status::OK();
  }

  Status WriteImpl(std::string_view data) {
    while (!data.empty()) {
      uint64_t room = capacity - length;
      uint64_t n = std::min<uint64_t>(room, data.size());
      std::memcpy(buffer.get() + length, data.data(), n);
      length += n;
      cursor += n;
      data.remove_prefix(n);
      if (length == capacity) TRY(OnBufferFull());
    }
    return Status::OK();
  }

  Result<WriteResult> ShutdownImpl() {
    if (state == State::kNotStarted) {
      ASSIGN_OR_RETURN(PutResult put,
                       client->Put(path, ByteBuffer::Adopt(std::move(buffer), length)));
      capacity = length = 0;
      return WriteResult{cursor, put.e_tag};
    }
    if (length > 0) {
      while (part_uploads.size() >= options.upload_concurrency) TRY(CollectOne(/*wait=*/true));
      Submit(part_index, CutPart(0), 0);
    }
    TRY(CollectAll());
    ASSIGN_OR_RETURN(PutResult done, upload->Complete());
    upload.reset();
    return WriteResult{cursor, done.e_tag};
  }

  // A writer left with its upload open: the upload is aborted in the
  // background; parts still running hold the upload and end on their own.
  void AbandonUpload() {
    if (upload == nullptr) return;
    part_uploads.clear();
    auto abort = [upload = std::move(upload)]() -> Status { return upload->Abort(); };
    if (OnPoolThread()) {
      abort().IgnoreError();
    } else {
      IoPool().Spawn(std::move(abort));
    }
  }
};

uint64_t ObjectWriter::NextPartCapacity(const ObjectWriterOptions& options, uint64_t part_index) {
  if (options.use_constant_size_upload_parts) return options.initial_upload_size;
  return std::max<uint64_t>(options.initial_upload_size,
                            (part_index / 100 + 1) * options.part_size_step);
}

ObjectWriter::ObjectWriter(std::shared_ptr<ObjectClient> client, ObjectPath path,
                           ObjectWriterOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->client = std::move(client);
  impl_->path = std::move(path);
  impl_->options = options;
  impl_->options.initial_upload_size = std::max<uint64_t>(1, options.initial_upload_size);
  impl_->options.upload_concurrency = std::max<uint64_t>(1, options.upload_concurrency);
  impl_->NewBuffer(impl_->options.initial_upload_size);
}

ObjectWriter::~ObjectWriter() {
  if (impl_->state != Impl::State::kDone) impl_->AbandonUpload();
}

const ObjectPath& ObjectWriter::path() const noexcept { return impl_->path; }

Status ObjectWriter::Write(std::string_view data) {
  if (impl_->state == Impl::State::kFailed) return impl_->failure;
  if (impl_->state == Impl::State::kDone) {
    return Status::Make(BaseCode::kIo, "write after the object writer was shut down");
  }
  Status written = impl_->WriteImpl(data);
  if (!written.ok()) {
    impl_->state = Impl::State::kFailed;
    impl_->failure = written;
  }
  return written;
}

Status ObjectWriter::Flush() {
  if (impl_->state == Impl::State::kFailed) return impl_->failure;
  Status flushed = impl_->CollectAll();
  if (!flushed.ok()) {
    impl_->state = Impl::State::kFailed;
    impl_->failure = flushed;
  }
  return flushed;
}

Result<uint64_t> ObjectWriter::Tell() { return impl_->cursor; }

Result<WriteResult> ObjectWriter::Shutdown() {
  if (impl_->state == Impl::State::kDone) return impl_->result;
  Result<WriteResult> done = impl_->state == Impl::State::kFailed
                                 ? Result<WriteResult>(impl_->failure)
                                 : impl_->ShutdownImpl();
  if (!done.ok()) {
    impl_->state = Impl::State::kFailed;
    impl_->failure = done.status();
    return Error::IOMessage(StrFormat("failed to shutdown object writer for {}: {}",
                                      impl_->path.str(), done.status().ToString()));
  }
  impl_->state = Impl::State::kDone;
  impl_->result = *done;
  return impl_->result;
}

Result<uint64_t> WriteMessageBytes(Writer& writer, std::string_view message) {
  ASSIGN_OR_RETURN(uint64_t position, writer.Tell());
  if (message.size() > UINT32_MAX) {
    return Error::InvalidInputMessage(
        StrFormat("message of {} bytes is too long for a 32-bit length", message.size()));
  }
  auto length = static_cast<uint32_t>(message.size());
  char prefix[4];
  for (int i = 0; i < 4; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  TRY_WITH(writer.Write(std::string_view(prefix, 4)), [](Status s) { return Error::IO(s); });
  TRY_WITH(writer.Write(message), [](Status s) { return Error::IO(s); });
  return position;
}

Status WriteFooter(Writer& writer, uint64_t position, uint16_t major, uint16_t minor,
                   std::string_view magic) {
  char fixed[12];
  for (int i = 0; i < 8; ++i) fixed[i] = static_cast<char>((position >> (8 * i)) & 0xff);
  fixed[8] = static_cast<char>(major & 0xff);
  fixed[9] = static_cast<char>(major >> 8);
  fixed[10] = static_cast<char>(minor & 0xff);
  fixed[11] = static_cast<char>(minor >> 8);
  TRY_WITH(writer.Write(std::string_view(fixed, 12)), [](Status s) { return Error::IO(s); });
  TRY_WITH(writer.Write(magic), [](Status s) { return Error::IO(s); });
  return Status::OK();
}

}  // namespace vantri::quarn
