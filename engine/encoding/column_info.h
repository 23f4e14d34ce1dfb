// Descriptions of a data file's stored columns as the read path receives them
// from the file reader: columns, their pages and the page encodings, plus the
// decoder options of one read.
//
// Thread safety: immutable values once built; shared by reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "engine/encoding/format.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// (file position, size) of one stored buffer.
struct BufferLocation {
  uint64_t position = 0;
  uint64_t size = 0;
  friend bool operator==(const BufferLocation&, const BufferLocation&) = default;
};

// How one page is encoded: a 2.0 `ArrayEncoding` (legacy) or a 2.1+
// `PageLayout` (structural).
class PageDescription {
 public:
  PageDescription() = default;
  explicit PageDescription(encodings::ArrayEncoding legacy) : value_(std::move(legacy)) {}
  explicit PageDescription(encodings21::PageLayout layout) : value_(std::move(layout)) {}

  bool is_structural() const { return std::holds_alternative<encodings21::PageLayout>(value_); }
  // Internal "Expected a legacy encoding" on a structural page.
  Result<const encodings::ArrayEncoding*> legacy_encoding() const;
  // Internal "Expected a structural encoding" on a legacy page.
  Result<const encodings21::PageLayout*> structural_layout() const;

  friend bool operator==(const PageDescription&, const PageDescription&) = default;

 private:
  std::variant<encodings::ArrayEncoding, encodings21::PageLayout> value_;
};

// One page of a column.
struct PageInfo {
  uint64_t num_rows = 0;
  // Scheduling priority as the file reader sets it; synthetic pages carry 0.
  uint64_t priority = 0;
  PageDescription encoding;
  std::vector<BufferLocation> buffer_offsets_and_sizes;
};

// One stored column. `index` 4294967295 marks the synthetic root column of
// the legacy route.
struct ColumnInfo {
  uint32_t index = 0;
  std::shared_ptr<const std::vector<PageInfo>> page_infos =
      std::make_shared<const std::vector<PageInfo>>();
  std::shared_ptr<const std::vector<BufferLocation>> buffer_offsets_and_sizes =
      std::make_shared<const std::vector<BufferLocation>>();
  // Absent when the file's column metadata carries none.
  std::optional<encodings::ColumnEncoding> encoding;

  // A column is structural when its first page is; a column without pages
  // is legacy.
  bool is_structural() const {
    return !page_infos->empty() && page_infos->front().encoding.is_structural();
  }
};

using ColumnInfoPtr = std::shared_ptr<const ColumnInfo>;

// Decoder options of one read.
struct DecoderConfig {
  bool cache_repetition_index = false;
  bool validate_on_decode = false;
  friend bool operator==(const DecoderConfig&, const DecoderConfig&) = default;
};

}  // namespace vantri::quarn
