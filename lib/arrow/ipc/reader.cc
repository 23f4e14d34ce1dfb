#include <zstd.h>

#include <cstring>
#include <limits>
#include <map>

#include "lib/arrow/compute.h"
#include "lib/arrow/ipc/format_internal.h"
#include "lib/arrow/ipc/ipc.h"
#include "lib/base/strings.h"

namespace vantri::arrow::ipc {
namespace reader_detail {

using fb::FbTable;
using fb::FbVector;

// Rows per array that a reader accepts; longer claims are treated as damage.
inline constexpr int64_t kMaxArrayLength = std::numeric_limits<int32_t>::max();

struct ZstdDctxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// Bytes a message may decompress to or copy: a hostile body can point many
// buffers at the same highly compressed bytes.
int64_t ExpansionBudget(int64_t body_length) {
  constexpr int64_t kBase = int64_t{64} << 20;
  constexpr int64_t kRatio = 1024;
  return kBase +
         std::min<int64_t>(body_length, std::numeric_limits<int64_t>::max() / (2 * kRatio)) *
             kRatio;
}

Status TakeFromBudget(int64_t n, int64_t* budget) {
  if (n > *budget) return Invalid("IPC message expands beyond the decoding limit");
  *budget -= n;
  return Status::OK();
}

// Decompresses one frame sequence that must produce exactly `expected` bytes.
// Memory grows with the output actually produced, never with the claim alone.
Result<BufferPtr> DecompressZstd(const uint8_t* src, size_t n, int64_t expected, int64_t* budget) {
  TRY(TakeFromBudget(expected, budget));
  std::unique_ptr<ZSTD_DCtx, ZstdDctxDeleter> ctx(ZSTD_createDCtx());
  if (ctx == nullptr) return MemoryError("cannot create a ZSTD decompression context");
  std::string out(static_cast<size_t>(std::min<int64_t>(expected, 1 << 16)), '\0');
  ZSTD_inBuffer in{src, n, 0};
  size_t produced = 0;
  while (true) {
    if (produced == out.size() && static_cast<int64_t>(produced) < expected) {
      out.resize(
          static_cast<size_t>(std::min<int64_t>(expected, 2 * static_cast<int64_t>(produced) + 1)));
    }
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const size_t consumed_before = in.pos;
    const size_t ret = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(ret)) {
      return Invalid(StrCat("ZSTD decompression failed: ", ZSTD_getErrorName(ret)));
    }
    const bool progressed = o.pos > produced || in.pos > consumed_before;
    produced = o.pos;
    if (ret == 0 && in.pos == in.size) break;
    if (!progressed) {
      return Invalid(static_cast<int64_t>(produced) == expected
                         ? "compressed IPC buffer is longer than its stated length"
                         : "compressed IPC buffer is truncated");
    }
  }
  if (static_cast<int64_t>(produced) != expected) {
    return Invalid(
        StrFormat("compressed IPC buffer holds {} bytes, {} stated", produced, expected));
  }
  return BufferPtr(Buffer::CopyOf(out.data(), expected));
}

// Decodes the arrays of one RecordBatch table.
class BatchDecoder {
 public:
  BatchDecoder(const BufferPtr& file, const internal::MessageView& message,
               const std::vector<int64_t>* dictionary_ids,
               const std::map<int64_t, ArrayPtr>* dictionaries)
      : file_(file),
        body_offset_(message.body_offset),
        body_length_(message.body_length),
        budget_(ExpansionBudget(message.body_length)),
        dictionary_ids_(dictionary_ids),
        dictionaries_(dictionaries) {}

  Result<RecordBatchPtr> Decode(const FbTable& batch, const SchemaPtr& schema) {
    ASSIGN_OR_RETURN(int64_t length, batch.Scalar<int64_t>(0, 0));
    if (length < 0 || length > kMaxArrayLength) {
      return Invalid(StrFormat("IPC record batch length {} out of range", length));
    }
    ASSIGN_OR_RETURN(std::optional<FbVector> nodes, batch.Vector(1, internal::kFieldNodeSize));
    ASSIGN_OR_RETURN(std::optional<FbVector> buffers, batch.Vector(2, internal::kBufferSpecSize));
    if (nodes) nodes_ = *nodes;
    if (buffers) buffers_ = *buffers;
    ASSIGN_OR_RETURN(std::optional<FbTable> compression, batch.Table(3));
    if (compression) {
      ASSIGN_OR_RETURN(int8_t codec, compression->Scalar<int8_t>(0, internal::kCodecLz4Frame));
      ASSIGN_OR_RETURN(int8_t method, compression->Scalar<int8_t>(1, 0));
      if (codec != internal::kCodecZstd) {
        return NotImplemented(StrFormat("IPC body compression codec {} is not supported", codec));
      }
      if (method != 0) return NotImplemented("IPC body compression method is not supported");
      compressed_ = true;
    }
    ArrayVector columns;
    for (const FieldPtr& field : schema->fields()) {
      ASSIGN_OR_RETURN(ArrayPtr column, ReadArray(field->type(), 0));
      columns.push_back(std::move(column));
    }
    return RecordBatch::Make(schema, std::move(columns), length);
  }

 private:
  Result<BufferPtr> NextBuffer() {
    if (next_buffer_ >= buffers_.size()) return Invalid("IPC record batch has too few buffers");
    const int64_t offset = buffers_.ScalarAt<int64_t>(next_buffer_, 0);
    const int64_t length = buffers_.ScalarAt<int64_t>(next_buffer_, 8);
    ++next_buffer_;
    if (offset < 0 || length < 0 || offset > body_length_ || length > body_length_ - offset) {
      return Invalid("IPC buffer lies outside the message body");
    }
    if (length == 0) return BufferPtr();
    const uint8_t* data = file_->data() + body_offset_ + offset;
    int64_t size = length;
    if (compressed_) {
      if (length < 8) return Invalid("compressed IPC buffer without its length prefix");
      int64_t uncompressed;
      std::memcpy(&uncompressed, data, 8);
      data += 8;
      size -= 8;
      if (uncompressed >= 0) {
        return DecompressZstd(data, static_cast<size_t>(size), uncompressed, &budget_);
      }
      if (uncompressed != -1) return Invalid("negative length of a compressed IPC buffer");
    }
    if (reinterpret_cast<uintptr_t>(data) % 8 != 0) {
      TRY(TakeFromBudget(size, &budget_));
      return BufferPtr(Buffer::CopyOf(data, size));
    }
    return Buffer::Wrap(data, size, file_);
  }

  // Value buffers may not be absent; an empty one stands for a zero-length buffer.
  Result<BufferPtr> NextValues() {
    ASSIGN_OR_RETURN(BufferPtr b, NextBuffer());
    if (b == nullptr) return BufferPtr(Buffer::Allocate(0));
    return b;
  }

  Result<ArrayPtr> ReadArray(const DataTypePtr& type, int depth) {
    if (depth > internal::kMaxNesting) return Invalid("IPC arrays nested too deeply");
    if (next_node_ >= nodes_.size()) return Invalid("IPC record batch has too few field nodes");
    const int64_t length = nodes_.ScalarAt<int64_t>(next_node_, 0);
    const int64_t null_count = nodes_.ScalarAt<int64_t>(next_node_, 8);
    ++next_node_;
    if (length < 0 || length > kMaxArrayLength || null_count < 0 || null_count > length) {
      return Invalid(StrFormat("IPC field node of length {} and null count {} is invalid", length,
                               null_count));
    }
    const DataType& t = *type;
    if (t.id() == Type::kNull) return Array::Make(type, length, {nullptr});
    ASSIGN_OR_RETURN(BufferPtr validity, NextBuffer());
    std::vector<BufferPtr> buffers{validity};
    ArrayVector children;
    ArrayPtr dictionary;
    switch (t.id()) {
      case Type::kUtf8:
      case Type::kBinary:
      case Type::kLargeUtf8:
      case Type::kLargeBinary: {
        ASSIGN_OR_RETURN(BufferPtr offsets, NextValues());
        ASSIGN_OR_RETURN(BufferPtr data, NextBuffer());
        buffers.push_back(std::move(offsets));
        buffers.push_back(std::move(data));
        break;
      }
      case Type::kList:
      case Type::kLargeList:
      case Type::kMap: {
        ASSIGN_OR_RETURN(BufferPtr offsets, NextValues());
        buffers.push_back(std::move(offsets));
        ASSIGN_OR_RETURN(ArrayPtr child, ReadArray(t.field(0)->type(), depth + 1));
        children.push_back(std::move(child));
        break;
      }
      case Type::kFixedSizeList: {
        ASSIGN_OR_RETURN(ArrayPtr child, ReadArray(t.field(0)->type(), depth + 1));
        children.push_back(std::move(child));
        break;
      }
      case Type::kStruct:
        for (const FieldPtr& f : t.fields()) {
          ASSIGN_OR_RETURN(ArrayPtr child, ReadArray(f->type(), depth + 1));
          children.push_back(std::move(child));
        }
        break;
      case Type::kDictionary: {
        ASSIGN_OR_RETURN(BufferPtr keys, NextValues());
        buffers.push_back(std::move(keys));
        if (dictionary_ids_ == nullptr || next_dictionary_ >= dictionary_ids_->size()) {
          return Invalid("dictionary-encoded IPC field without a dictionary id");
        }
        const int64_t id = (*dictionary_ids_)[next_dictionary_++];
        auto it = dictionaries_->find(id);
        if (it == dictionaries_->end()) {
          return Invalid(StrFormat("IPC dictionary {} has not been read", id));
        }
        dictionary = it->second;
        break;
      }
      default: {
        ASSIGN_OR_RETURN(BufferPtr values, NextValues());
        buffers.push_back(std::move(values));
        break;
      }
    }
    ASSIGN_OR_RETURN(ArrayPtr array, Array::Make(type, length, std::move(buffers),
                                                 std::move(children), std::move(dictionary)));
    if (array->null_count() != null_count) {
      return Invalid(StrFormat("IPC field node states {} nulls, its validity holds {}", null_count,
                               array->null_count()));
    }
    return array;
  }

  BufferPtr file_;
  int64_t body_offset_;
  int64_t body_length_;
  int64_t budget_;
  const std::vector<int64_t>* dictionary_ids_;
  const std::map<int64_t, ArrayPtr>* dictionaries_;
  FbVector nodes_;
  FbVector buffers_;
  uint32_t next_node_ = 0;
  uint32_t next_buffer_ = 0;
  size_t next_dictionary_ = 0;
  bool compressed_ = false;
};

// Reads a DictionaryBatch message into `dictionaries`.
Status ReadDictionary(const BufferPtr& file, const internal::MessageView& message,
                      const internal::DictionaryLayout& layout,
                      std::map<int64_t, ArrayPtr>* dictionaries) {
  ASSIGN_OR_RETURN(int64_t id, message.header->Scalar<int64_t>(0, 0));
  ASSIGN_OR_RETURN(std::optional<FbTable> data, message.header->Table(1));
  ASSIGN_OR_RETURN(uint8_t is_delta, message.header->Scalar<uint8_t>(2, 0));
  if (!data) return Invalid("IPC dictionary batch without data");
  auto type = layout.value_types.find(id);
  if (type == layout.value_types.end()) {
    return Invalid(StrFormat("IPC dictionary {} belongs to no field", id));
  }
  const SchemaPtr schema = MakeSchema({MakeField("dictionary", type->second, true)});
  BatchDecoder decoder(file, message, nullptr, nullptr);
  ASSIGN_OR_RETURN(RecordBatchPtr batch, decoder.Decode(*data, schema));
  ArrayPtr values = batch->column(0);
  auto existing = dictionaries->find(id);
  if (is_delta != 0) {
    if (existing == dictionaries->end()) {
      return Invalid(StrFormat("IPC dictionary delta {} before its dictionary", id));
    }
    ASSIGN_OR_RETURN(values, Concat({existing->second, values}));
  }
  (*dictionaries)[id] = std::move(values);
  return Status::OK();
}

// Buffers are read in place; bytes that start off an 8-byte boundary are copied
// once so that every well-placed buffer inside them is aligned.
BufferPtr Aligned(BufferPtr bytes) {
  if (bytes->IsAligned(8)) return bytes;
  return Buffer::CopyOf(bytes->data(), bytes->size());
}

struct BlockInfo {
  int64_t offset;
  int32_t metadata_length;
  int64_t body_length;
};

Result<std::vector<BlockInfo>> ReadBlocks(const FbTable& footer, int slot) {
  std::vector<BlockInfo> out;
  ASSIGN_OR_RETURN(std::optional<FbVector> blocks, footer.Vector(slot, internal::kBlockSize));
  if (!blocks) return out;
  for (uint32_t i = 0; i < blocks->size(); ++i) {
    out.push_back({blocks->ScalarAt<int64_t>(i, 0), blocks->ScalarAt<int32_t>(i, 8),
                   blocks->ScalarAt<int64_t>(i, 16)});
  }
  return out;
}

}  // namespace reader_detail

using reader_detail::BatchDecoder;
using reader_detail::BlockInfo;

struct IpcFileReader::Impl {
  BufferPtr file;
  SchemaPtr schema;
  internal::DictionaryLayout layout;
  std::map<int64_t, ArrayPtr> dictionaries;
  std::vector<BlockInfo> record_blocks;

  Result<internal::MessageView> MessageAt(const BlockInfo& block, uint8_t want) const {
    if (block.offset < 8 || block.offset >= file->size()) {
      return Invalid(StrFormat("IPC file block at {} out of range", block.offset));
    }
    ASSIGN_OR_RETURN(internal::MessageView m, internal::ReadMessage(file->view(), block.offset));
    if (m.end_of_stream || m.header_type != want) {
      return Invalid(
          StrFormat("IPC file block at {} holds the wrong kind of message", block.offset));
    }
    return m;
  }
};

IpcFileReader::IpcFileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcFileReader::~IpcFileReader() = default;

Result<std::unique_ptr<IpcFileReader>> IpcFileReader::Open(BufferPtr file) {
  if (file == nullptr) return Invalid("IPC file without bytes");
  file = reader_detail::Aligned(std::move(file));
  const std::string_view bytes = file->view();
  const size_t magic = internal::kFileMagic.size();
  // Leading magic and padding, footer length and trailing magic.
  if (bytes.size() < 8 + 4 + magic) return Invalid("IPC file is too short");
  if (bytes.substr(0, magic) != internal::kFileMagic ||
      bytes.substr(bytes.size() - magic) != internal::kFileMagic) {
    return Invalid("not an IPC file: magic bytes missing");
  }
  int32_t footer_length;
  std::memcpy(&footer_length, bytes.data() + bytes.size() - magic - 4, 4);
  const int64_t footer_end = static_cast<int64_t>(bytes.size() - magic - 4);
  if (footer_length <= 0 || footer_length > footer_end - 8) {
    return Invalid(StrFormat("IPC file footer length {} out of range", footer_length));
  }
  const std::string_view footer_bytes = bytes.substr(
      static_cast<size_t>(footer_end - footer_length), static_cast<size_t>(footer_length));
  ASSIGN_OR_RETURN(fb::FbTable footer, fb::FbTable::Root(footer_bytes));
  auto impl = std::make_unique<Impl>();
  impl->file = file;
  ASSIGN_OR_RETURN(std::optional<fb::FbTable> schema, footer.Table(1));
  if (!schema) return Invalid("IPC file footer without a schema");
  ASSIGN_OR_RETURN(impl->schema, internal::DecodeSchema(*schema, &impl->layout));
  ASSIGN_OR_RETURN(std::vector<BlockInfo> dictionary_blocks, reader_detail::ReadBlocks(footer, 2));
  ASSIGN_OR_RETURN(impl->record_blocks, reader_detail::ReadBlocks(footer, 3));
  if (impl->record_blocks.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Invalid("IPC file lists too many record batches");
  }
  for (const BlockInfo& block : dictionary_blocks) {
    ASSIGN_OR_RETURN(internal::MessageView m,
                     impl->MessageAt(block, internal::kHeaderDictionaryBatch));
    TRY(reader_detail::ReadDictionary(file, m, impl->layout, &impl->dictionaries));
  }
  return std::unique_ptr<IpcFileReader>(new IpcFileReader(std::move(impl)));
}

const SchemaPtr& IpcFileReader::schema() const { return impl_->schema; }
int IpcFileReader::num_record_batches() const {
  return static_cast<int>(impl_->record_blocks.size());
}

Result<RecordBatchPtr> IpcFileReader::ReadRecordBatch(int i) const {
  if (i < 0 || i >= num_record_batches()) {
    return IndexOutOfRange(StrFormat("record batch {} of {}", i, num_record_batches()));
  }
  ASSIGN_OR_RETURN(
      internal::MessageView m,
      impl_->MessageAt(impl_->record_blocks[static_cast<size_t>(i)], internal::kHeaderRecordBatch));
  BatchDecoder decoder(impl_->file, m, &impl_->layout.field_ids, &impl_->dictionaries);
  return decoder.Decode(*m.header, impl_->schema);
}

struct IpcStreamReader::Impl {
  BufferPtr bytes;
  SchemaPtr schema;
  internal::DictionaryLayout layout;
  std::map<int64_t, ArrayPtr> dictionaries;
  int64_t position = 0;
  bool done = false;
};

IpcStreamReader::IpcStreamReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcStreamReader::~IpcStreamReader() = default;

Result<std::unique_ptr<IpcStreamReader>> IpcStreamReader::Open(BufferPtr stream) {
  if (stream == nullptr) return Invalid("IPC stream without bytes");
  auto impl = std::make_unique<Impl>();
  impl->bytes = reader_detail::Aligned(std::move(stream));
  ASSIGN_OR_RETURN(internal::MessageView m, internal::ReadMessage(impl->bytes->view(), 0));
  if (m.end_of_stream || m.header_type != internal::kHeaderSchema) {
    return Invalid("IPC stream does not begin with a schema message");
  }
  ASSIGN_OR_RETURN(impl->schema, internal::DecodeSchema(*m.header, &impl->layout));
  impl->position = m.next_offset;
  return std::unique_ptr<IpcStreamReader>(new IpcStreamReader(std::move(impl)));
}

SchemaPtr IpcStreamReader::schema() const { return impl_->schema; }

std::optional<Result<RecordBatchPtr>> IpcStreamReader::Next() {
  Impl& s = *impl_;
  while (!s.done) {
    Result<internal::MessageView> read = internal::ReadMessage(s.bytes->view(), s.position);
    if (!read.ok()) {
      s.done = true;
      return Result<RecordBatchPtr>(read.status());
    }
    const internal::MessageView& m = *read;
    s.position = m.next_offset;
    if (m.end_of_stream) break;
    Status status;
    switch (m.header_type) {
      case internal::kHeaderDictionaryBatch:
        status = reader_detail::ReadDictionary(s.bytes, m, s.layout, &s.dictionaries);
        break;
      case internal::kHeaderRecordBatch: {
        BatchDecoder decoder(s.bytes, m, &s.layout.field_ids, &s.dictionaries);
        Result<RecordBatchPtr> batch = decoder.Decode(*m.header, s.schema);
        if (!batch.ok()) s.done = true;
        return batch;
      }
      default:
        status = Invalid(StrFormat("unexpected IPC message type {} in a stream", m.header_type));
        break;
    }
    if (!status.ok()) {
      s.done = true;
      return Result<RecordBatchPtr>(status);
    }
  }
  s.done = true;
  return std::nullopt;
}

}  // namespace vantri::arrow::ipc
