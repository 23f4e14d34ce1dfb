// Opens arbitrary bytes as a data file held in an in-memory store and reads
// every column of every row. Any outcome but a crash, a sanitizer report or a
// read outside the file is acceptable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/file/reader.h"
#include "engine/io/object_store.h"
#include "engine/io/scheduler.h"
#include "lib/base/executor.h"

namespace {

// At most this many batches of a file are decoded: a hostile row count must
// not turn one input into minutes of work, yet every file, whatever rows it
// claims, has its first batches decoded.
constexpr int kMaxBatches = 64;

struct Harness {
  // Made first, so that the executors' exit handler is registered before the
  // harness's destructor and runs after it: the scheduler's I/O loop, which
  // may start only with the first read, ends when the harness is destroyed.
  vantri::ThreadPool* io_pool = &vantri::IoPool();
  std::shared_ptr<vantri::quarn::ObjectStore> store = vantri::quarn::ObjectStore::Memory();
  std::shared_ptr<vantri::quarn::ScanScheduler> scheduler =
      vantri::quarn::ScanScheduler::New(store, 64 << 20).value();
  vantri::quarn::ObjectPath path = vantri::quarn::ObjectPath::Parse("fuzz.quarn").value();
};

void ReadAll(const vantri::quarn::FileReader& reader) {
  auto stream = reader.ReadTaskStream(vantri::quarn::ReadBatchParams::RangeFull(), 1024);
  if (!stream.ok()) return;
  for (int batch = 0; batch < kMaxBatches; ++batch) {
    auto next = (*stream)->Next();
    if (!next.has_value()) return;
    if (!next->ok()) return;
    if (!(*next)->decode().ok()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Destroyed at exit before the executors are joined (see `io_pool`).
  static Harness harness_at_exit;
  Harness* harness = &harness_at_exit;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Straight into the store's client: a whole upload buffer per input would
  // make every run slow.
  if (!harness->store->inner->Put(harness->path, vantri::quarn::ByteBuffer::CopyOf(bytes)).ok()) {
    return 0;
  }
  vantri::quarn::CachedFileSize file_size{0};
  auto file = vantri::quarn::ScanScheduler::OpenFile(harness->scheduler, harness->path, &file_size);
  if (!file.ok()) return 0;
  auto reader = vantri::quarn::FileReader::TryOpen(*file, std::nullopt, nullptr);
  if (!reader.ok()) return 0;
  ReadAll(**reader);
  for (uint32_t i = 0; i < (*reader)->metadata().file_buffers.size(); ++i) {
    (void)(*reader)->ReadGlobalBuffer(i);
  }
  return 0;
}
