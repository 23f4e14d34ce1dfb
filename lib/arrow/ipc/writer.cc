#include <zstd.h>

#include <cstring>
#include <map>

#include "lib/arrow/ipc/format_internal.h"
#include "lib/arrow/ipc/ipc.h"
#include "lib/base/strings.h"

namespace vantri::arrow::ipc {
namespace writer_detail {

using fb::FbBuilder;
using Ref = FbBuilder::Ref;

struct FieldNode {
  int64_t length;
  int64_t null_count;
};
struct BufferSpec {
  int64_t offset;
  int64_t length;
};
struct Block {
  int64_t offset;
  int32_t metadata_length;
  int32_t padding;
  int64_t body_length;
};
static_assert(sizeof(Block) == internal::kBlockSize);

// The field nodes and buffers of one batch, depth-first; null buffers are empty.
struct BodyParts {
  std::vector<FieldNode> nodes;
  std::vector<BufferPtr> buffers;
};

BufferPtr WrapBytes(const BufferPtr& owner, int64_t offset, int64_t length) {
  if (owner == nullptr || length == 0) return nullptr;
  return Buffer::Wrap(owner->data() + offset, length, owner);
}

// A bitmap of the array's window starting at bit 0.
BufferPtr BitsOf(const BufferPtr& bitmap, int64_t offset, int64_t length) {
  if (bitmap == nullptr || length == 0) return nullptr;
  if (offset % 8 == 0) return WrapBytes(bitmap, offset / 8, bits::BytesFor(length));
  return bits::CopyToNew(bitmap->data(), offset, length);
}

// Offsets of the window rebased to start at 0; sets the child range.
template <typename O>
BufferPtr RebasedOffsets(const Array& a, int64_t* first, int64_t* last) {
  const O* offsets = a.buffer(1)->data_as<O>() + a.offset();
  const int64_t n = a.length();
  if (n == 0) {
    *first = *last = 0;
    auto zero = Buffer::Allocate(sizeof(O));
    return zero;
  }
  *first = offsets[0];
  *last = offsets[n];
  if (offsets[0] == 0) return WrapBytes(a.buffer(1), a.offset() * sizeof(O), (n + 1) * sizeof(O));
  auto out = Buffer::Allocate((n + 1) * static_cast<int64_t>(sizeof(O)));
  O* dst = out->mutable_data_as<O>();
  for (int64_t i = 0; i <= n; ++i) dst[i] = offsets[i] - offsets[0];
  return out;
}

void Collect(const Array& a, BodyParts* out) {
  const DataType& t = *a.type();
  const int64_t n = a.length();
  if (t.id() == Type::kNull) {
    out->nodes.push_back({n, n});
    return;
  }
  const int64_t nulls = a.null_count();
  out->nodes.push_back({n, nulls});
  out->buffers.push_back(nulls == 0 ? nullptr : BitsOf(a.buffer(0), a.offset(), n));
  int64_t first = 0;
  int64_t last = 0;
  switch (t.id()) {
    case Type::kBoolean:
      out->buffers.push_back(BitsOf(a.buffer(1), a.offset(), n));
      return;
    case Type::kUtf8:
    case Type::kBinary:
      out->buffers.push_back(RebasedOffsets<int32_t>(a, &first, &last));
      out->buffers.push_back(WrapBytes(a.buffer(2), first, last - first));
      return;
    case Type::kLargeUtf8:
    case Type::kLargeBinary:
      out->buffers.push_back(RebasedOffsets<int64_t>(a, &first, &last));
      out->buffers.push_back(WrapBytes(a.buffer(2), first, last - first));
      return;
    case Type::kList:
    case Type::kMap:
      out->buffers.push_back(RebasedOffsets<int32_t>(a, &first, &last));
      Collect(*a.child(0)->Slice(first, last - first), out);
      return;
    case Type::kLargeList:
      out->buffers.push_back(RebasedOffsets<int64_t>(a, &first, &last));
      Collect(*a.child(0)->Slice(first, last - first), out);
      return;
    case Type::kFixedSizeList: {
      const int64_t size = t.fixed_size();
      Collect(*a.child(0)->Slice(a.offset() * size, n * size), out);
      return;
    }
    case Type::kStruct:
      for (int i = 0; i < a.num_children(); ++i) Collect(*a.field(i), out);
      return;
    case Type::kDictionary: {
      const int w = t.index_type()->byte_width();
      out->buffers.push_back(WrapBytes(a.buffer(1), a.offset() * w, n * w));
      return;
    }
    default: {
      const int w = t.byte_width();
      out->buffers.push_back(WrapBytes(a.buffer(1), a.offset() * w, n * w));
      return;
    }
  }
}

// Dictionaries of the batch's dictionary fields, depth-first.
void CollectDictionaries(const Array& a, std::vector<ArrayPtr>* out) {
  switch (a.type_id()) {
    case Type::kDictionary:
      out->push_back(a.dictionary());
      return;
    case Type::kStruct:
    case Type::kList:
    case Type::kLargeList:
    case Type::kMap:
    case Type::kFixedSizeList:
      for (const ArrayPtr& child : a.children()) CollectDictionaries(*child, out);
      return;
    default:
      return;
  }
}

int64_t PadTo(int64_t n, int64_t alignment) { return (n + alignment - 1) / alignment * alignment; }

}  // namespace writer_detail

using fb::FbBuilder;
using writer_detail::Block;
using writer_detail::BodyParts;
using writer_detail::BufferSpec;
using writer_detail::FieldNode;
using writer_detail::PadTo;
using Ref = FbBuilder::Ref;

struct IpcStreamWriter::Impl {
  SchemaPtr schema;
  ByteSink sink;
  IpcWriteOptions options;
  bool file_format = false;
  internal::DictionaryLayout layout;
  bool finished = false;
  int64_t position = 0;
  std::vector<Block> dictionary_blocks;
  std::vector<Block> record_blocks;
  std::map<int64_t, ArrayPtr> written_dictionaries;

  Status Emit(std::string_view bytes) {
    TRY(sink(bytes));
    position += static_cast<int64_t>(bytes.size());
    return Status::OK();
  }

  // Frames and emits one message; `fill` adds the header table to the builder.
  Status EmitMessage(FbBuilder& b, uint8_t header_type, fb::FbBuilder::Ref header,
                     const std::string& body, std::vector<Block>* blocks) {
    b.StartTable();
    b.ForceScalar<int16_t>(0, internal::kMetadataV5);
    b.ForceScalar<uint8_t>(1, header_type);
    b.AddRef(2, header);
    b.AddScalar<int64_t>(3, static_cast<int64_t>(body.size()), 0);
    const std::string meta = b.Finish(b.EndTable());
    const std::string framed = internal::FrameMessage(meta, options.alignment);
    if (blocks != nullptr) {
      blocks->push_back(Block{position, static_cast<int32_t>(framed.size()), 0,
                              static_cast<int64_t>(body.size())});
    }
    TRY(Emit(framed));
    return Emit(body);
  }

  Status Start() {
    if (options.alignment != 8 && options.alignment != 64) {
      return Invalid(StrFormat("IPC alignment must be 8 or 64, not {}", options.alignment));
    }
    ASSIGN_OR_RETURN(layout, internal::LayoutForWriting(*schema));
    if (file_format) {
      std::string header(static_cast<size_t>(options.alignment), '\0');
      std::memcpy(header.data(), internal::kFileMagic.data(), internal::kFileMagic.size());
      TRY(Emit(header));
    }
    FbBuilder b;
    const fb::FbBuilder::Ref s = internal::EncodeSchema(b, *schema, layout);
    return EmitMessage(b, internal::kHeaderSchema, s, std::string(), nullptr);
  }

  // Appends one buffer to the body, compressed when asked; returns its spec.
  Result<BufferSpec> AppendBuffer(const BufferPtr& buffer, std::string* body) {
    const int64_t start = static_cast<int64_t>(body->size());
    const int64_t n = buffer == nullptr ? 0 : buffer->size();
    if (n == 0) return BufferSpec{start, 0};
    if (options.compression == CompressionCodec::kNone) {
      body->append(reinterpret_cast<const char*>(buffer->data()), static_cast<size_t>(n));
    } else {
      std::string compressed(ZSTD_compressBound(static_cast<size_t>(n)), '\0');
      const size_t got = ZSTD_compress(compressed.data(), compressed.size(), buffer->data(),
                                       static_cast<size_t>(n), options.zstd_level);
      if (ZSTD_isError(got)) {
        return MakeArrowError(ArrowCode::kIo,
                              StrCat("ZSTD compression failed: ", ZSTD_getErrorName(got)));
      }
      // A buffer that would not shrink is stored as is, marked by length -1.
      const bool keep = got < static_cast<size_t>(n);
      const int64_t prefix = keep ? n : -1;
      body->append(reinterpret_cast<const char*>(&prefix), 8);
      if (keep) {
        body->append(compressed.data(), got);
      } else {
        body->append(reinterpret_cast<const char*>(buffer->data()), static_cast<size_t>(n));
      }
    }
    const int64_t length = static_cast<int64_t>(body->size()) - start;
    body->resize(static_cast<size_t>(PadTo(static_cast<int64_t>(body->size()), options.alignment)),
                 '\0');
    return BufferSpec{start, length};
  }

  // Builds the RecordBatch table of `columns` and its body.
  Result<fb::FbBuilder::Ref> EncodeBatch(FbBuilder& b, const ArrayVector& columns, int64_t length,
                                         std::string* body) {
    BodyParts parts;
    for (const ArrayPtr& c : columns) writer_detail::Collect(*c, &parts);
    std::vector<BufferSpec> specs;
    for (const BufferPtr& buffer : parts.buffers) {
      ASSIGN_OR_RETURN(BufferSpec spec, AppendBuffer(buffer, body));
      specs.push_back(spec);
    }
    const Ref nodes =
        b.CreateVectorOfStructs(parts.nodes.data(), sizeof(FieldNode), parts.nodes.size(), 8);
    const Ref buffers = b.CreateVectorOfStructs(specs.data(), sizeof(BufferSpec), specs.size(), 8);
    Ref compression = 0;
    if (options.compression == CompressionCodec::kZstd) {
      b.StartTable();
      b.ForceScalar<int8_t>(0, internal::kCodecZstd);
      compression = b.EndTable();
    }
    b.StartTable();
    b.ForceScalar<int64_t>(0, length);
    b.AddRef(1, nodes);
    b.AddRef(2, buffers);
    if (compression != 0) b.AddRef(3, compression);
    return b.EndTable();
  }

  Status WriteDictionary(int64_t id, const ArrayPtr& dictionary) {
    FbBuilder b;
    std::string body;
    ASSIGN_OR_RETURN(Ref data, EncodeBatch(b, {dictionary}, dictionary->length(), &body));
    b.StartTable();
    b.ForceScalar<int64_t>(0, id);
    b.AddRef(1, data);
    const Ref header = b.EndTable();
    return EmitMessage(b, internal::kHeaderDictionaryBatch, header, body, &dictionary_blocks);
  }

  Status Write(const RecordBatch& batch) {
    if (finished) return Invalid("writer is finished");
    if (!batch.schema()->Equals(*schema)) {
      return SchemaError(StrFormat("batch schema {} differs from the writer's schema {}",
                                   batch.schema()->ToString(), schema->ToString()));
    }
    std::vector<ArrayPtr> dictionaries;
    for (const ArrayPtr& c : batch.columns()) writer_detail::CollectDictionaries(*c, &dictionaries);
    for (size_t i = 0; i < dictionaries.size(); ++i) {
      const int64_t id = layout.field_ids[i];
      auto it = written_dictionaries.find(id);
      if (it != written_dictionaries.end() &&
          (it->second == dictionaries[i] || ArraysEqual(*it->second, *dictionaries[i]))) {
        continue;
      }
      if (it != written_dictionaries.end() && file_format) {
        return Invalid("the IPC file format cannot replace a dictionary between batches");
      }
      TRY(WriteDictionary(id, dictionaries[i]));
      written_dictionaries[id] = dictionaries[i];
    }
    FbBuilder b;
    std::string body;
    ASSIGN_OR_RETURN(Ref header, EncodeBatch(b, batch.columns(), batch.num_rows(), &body));
    return EmitMessage(b, internal::kHeaderRecordBatch, header, body, &record_blocks);
  }

  Status Finish() {
    if (finished) return Invalid("writer is finished");
    finished = true;
    static constexpr uint8_t kEndOfStream[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    TRY(Emit(std::string_view(reinterpret_cast<const char*>(kEndOfStream), 8)));
    if (!file_format) return Status::OK();
    FbBuilder b;
    const Ref s = internal::EncodeSchema(b, *schema, layout);
    const Ref dicts = b.CreateVectorOfStructs(dictionary_blocks.data(), sizeof(Block),
                                              dictionary_blocks.size(), 8);
    const Ref records =
        b.CreateVectorOfStructs(record_blocks.data(), sizeof(Block), record_blocks.size(), 8);
    b.StartTable();
    b.ForceScalar<int16_t>(0, internal::kMetadataV5);
    b.AddRef(1, s);
    b.AddRef(2, dicts);
    b.AddRef(3, records);
    const std::string footer = b.Finish(b.EndTable());
    TRY(Emit(footer));
    const int32_t footer_length = static_cast<int32_t>(footer.size());
    TRY(Emit(std::string_view(reinterpret_cast<const char*>(&footer_length), 4)));
    return Emit(internal::kFileMagic);
  }
};

IpcStreamWriter::IpcStreamWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcStreamWriter::~IpcStreamWriter() = default;

Result<std::unique_ptr<IpcStreamWriter>> IpcStreamWriter::Open(SchemaPtr schema, ByteSink sink,
                                                               IpcWriteOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->schema = std::move(schema);
  impl->sink = std::move(sink);
  impl->options = options;
  TRY(impl->Start());
  return std::unique_ptr<IpcStreamWriter>(new IpcStreamWriter(std::move(impl)));
}

Status IpcStreamWriter::Write(const RecordBatch& batch) { return impl_->Write(batch); }
Status IpcStreamWriter::Finish() { return impl_->Finish(); }

IpcFileWriter::IpcFileWriter(std::unique_ptr<IpcStreamWriter::Impl> impl)
    : impl_(std::move(impl)) {}
IpcFileWriter::~IpcFileWriter() = default;

Result<std::unique_ptr<IpcFileWriter>> IpcFileWriter::Open(SchemaPtr schema, ByteSink sink,
                                                           IpcWriteOptions options) {
  auto impl = std::make_unique<IpcStreamWriter::Impl>();
  impl->schema = std::move(schema);
  impl->sink = std::move(sink);
  impl->options = options;
  impl->file_format = true;
  TRY(impl->Start());
  return std::unique_ptr<IpcFileWriter>(new IpcFileWriter(std::move(impl)));
}

Status IpcFileWriter::Write(const RecordBatch& batch) { return impl_->Write(batch); }
Status IpcFileWriter::Finish() { return impl_->Finish(); }

Result<std::string> WriteIpcFile(const SchemaPtr& schema,
                                 const std::vector<RecordBatchPtr>& batches,
                                 const IpcWriteOptions& options) {
  std::string out;
  ASSIGN_OR_RETURN(auto writer, IpcFileWriter::Open(
                                    schema,
                                    [&out](std::string_view bytes) {
                                      out.append(bytes);
                                      return Status::OK();
                                    },
                                    options));
  for (const RecordBatchPtr& batch : batches) TRY(writer->Write(*batch));
  TRY(writer->Finish());
  return out;
}

Result<std::string> WriteIpcStream(const SchemaPtr& schema,
                                   const std::vector<RecordBatchPtr>& batches,
                                   const IpcWriteOptions& options) {
  std::string out;
  ASSIGN_OR_RETURN(auto writer, IpcStreamWriter::Open(
                                    schema,
                                    [&out](std::string_view bytes) {
                                      out.append(bytes);
                                      return Status::OK();
                                    },
                                    options));
  for (const RecordBatchPtr& batch : batches) TRY(writer->Write(*batch));
  TRY(writer->Finish());
  return out;
}

BufferPtr BufferFromString(std::string bytes) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  return Buffer::Wrap(owner->data(), static_cast<int64_t>(owner->size()), owner);
}

}  // namespace vantri::arrow::ipc
