// Feeds hostile column descriptions and file bytes to the decode stream and
// decodes every batch it yields. Any outcome but errors and batches is a
// fault.
//
// Input: schema tag (1 byte), batch size (1 byte), rows to read (1 byte),
// column count c (1 byte, at most 8); per column: column encoding tag
// (1 byte: 0 values, 1 none, 2 blob over values, 3 zone index), page count p
// (1 byte, at most 16); per page: rows (u16 LE), buffer count k (1 byte, at
// most 4), k (u32 position, u32 size) LE pairs, encoding message length
// (u16 LE) and the ArrayEncoding message. The rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/core/schema.h"
#include "engine/encoding/decode_stream.h"
#include "lib/arrow/type.h"

namespace {

namespace a = vantri::arrow;
namespace q = vantri::quarn;

// Schemas whose fields take the columns in order; tag 3 is the table the
// tests seed (a, s, l, st{x, y}).
a::SchemaPtr SchemaOf(uint8_t tag) {
  switch (tag % 6) {
    case 0:
      return a::MakeSchema({a::MakeField("a", a::Int32())});
    case 1:
      return a::MakeSchema({a::MakeField("s", a::Utf8())});
    case 2:
      return a::MakeSchema({a::MakeField("l", a::List(a::MakeField("item", a::Int32())))});
    case 3: {
      a::FieldVector st{a::MakeField("x", a::Int64(), false), a::MakeField("y", a::LargeUtf8())};
      return a::MakeSchema({a::MakeField("a", a::Int32()), a::MakeField("s", a::Utf8()),
                            a::MakeField("l", a::List(a::MakeField("item", a::Int32()))),
                            a::MakeField("st", a::Struct(st), false)});
    }
    case 4:
      return a::MakeSchema({a::MakeField("b", a::LargeBinary()),
                            a::MakeField("d", a::Dictionary(a::Int8(), a::Utf8()))});
    default:
      return a::MakeSchema(
          {a::MakeField("f", a::FixedSizeList(a::Float32(), 2)), a::MakeField("z", a::Boolean())});
  }
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool U8(uint8_t* out) {
    if (pos_ + 1 > size_) return false;
    *out = data_[pos_++];
    return true;
  }
  bool U16(uint16_t* out) {
    if (pos_ + 2 > size_) return false;
    *out = static_cast<uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* out) {
    if (pos_ + 4 > size_) return false;
    std::memcpy(out, data_ + pos_, 4);
    pos_ += 4;
    return true;
  }
  bool Bytes(size_t n, std::string_view* out) {
    if (pos_ + n > size_) return false;
    *out = std::string_view(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }
  std::string_view Rest() const {
    return std::string_view(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

bool ReadColumn(Reader& in, uint32_t index, q::ColumnInfoPtr* out) {
  uint8_t encoding_tag = 0;
  uint8_t page_count = 0;
  if (!in.U8(&encoding_tag) || !in.U8(&page_count)) return false;
  auto column = std::make_shared<q::ColumnInfo>();
  column->index = index;
  switch (encoding_tag % 4) {
    case 0:
      column->encoding = q::encodings::ColumnEncoding{q::encodings::Empty{}};
      break;
    case 1:
      break;
    case 2:
      column->encoding = q::encodings::ColumnEncoding{
          q::encodings::Blob{q::encodings::ColumnEncoding{q::encodings::Empty{}}}};
      break;
    default:
      column->encoding = q::encodings::ColumnEncoding{q::encodings::ZoneIndex{}};
      break;
  }
  std::vector<q::PageInfo> pages;
  for (uint8_t p = 0; p < page_count % 17; ++p) {
    q::PageInfo page;
    uint16_t rows = 0;
    uint8_t buffers = 0;
    if (!in.U16(&rows) || !in.U8(&buffers)) return false;
    page.num_rows = rows;
    for (uint8_t b = 0; b < buffers % 5; ++b) {
      uint32_t position = 0;
      uint32_t size = 0;
      if (!in.U32(&position) || !in.U32(&size)) return false;
      page.buffer_offsets_and_sizes.push_back({position, size});
    }
    uint16_t length = 0;
    std::string_view message;
    if (!in.U16(&length) || !in.Bytes(length, &message)) return false;
    vantri::Result<q::encodings::ArrayEncoding> encoding =
        q::encodings::DecodeArrayEncoding(message);
    if (!encoding.ok()) return false;
    page.encoding = q::PageDescription(std::move(*encoding));
    pages.push_back(std::move(page));
  }
  column->page_infos = std::make_shared<const std::vector<q::PageInfo>>(std::move(pages));
  *out = std::move(column);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  uint8_t schema_tag = 0;
  uint8_t batch_size = 0;
  uint8_t rows = 0;
  uint8_t column_count = 0;
  if (!in.U8(&schema_tag) || !in.U8(&batch_size) || !in.U8(&rows) || !in.U8(&column_count)) {
    return 0;
  }
  std::vector<q::ColumnInfoPtr> columns;
  std::vector<uint32_t> indices;
  for (uint32_t c = 0; c < column_count % 9u; ++c) {
    q::ColumnInfoPtr column;
    if (!ReadColumn(in, c, &column)) return 0;
    columns.push_back(std::move(column));
    indices.push_back(c);
  }
  vantri::Result<q::Schema> schema = q::Schema::TryFromArrow(*SchemaOf(schema_tag));
  if (!schema.ok()) return 0;
  auto io = std::make_shared<q::InMemoryEncodingsIo>(q::QuarnBuffer::CopyOf(in.Rest()));
  q::DecodeStreamConfig config;
  config.io = io;
  config.batch_size = batch_size;
  config.decoder_config.validate_on_decode = (schema_tag & 0x80) != 0;
  q::RowRequest request;
  if (schema_tag & 0x40) {
    request.rows = std::vector<uint64_t>{0, 1, 2, static_cast<uint64_t>(rows) + 3};
  } else {
    request.rows = std::vector<q::RowRange>{
        {0, rows}, {static_cast<uint64_t>(rows) + 2, static_cast<uint64_t>(rows) + 4}};
  }
  std::unique_ptr<q::PendingBatchStream> stream =
      q::OpenDecodeStream(std::move(columns), std::move(request), "", std::move(indices),
                          std::make_shared<const q::Schema>(std::move(*schema)), std::move(config));
  for (int items = 0; items < 600; ++items) {
    std::optional<vantri::Result<q::PendingBatch>> item = stream->Next();
    if (!item.has_value()) break;
    if (!item->ok()) continue;
    vantri::Result<vantri::arrow::RecordBatchPtr> batch = (*item)->decode();
    if (batch.ok()) (void)(*batch)->ToString();
  }
  return 0;
}
