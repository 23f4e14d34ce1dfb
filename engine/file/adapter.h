// `FileReaderAdapter`: how a fragment reads one data file of format 2.x. Each
// request names the fields it wants by schema; the adapter turns them into
// the file's columns through the fragment's field-id to column map and hands
// the read to the shared `FileReader`.
//
// Thread safety: immutable; copies share the reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/file/reader.h"

namespace vantri::quarn {

// The caller's per-field storage figures; only `stored_bytes` is filled here.
struct FieldStorageStats {
  uint64_t stored_bytes = 0;
};

class FileReaderAdapter {
 public:
  FileReaderAdapter(std::shared_ptr<const FileReader> reader,
                    std::shared_ptr<const Schema> projection,
                    std::shared_ptr<const std::map<uint32_t, uint32_t>> field_id_to_column_idx,
                    FileScheduler file_scheduler, uint32_t default_priority);

  std::string DebugString() const;

  Result<std::unique_ptr<PendingBatchStream>> ReadRange(
      uint64_t start, uint64_t end, uint32_t batch_size,
      std::shared_ptr<const Schema> projection) const;
  Result<std::unique_ptr<PendingBatchStream>> ReadRanges(
      std::vector<RowRange> ranges, uint32_t batch_size,
      std::shared_ptr<const Schema> projection) const;
  Result<std::unique_ptr<PendingBatchStream>> ReadAll(
      uint32_t batch_size, std::shared_ptr<const Schema> projection) const;
  // With a priority the read goes through its own I/O at base priority
  // (priority << 32) | default_priority.
  Result<std::unique_ptr<PendingBatchStream>> Take(std::vector<uint32_t> offsets,
                                                   uint32_t batch_size,
                                                   std::shared_ptr<const Schema> projection,
                                                   std::optional<uint32_t> priority) const;

  // The low 32 bits of the file's row count.
  uint32_t num_rows() const;
  const std::shared_ptr<const Schema>& projection() const { return projection_; }
  // Adds the page bytes of every column to the field that owns it; fields
  // absent from `stats` are not added.
  void AddStorageSizes(std::map<uint32_t, FieldStorageStats>* stats) const;
  std::unique_ptr<FileReaderAdapter> CloneBoxed() const;
  bool is_older_format() const { return false; }

 private:
  Result<std::unique_ptr<PendingBatchStream>> Read(const FileReader& reader,
                                                   const ReadBatchParams& params,
                                                   uint32_t batch_size,
                                                   const Schema& projection) const;

  std::shared_ptr<const FileReader> reader_;
  std::shared_ptr<const Schema> projection_;
  std::shared_ptr<const std::map<uint32_t, uint32_t>> field_id_to_column_idx_;
  FileScheduler file_scheduler_;
  uint32_t default_priority_;
};

}  // namespace vantri::quarn
