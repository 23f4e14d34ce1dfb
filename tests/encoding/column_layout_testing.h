// Test helper: lays the output of the column encoders (pages, finished
// columns and out-of-line buffers) into one in-memory file and describes its
// columns exactly as a data file reader hands them to the decode stream.
//
// Layout: the out-of-line buffers at the positions the sink handed out (the
// sink must have started at position 0), then every page's buffers, then
// every column's buffers; each buffer starts at a multiple of the alignment.
// Pages of one column are listed in the order they were added (the order
// the encoder produced them), each with priority = its first row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/encoding/column_info.h"
#include "engine/encoding/decode_stream.h"
#include "engine/encoding/field_encoder.h"
#include "engine/encoding/v2_decode.h"
#include "lib/base/strings.h"

namespace vantri::quarn::column_layout {

struct ColumnLayout {
  std::string bytes;
  std::vector<ColumnInfoPtr> columns;

  std::shared_ptr<InMemoryEncodingsIo> Io() const {
    return std::make_shared<InMemoryEncodingsIo>(QuarnBuffer::CopyOf(bytes));
  }
};

class ColumnLayoutBuilder {
 public:
  explicit ColumnLayoutBuilder(uint64_t alignment = 64) : alignment_(alignment) {}

  // Out-of-line buffers at the positions an `ExternalBufferSink` (started at
  // position 0) handed out. REQUIRES: called before any page is added.
  Status AddExternal(std::vector<std::pair<uint64_t, QuarnBuffer>> buffers) {
    std::sort(buffers.begin(), buffers.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [position, bytes] : buffers) {
      if (position < bytes_.size()) {
        return Error::Internal(StrFormat("external buffer at {} overlaps earlier bytes", position));
      }
      bytes_.resize(position, '\0');
      Append(bytes);
    }
    return Status::OK();
  }

  // Pages in the order the encoder produced them.
  void AddPage(FinishedPage page) { pages_.push_back(std::move(page)); }

  // `columns[i]` is column i; their final pages join the column's pages.
  Result<ColumnLayout> Finish(std::vector<FinishedColumn> columns) {
    for (FinishedColumn& column : columns) {
      for (FinishedPage& page : column.final_pages) pages_.push_back(std::move(page));
    }
    std::vector<std::vector<PageInfo>> page_infos(columns.size());
    std::vector<std::vector<uint64_t>> page_rows(columns.size());
    std::stable_sort(pages_.begin(), pages_.end(),
                     [](const auto& a, const auto& b) { return a.column_index < b.column_index; });
    for (FinishedPage& page : pages_) {
      if (page.column_index >= columns.size()) {
        return Error::Internal(StrFormat("page of unknown column {}", page.column_index));
      }
      PageInfo info;
      info.num_rows = page.num_rows;
      info.priority = page.row_number;
      info.encoding = std::move(page.description);
      for (const QuarnBuffer& b : page.data) info.buffer_offsets_and_sizes.push_back(Append(b));
      page_infos[page.column_index].push_back(std::move(info));
    }
    ColumnLayout layout;
    for (size_t i = 0; i < columns.size(); ++i) {
      auto column = std::make_shared<ColumnInfo>();
      column->index = static_cast<uint32_t>(i);
      column->page_infos = std::make_shared<const std::vector<PageInfo>>(std::move(page_infos[i]));
      std::vector<BufferLocation> buffers;
      for (const QuarnBuffer& b : columns[i].column_buffers) buffers.push_back(Append(b));
      column->buffer_offsets_and_sizes =
          std::make_shared<const std::vector<BufferLocation>>(std::move(buffers));
      column->encoding = std::move(columns[i].encoding);
      layout.columns.push_back(std::move(column));
    }
    layout.bytes = std::move(bytes_);
    return layout;
  }

 private:
  BufferLocation Append(const QuarnBuffer& b) {
    bytes_.resize((bytes_.size() + alignment_ - 1) / alignment_ * alignment_, '\0');
    BufferLocation location{bytes_.size(), b.size()};
    if (b.size() > 0) bytes_.append(reinterpret_cast<const char*>(b.data()), b.size());
    return location;
  }

  uint64_t alignment_;
  std::string bytes_;
  std::vector<FinishedPage> pages_;
};

}  // namespace vantri::quarn::column_layout
