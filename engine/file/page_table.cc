#include "engine/file/page_table.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace page_table_detail {

uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void AppendU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace page_table_detail

void PageTable::Set(int32_t field_id, int32_t batch_id, LegacyPageInfo info) {
  pages_[field_id][batch_id] = info;
}

std::optional<LegacyPageInfo> PageTable::Get(int32_t field_id, int32_t batch_id) const {
  auto field = pages_.find(field_id);
  if (field == pages_.end()) return std::nullopt;
  auto batch = field->second.find(batch_id);
  if (batch == field->second.end()) return std::nullopt;
  return batch->second;
}

Result<PageTable> PageTable::Load(Reader& reader, uint64_t position, int32_t min_field_id,
                                  int32_t max_field_id, int32_t num_batches) {
  if (max_field_id < min_field_id) {
    return Error::Internal(
        StrFormat("max_field_id {} is less than min_field_id {}", max_field_id, min_field_id));
  }
  if (num_batches < 0) {
    return Error::InvalidInputMessage(
        StrFormat("a page table cannot have {} batches", num_batches));
  }
  const uint64_t fields =
      static_cast<uint64_t>(static_cast<int64_t>(max_field_id) - min_field_id + 1);
  // Below 2^63: fewer than 2^32 fields times fewer than 2^31 batches.
  const uint64_t entries = fields * static_cast<uint64_t>(num_batches);
  PageTable table;
  if (entries > UINT64_MAX / 16) {
    return Error::IOMessage(StrFormat("page table of {} entries in {} is too large", entries,
                                      reader.path().ToString()));
  }
  const uint64_t bytes = entries * 16;
  if (bytes > 0) {
    // The counts come from file metadata: a damaged one must not drive a huge read.
    ASSIGN_OR_RETURN(uint64_t size, reader.Size());
    if (position > size || bytes > size - position) {
      return Error::IOMessage(
          StrFormat("page table of {} bytes at {} extends beyond the file of {} bytes in {}", bytes,
                    position, size, reader.path().ToString()));
    }
  }
  ByteBuffer data;
  if (bytes > 0) {
    ASSIGN_OR_RETURN(data, reader.GetRange(position, position + bytes));
    if (data.size() != bytes) {
      return Error::IOMessage(StrFormat("short read of the page table in {}: {} of {} bytes",
                                        reader.path().ToString(), data.size(), bytes));
    }
  }
  const uint8_t* p = data.data();
  for (uint64_t i = 0; i < fields; ++i) {
    BatchPages& batches =
        table.pages_[static_cast<int32_t>(min_field_id + static_cast<int64_t>(i))];
    for (int32_t b = 0; b < num_batches; ++b) {
      const uint64_t k = i * static_cast<uint64_t>(num_batches) + static_cast<uint64_t>(b);
      batches[b] = LegacyPageInfo{page_table_detail::ReadU64(p + 16 * k),
                                  page_table_detail::ReadU64(p + 16 * k + 8)};
    }
  }
  return table;
}

Result<uint64_t> PageTable::Write(Writer& writer, int32_t field_id_offset) const {
  if (pages_.empty()) return Error::InvalidInputMessage("empty page table");
  const int32_t first = pages_.begin()->first;
  if (first < field_id_offset) {
    return Error::InvalidInputMessage(StrFormat(
        "field_id_offset {} is greater than the minimum field_id {}", field_id_offset, first));
  }
  const int32_t last = pages_.rbegin()->first;
  ASSIGN_OR_RETURN(uint64_t start, writer.Tell());
  int64_t num_batches = 0;
  for (const auto& [field, batches] : pages_) {
    if (!batches.empty())
      num_batches = std::max<int64_t>(num_batches, batches.rbegin()->first + 1LL);
  }
  std::string bytes;
  bytes.reserve(
      static_cast<size_t>((static_cast<int64_t>(last) - field_id_offset + 1) * num_batches * 16));
  for (int64_t f = field_id_offset; f <= last; ++f) {
    for (int64_t b = 0; b < num_batches; ++b) {
      const std::optional<LegacyPageInfo> info =
          Get(static_cast<int32_t>(f), static_cast<int32_t>(b));
      page_table_detail::AppendU64(&bytes, info ? info->position : 0);
      page_table_detail::AppendU64(&bytes, info ? info->length : 0);
    }
  }
  TRY(writer.Write(bytes));
  return start;
}

uint64_t PageTable::DeepSizeOf() const {
  // One map node per field and per entry, each about the size of its value
  // plus the node's links.
  constexpr uint64_t kNode = 48;
  uint64_t size = sizeof(PageTable);
  for (const auto& [field, batches] : pages_) {
    size += kNode + sizeof(BatchPages) + batches.size() * (kNode + sizeof(LegacyPageInfo));
  }
  return size;
}

}  // namespace vantri::quarn
