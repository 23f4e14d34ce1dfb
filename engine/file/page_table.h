// The page table of an older-format (0.x) data file: for every field id and
// batch id, where the field's page of that batch lies and how many values it
// holds.
//
// On disk: one run of little-endian 64-bit integers, (position, length) per
// entry, field-major (entry of field f, batch b at index
// (f - first field) x batches + b), 16 bytes per entry, no header or checksum:
// its size follows from the field-id range and the batch count the caller
// takes from the file metadata. Pairs without a page are stored as (0, 0).
//
// Thread safety: a writer owns its table; a loaded table is immutable and may
// be shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "engine/io/reader.h"
#include "engine/io/writer.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct LegacyPageInfo {
  // File position of the page.
  uint64_t position = 0;
  // Values in the page (offsets, lists + 1, for a list field's offsets page).
  uint64_t length = 0;
  friend bool operator==(const LegacyPageInfo&, const LegacyPageInfo&) = default;
};

class PageTable {
 public:
  using BatchPages = std::map<int32_t, LegacyPageInfo>;

  // Stores the entry of (field, batch), replacing an earlier one.
  void Set(int32_t field_id, int32_t batch_id, LegacyPageInfo info);
  std::optional<LegacyPageInfo> Get(int32_t field_id, int32_t batch_id) const;
  const std::map<int32_t, BatchPages>& pages() const { return pages_; }

  // Reads the table of fields `min_field_id`..`max_field_id` over
  // `num_batches` batches starting at `position`, in one read. Every field id
  // of the range is present afterwards (with no batches when `num_batches` is
  // 0). Errors: Internal "max_field_id {} is less than min_field_id {}";
  // InvalidInput for a negative batch count; IO when the table would not fit
  // in the file (a damaged position or count, refused before anything is
  // read); the read's own error.
  static Result<PageTable> Load(Reader& reader, uint64_t position, int32_t min_field_id,
                                int32_t max_field_id, int32_t num_batches);

  // Appends the table, field ids from `field_id_offset` to the largest one
  // and batches 0 to the largest batch id of any field, and returns where it
  // starts. Errors: InvalidInput "empty page table"; InvalidInput
  // "field_id_offset {} is greater than the minimum field_id {}"; the
  // writer's errors. Nothing is written on the first two.
  Result<uint64_t> Write(Writer& writer, int32_t field_id_offset) const;

  // Estimated heap size, for cache weighing.
  uint64_t DeepSizeOf() const;

 private:
  std::map<int32_t, BatchPages> pages_;
};

}  // namespace vantri::quarn
