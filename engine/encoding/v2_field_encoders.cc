// The 2.0 column encoders: page encoders chosen per page, and the field
// encoders of leaf, blob, list and struct fields.
//
// Page encodes run as tasks on the compute pool (dictionary building and block
// compression are real work); when the writer itself runs on a pool thread the
// page is encoded at once, since waiting on its own pool could deadlock it.
#include <charconv>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/core/error.h"
#include "engine/encoding/accumulation.h"
#include "engine/encoding/page_split.h"
#include "engine/encoding/statistics.h"
#include "engine/encoding/v2_encode.h"
#include "engine/encoding/v2_field_encoders_internal.h"
#include "engine/encoding/v2_pages.h"
#include "lib/arrow/builder.h"
#include "lib/base/executor.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace v2_field_detail {

constexpr std::string_view kCompressionKey = "quarn-encoding:compression";
constexpr std::string_view kCompressionLevelKey = "quarn-encoding:compression-level";
// Indices of dictionary pages of text columns are one byte, 0 standing for null.
constexpr size_t kMaxDictionaryItems = 255;

// ---- array encoders -------------------------------------------------------------------

class ValueEncoder final : public V2ArrayEncoder {
 public:
  std::string DebugString() const override { return "ValueEncoder"; }
  Result<encodings::ArrayEncoding> Encode(DataBlock block, const arrow::DataTypePtr& /*type*/,
                                          std::vector<QuarnBuffer>* buffers) const override {
    const auto* fixed = block.As<FixedWidthDataBlock>();
    if (fixed == nullptr) {
      return Error::InvalidInputMessage(
          StrCat("Cannot encode a data block of type ", block.VariantName(), " with ValueEncoder"));
    }
    return EncodeFlatPage(*fixed, CompressionConfig{}, buffers);
  }
};

class BasicEncoder final : public V2ArrayEncoder {
 public:
  explicit BasicEncoder(V2ArrayEncoderPtr values) : values_(std::move(values)) {}
  std::string DebugString() const override {
    return StrCat("BasicEncoder { values_encoder: ", values_->DebugString(), " }");
  }
  Result<encodings::ArrayEncoding> Encode(DataBlock block, const arrow::DataTypePtr& type,
                                          std::vector<QuarnBuffer>* buffers) const override {
    const V2ArrayEncoder& values = *values_;
    return EncodeNullablePage(
        block,
        [&values, &type](const DataBlock& inner, std::vector<QuarnBuffer>* out) {
          return values.Encode(inner.Clone(), type, out);
        },
        buffers);
  }

 private:
  V2ArrayEncoderPtr values_;
};

class FslEncoder final : public V2ArrayEncoder {
 public:
  FslEncoder(V2ArrayEncoderPtr items, uint32_t dimension)
      : items_(std::move(items)), dimension_(dimension) {}
  std::string DebugString() const override {
    return StrFormat("FslEncoder { items_encoder: {}, dimension: {} }", items_->DebugString(),
                     dimension_);
  }
  Result<encodings::ArrayEncoding> Encode(DataBlock block, const arrow::DataTypePtr& type,
                                          std::vector<QuarnBuffer>* buffers) const override {
    auto* fsl = block.As<FixedSizeListBlock>();
    if (type->id() != arrow::Type::kFixedSizeList || fsl == nullptr) {
      return Error::Internal(StrCat("Expected fixed size list data type and got ", type->ToString(),
                                    " with a ", block.VariantName(), " block"));
    }
    ASSIGN_OR_RETURN(encodings::ArrayEncoding items,
                     items_->Encode(std::move(*fsl->child), type->item_field()->type(), buffers));
    encodings::FixedSizeList list;
    list.dimension = dimension_;
    list.items = std::move(items);
    list.has_validity = false;
    encodings::ArrayEncoding out;
    out.array_encoding = std::move(list);
    return out;
  }

 private:
  V2ArrayEncoderPtr items_;
  uint32_t dimension_;
};

class BinaryEncoder final : public V2ArrayEncoder {
 public:
  explicit BinaryEncoder(std::optional<CompressionConfig> compression)
      : compression_(compression) {}
  std::string DebugString() const override {
    std::string config = "None";
    if (compression_.has_value()) {
      config = StrCat("Some(", CompressionSchemeText(compression_->scheme), ")");
    }
    return StrCat(
        "BinaryEncoder { indices_encoder: BasicEncoder { values_encoder: ValueEncoder }, "
        "compression_config: ",
        config, " }");
  }
  Result<encodings::ArrayEncoding> Encode(DataBlock block, const arrow::DataTypePtr& /*type*/,
                                          std::vector<QuarnBuffer>* buffers) const override {
    return EncodeBinaryPage(block, compression_.value_or(CompressionConfig{}), buffers);
  }

 private:
  std::optional<CompressionConfig> compression_;
};

// FSST-compressed strings. Large (64-bit offset) pages have no FSST form and
// are written as plain binary pages, so a column's metadata never makes its
// pages unwritable.
class FsstArrayEncoder final : public V2ArrayEncoder {
 public:
  std::string DebugString() const override {
    return "FsstArrayEncoder { inner_encoder: BinaryEncoder { compression_config: None } }";
  }
  Result<encodings::ArrayEncoding> Encode(DataBlock block, const arrow::DataTypePtr& type,
                                          std::vector<QuarnBuffer>* buffers) const override {
    if (type->has_large_offsets()) {
      return BinaryEncoder(std::nullopt).Encode(std::move(block), type, buffers);
    }
    return EncodeFsstPage(block, buffers);
  }
};

// A page dictionary of a Utf8 page: 8-bit indices (0 = null) over the page's
// distinct strings in order of first appearance.
class DictionaryEncoder final : public V2ArrayEncoder {
 public:
  DictionaryEncoder(V2ArrayEncoderPtr indices, V2ArrayEncoderPtr items)
      : indices_(std::move(indices)), items_(std::move(items)) {}
  std::string DebugString() const override {
    return StrCat("DictionaryEncoder { indices_encoder: ", indices_->DebugString(),
                  ", items_encoder: ", items_->DebugString(), " }");
  }
  Result<encodings::ArrayEncoding> Encode(DataBlock block, const arrow::DataTypePtr& type,
                                          std::vector<QuarnBuffer>* buffers) const override {
    if (type->id() != arrow::Type::kUtf8) {
      return Error::InvalidInputMessage(
          StrCat("DictionaryEncoder only supports string arrays but got ", type->ToString()));
    }
    ASSIGN_OR_RETURN(arrow::ArrayPtr strings, std::move(block).IntoArrow(arrow::Utf8(), false));
    const arrow::VarBinaryView<int32_t> view(*strings);
    std::unordered_map<std::string_view, uint8_t> positions;
    arrow::NumericBuilder<uint8_t> indices(arrow::UInt8());
    arrow::VarBinaryBuilder<int32_t> items(arrow::Utf8());
    for (int64_t i = 0; i < view.length(); ++i) {
      if (view.IsNull(i)) {
        indices.Append(0);
        continue;
      }
      const std::string_view value = view.Value(i);
      auto [it, inserted] = positions.try_emplace(value, 0);
      if (inserted) {
        if (positions.size() > kMaxDictionaryItems) {
          // The 8-bit indices cannot name more items: the page is stored
          // without a dictionary instead.
          ASSIGN_OR_RETURN(DataBlock plain, DataBlock::FromArray(strings));
          return BinaryEncoder(std::nullopt).Encode(std::move(plain), type, buffers);
        }
        it->second = static_cast<uint8_t>(positions.size());
        items.Append(value);
      }
      indices.Append(it->second);
    }
    if (positions.empty()) items.AppendNull();
    ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr index_array, indices.Finish(),
                          [](const Status& s) { return FromArrowError(s); });
    ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr item_array, items.Finish(),
                          [](const Status& s) { return FromArrowError(s); });
    const auto num_items = static_cast<uint32_t>(item_array->length());
    ASSIGN_OR_RETURN(DataBlock index_block, DataBlock::FromArray(index_array));
    ASSIGN_OR_RETURN(encodings::ArrayEncoding index_encoding,
                     indices_->Encode(std::move(index_block), arrow::UInt8(), buffers));
    ASSIGN_OR_RETURN(DataBlock item_block, DataBlock::FromArray(item_array));
    ASSIGN_OR_RETURN(encodings::ArrayEncoding item_encoding,
                     items_->Encode(std::move(item_block), arrow::Utf8(), buffers));
    encodings::Dictionary dictionary;
    dictionary.indices = std::move(index_encoding);
    dictionary.items = std::move(item_encoding);
    dictionary.num_dictionary_items = num_items;
    encodings::ArrayEncoding out;
    out.array_encoding = std::move(dictionary);
    return out;
  }

 private:
  V2ArrayEncoderPtr indices_;
  V2ArrayEncoderPtr items_;
};

// A column of dictionary type: its keys and its dictionary values unchanged.
class AlreadyDictionaryEncoder final : public V2ArrayEncoder {
 public:
  AlreadyDictionaryEncoder(V2ArrayEncoderPtr keys, V2ArrayEncoderPtr values)
      : keys_(std::move(keys)), values_(std::move(values)) {}
  std::string DebugString() const override {
    return StrCat("AlreadyDictionaryEncoder { indices_encoder: ", keys_->DebugString(),
                  ", items_encoder: ", values_->DebugString(), " }");
  }
  Result<encodings::ArrayEncoding> Encode(DataBlock block, const arrow::DataTypePtr& type,
                                          std::vector<QuarnBuffer>* buffers) const override {
    if (type->id() != arrow::Type::kDictionary) {
      return Error::Internal(StrCat("Expected dictionary type, got ", type->ToString()));
    }
    const arrow::DataTypePtr& key_type = type->index_type();
    DataBlock keys;
    DataBlock values;
    if (auto* dict = block.As<DictionaryDataBlock>()) {
      keys = std::move(dict->indices);
      values = std::move(*dict->dictionary);
    } else if (const auto* all_null = block.As<AllNullDataBlock>()) {
      const int width = key_type->byte_width();
      if (width <= 0) {
        return Error::Internal(
            StrCat("Expecting fixed stride data type, found ", key_type->ToString()));
      }
      const uint64_t n = all_null->num_values;
      keys = FixedWidthDataBlock{QuarnBuffer::FromVec(std::vector<uint8_t>(n * width, 0)),
                                 static_cast<uint64_t>(width) * 8, n, BlockInfo::New()};
      ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr one_null,
                            arrow::MakeArrayOfNulls(type->value_type(), 1),
                            [](const Status& s) { return FromArrowError(s); });
      ASSIGN_OR_RETURN(values, DataBlock::FromArray(one_null));
    } else {
      return Error::Internal(
          StrCat("Expected dictionary data, got a ", block.VariantName(), " block"));
    }
    const auto num_items = static_cast<uint32_t>(values.num_values());
    ASSIGN_OR_RETURN(encodings::ArrayEncoding key_encoding,
                     keys_->Encode(std::move(keys), key_type, buffers));
    ASSIGN_OR_RETURN(encodings::ArrayEncoding value_encoding,
                     values_->Encode(std::move(values), type->value_type(), buffers));
    encodings::Dictionary dictionary;
    dictionary.indices = std::move(key_encoding);
    dictionary.items = std::move(value_encoding);
    dictionary.num_dictionary_items = num_items;
    encodings::ArrayEncoding out;
    out.array_encoding = std::move(dictionary);
    return out;
  }

 private:
  V2ArrayEncoderPtr keys_;
  V2ArrayEncoderPtr values_;
};

// A struct stored as one column: its rows' member values side by side.
class PackedStructEncoder final : public V2ArrayEncoder {
 public:
  explicit PackedStructEncoder(std::vector<V2ArrayEncoderPtr> inner) : inner_(std::move(inner)) {}
  std::string DebugString() const override {
    std::vector<std::string> parts;
    for (const V2ArrayEncoderPtr& e : inner_) parts.push_back(e->DebugString());
    return StrCat("PackedStructEncoder { inner_encoders: [", StrJoin(parts, ", "), "] }");
  }
  Result<encodings::ArrayEncoding> Encode(DataBlock block, const arrow::DataTypePtr& type,
                                          std::vector<QuarnBuffer>* buffers) const override {
    return EncodePackedStructPage(block, type, buffers);
  }

 private:
  // The members' own choices; the packed page lays the members out itself.
  std::vector<V2ArrayEncoderPtr> inner_;
};

std::optional<int32_t> ParseLevel(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- page tasks -------------------------------------------------------------------------

PageEncodeTask RunPageTask(std::function<Result<FinishedPage>()> job) {
  if (OnPoolThread()) return PageEncodeTask::Ready(job());
  return CpuPool().Submit(std::move(job));
}

Status ConcatTasks(Result<std::vector<PageEncodeTask>> more, std::vector<PageEncodeTask>* out) {
  if (!more.ok()) return more.status();
  for (PageEncodeTask& t : *more) out->push_back(std::move(t));
  return Status::OK();
}

FinishedColumn ValuesColumn() {
  FinishedColumn column;
  column.encoding.column_encoding = encodings::Empty{};
  return column;
}

// ---- field encoders ---------------------------------------------------------------------

// One column of a leaf type, a dictionary of one, or a packed struct: arrays
// are gathered up to the page budget and cut into pages of bounded size.
class LeafFieldEncoder final : public FieldPageEncoder {
 public:
  LeafFieldEncoder(Field field, arrow::DataTypePtr type, uint32_t column_index,
                   std::shared_ptr<const CoreArrayEncodingStrategy> strategy,
                   const EncoderSettings& settings)
      : field_(std::make_shared<const Field>(std::move(field))),
        type_(std::move(type)),
        column_index_(column_index),
        strategy_(std::move(strategy)),
        max_page_bytes_(settings.max_page_size_bytes),
        queue_(settings.page_accumulation_bytes, column_index, settings.retain_source_arrays) {}

  Result<std::vector<PageEncodeTask>> AcceptArray(const arrow::ArrayPtr& array,
                                                  ExternalBufferSink& /*sink*/,
                                                  RepDefLevels /*levels*/, uint64_t row_number,
                                                  uint64_t num_rows) override {
    std::optional<AccumulationHandover> handover = queue_.Insert(array, row_number, num_rows);
    if (!handover.has_value()) return std::vector<PageEncodeTask>{};
    return SplitIntoPages(*handover);
  }

  Result<std::vector<PageEncodeTask>> FlushPending(ExternalBufferSink& /*sink*/) override {
    std::optional<AccumulationHandover> handover = queue_.Flush();
    if (!handover.has_value()) return std::vector<PageEncodeTask>{};
    return SplitIntoPages(*handover);
  }

  Result<std::vector<FinishedColumn>> FinishColumns(ExternalBufferSink& /*sink*/) override {
    std::vector<FinishedColumn> out;
    out.push_back(ValuesColumn());
    return out;
  }

  uint32_t column_count() const override { return 1; }

 private:
  Result<std::vector<PageEncodeTask>> SplitIntoPages(const AccumulationHandover& handover) {
    std::vector<PageEncodeTask> tasks;
    uint64_t row_number = handover.first_row_number;
    for (arrow::ArrayVector& page : SplitPrimitivePages(handover.arrays, max_page_bytes_)) {
      uint64_t rows = 0;
      for (const arrow::ArrayPtr& a : page) rows += static_cast<uint64_t>(a->length());
      // Empty batches alone make no page: a page without rows carries nothing,
      // and some page kinds cannot describe one.
      if (rows == 0) continue;
      ASSIGN_OR_RETURN(V2ArrayEncoderPtr encoder, strategy_->CreateArrayEncoder(page, *field_));
      tasks.push_back(
          RunPageTask([arrays = std::move(page), encoder = std::move(encoder), type = type_,
                       column = column_index_, row_number, rows]() -> Result<FinishedPage> {
            ASSIGN_OR_RETURN(DataBlock block, DataBlock::FromArrays(arrays, rows));
            FinishedPage out;
            ASSIGN_OR_RETURN(encodings::ArrayEncoding encoding,
                             encoder->Encode(std::move(block), type, &out.data));
            out.column_index = column;
            out.row_number = row_number;
            out.num_rows = rows;
            out.description = PageDescription(std::move(encoding));
            return out;
          }));
      row_number += rows;
    }
    return tasks;
  }

  std::shared_ptr<const Field> field_;
  arrow::DataTypePtr type_;
  uint32_t column_index_;
  std::shared_ptr<const CoreArrayEncodingStrategy> strategy_;
  uint64_t max_page_bytes_;
  AccumulationQueue queue_;
};

// A LargeBinary column whose values lie out of line: the column holds one
// (position, size) description per row.
class BlobFieldEncoder final : public FieldPageEncoder {
 public:
  BlobFieldEncoder(std::unique_ptr<FieldPageEncoder> descriptions,
                   arrow::DataTypePtr description_type)
      : descriptions_(std::move(descriptions)), description_type_(std::move(description_type)) {}

  Result<std::vector<PageEncodeTask>> AcceptArray(const arrow::ArrayPtr& array,
                                                  ExternalBufferSink& sink, RepDefLevels levels,
                                                  uint64_t row_number, uint64_t num_rows) override {
    SideBufferSet side(sink.position(), sink.alignment());
    ASSIGN_OR_RETURN(BlobDescriptions blobs, DescribeBlobs(*array, &side));
    for (const auto& [position, bytes] : side.buffers()) {
      const uint64_t placed = sink.Add(bytes);
      if (placed != position) {
        return Error::Internal(
            StrFormat("blob bytes placed at {} instead of the described {}", placed, position));
      }
    }
    const auto n = static_cast<int64_t>(blobs.positions.size());
    arrow::ArrayVector members;
    for (std::vector<uint64_t>* values : {&blobs.positions, &blobs.sizes}) {
      arrow::NumericBuilder<uint64_t> b(arrow::UInt64());
      b.AppendValues(values->data(), n);
      ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr member, b.Finish(),
                            [](const Status& s) { return FromArrowError(s); });
      members.push_back(std::move(member));
    }
    arrow::ArrayPtr descriptions =
        arrow::Array::MakeUnchecked(description_type_, n, {nullptr}, std::move(members));
    return descriptions_->AcceptArray(descriptions, sink, levels, row_number, num_rows);
  }

  Result<std::vector<PageEncodeTask>> FlushPending(ExternalBufferSink& sink) override {
    return descriptions_->FlushPending(sink);
  }

  Result<std::vector<FinishedColumn>> FinishColumns(ExternalBufferSink& sink) override {
    ASSIGN_OR_RETURN(std::vector<FinishedColumn> columns, descriptions_->FinishColumns(sink));
    if (columns.size() != 1) {
      return Error::Internal(
          StrFormat("a blob column's descriptions finished as {} columns", columns.size()));
    }
    encodings::Blob blob;
    blob.inner = std::move(columns[0].encoding);
    columns[0].encoding = encodings::ColumnEncoding{};
    columns[0].encoding.column_encoding = std::move(blob);
    return columns;
  }

  uint32_t column_count() const override { return descriptions_->column_count(); }

 private:
  std::unique_ptr<FieldPageEncoder> descriptions_;
  arrow::DataTypePtr description_type_;
};

// A List or LargeList field: an offsets column of its own, then the items'.
class ListFieldEncoder final : public FieldPageEncoder {
 public:
  ListFieldEncoder(uint32_t column_index, std::unique_ptr<FieldPageEncoder> items,
                   const EncoderSettings& settings)
      : column_index_(column_index),
        items_(std::move(items)),
        queue_(settings.page_accumulation_bytes, column_index, settings.retain_source_arrays) {}

  Result<std::vector<PageEncodeTask>> AcceptArray(const arrow::ArrayPtr& array,
                                                  ExternalBufferSink& sink, RepDefLevels levels,
                                                  uint64_t row_number, uint64_t num_rows) override {
    const arrow::Type id = array->type_id();
    if (id != arrow::Type::kList && id != arrow::Type::kLargeList) {
      return Error::Internal(
          StrCat("a list column received a ", array->type()->ToString(), " array"));
    }
    const bool large = id == arrow::Type::kLargeList;
    const int64_t n = array->length();
    if (array->buffer(1) == nullptr) {
      // An empty list array may come without an offsets buffer.
      if (n != 0) return Error::InvalidInputMessage("a list array has no offsets buffer");
      const int64_t zero = 0;
      arrow::ArrayPtr with_offsets = arrow::Array::MakeUnchecked(
          array->type(), 0, {nullptr, arrow::Buffer::CopyOf(&zero, large ? 8 : 4)},
          {array->child(0)->Slice(0, 0)}, nullptr, 0, 0);
      return AcceptArray(with_offsets, sink, std::move(levels), row_number, num_rows);
    }
    int64_t first = 0;
    int64_t last = 0;
    if (large) {
      const arrow::VarListView<int64_t> view(*array);
      first = view.offsets()[0];
      last = view.offsets()[n];
    } else {
      const arrow::VarListView<int32_t> view(*array);
      first = view.offsets()[0];
      last = view.offsets()[n];
    }
    if (first < 0 || last < first || last > array->child(0)->length()) {
      return Error::InvalidInputMessage(StrFormat("list offsets {}..{} lie outside the {} items",
                                                  first, last, array->child(0)->length()));
    }
    arrow::ArrayPtr offsets =
        arrow::Array::MakeUnchecked(large ? arrow::Int64() : arrow::Int32(), n + 1,
                                    {nullptr, array->buffer(1)}, {}, nullptr, array->offset(), 0);
    arrow::ArrayPtr validity;
    if (array->validity() != nullptr) {
      validity = arrow::Array::MakeUnchecked(arrow::Boolean(), n, {nullptr, array->buffer(0)}, {},
                                             nullptr, array->offset(), 0);
    } else {
      ASSIGN_OR_RETURN_WITH(validity, arrow::MakeEmptyArray(arrow::Boolean()),
                            [](const Status& s) { return FromArrowError(s); });
    }
    std::optional<AccumulationHandover> handover =
        queue_.Insert(std::move(offsets), row_number, num_rows);
    if (handover.has_value()) {
      handover->arrays.push_back(std::move(validity));
    } else {
      handover = queue_.Insert(std::move(validity), row_number, 0);
    }
    std::optional<PageEncodeTask> offsets_task;
    if (handover.has_value()) offsets_task = OffsetsTask(std::move(*handover));

    std::vector<PageEncodeTask> tasks;
    arrow::ArrayPtr items = array->child(0)->Slice(first, last - first);
    TRY(ConcatTasks(items_->AcceptArray(items, sink, levels, row_number, num_rows), &tasks));
    // An offsets page never goes out while the items it covers are still held.
    if (offsets_task.has_value() && tasks.empty()) {
      TRY(ConcatTasks(items_->FlushPending(sink), &tasks));
    }
    if (offsets_task.has_value()) tasks.push_back(std::move(*offsets_task));
    return tasks;
  }

  Result<std::vector<PageEncodeTask>> FlushPending(ExternalBufferSink& sink) override {
    std::optional<PageEncodeTask> offsets_task;
    if (std::optional<AccumulationHandover> handover = queue_.Flush()) {
      offsets_task = OffsetsTask(std::move(*handover));
    }
    std::vector<PageEncodeTask> tasks;
    TRY(ConcatTasks(items_->FlushPending(sink), &tasks));
    if (offsets_task.has_value()) tasks.push_back(std::move(*offsets_task));
    return tasks;
  }

  Result<std::vector<FinishedColumn>> FinishColumns(ExternalBufferSink& sink) override {
    ASSIGN_OR_RETURN(std::vector<FinishedColumn> items, items_->FinishColumns(sink));
    std::vector<FinishedColumn> out;
    out.reserve(items.size() + 1);
    out.push_back(ValuesColumn());
    for (FinishedColumn& c : items) out.push_back(std::move(c));
    return out;
  }

  uint32_t column_count() const override { return 1 + items_->column_count(); }

 private:
  // The handed-over arrays alternate offsets and validity, one pair per list
  // array. Arrays of no lists alone make no page.
  std::optional<PageEncodeTask> OffsetsTask(AccumulationHandover handover) {
    int64_t lists = 0;
    for (size_t i = 0; i + 1 < handover.arrays.size(); i += 2) {
      lists += handover.arrays[i]->length() - 1;
    }
    if (lists == 0) return std::nullopt;
    return RunPageTask([arrays = std::move(handover.arrays), column = column_index_,
                        row_number = handover.first_row_number]() -> Result<FinishedPage> {
      std::vector<ListOffsetsChunk> chunks(arrays.size() / 2);
      for (size_t i = 0; i < chunks.size(); ++i) {
        const arrow::Array& offsets = *arrays[2 * i];
        const arrow::Array& validity = *arrays[2 * i + 1];
        ListOffsetsChunk& chunk = chunks[i];
        chunk.offsets.reserve(static_cast<size_t>(offsets.length()));
        for (int64_t j = 0; j < offsets.length(); ++j) {
          const int64_t v = offsets.type_id() == arrow::Type::kInt64
                                ? arrow::PrimitiveView<int64_t>(offsets).Value(j)
                                : arrow::PrimitiveView<int32_t>(offsets).Value(j);
          chunk.offsets.push_back(static_cast<uint64_t>(v));
        }
        const arrow::BooleanView bits(validity);
        for (int64_t j = 0; j < validity.length(); ++j) chunk.validity.push_back(bits.Value(j));
      }
      ASSIGN_OR_RETURN(EncodedPage page, EncodeListOffsetsPage(chunks));
      FinishedPage out;
      out.column_index = column;
      out.row_number = row_number;
      out.num_rows = page.num_rows;
      out.data = std::move(page.buffers);
      out.description = PageDescription(std::move(page.encoding));
      return out;
    });
  }

  uint32_t column_index_;
  std::unique_ptr<FieldPageEncoder> items_;
  AccumulationQueue queue_;
};

// An unpacked struct: a header column holding only the row count, then the
// children's columns. The struct's own validity is not stored in 2.0 files.
class StructFieldEncoder final : public FieldPageEncoder {
 public:
  StructFieldEncoder(uint32_t column_index, std::vector<std::unique_ptr<FieldPageEncoder>> children)
      : column_index_(column_index), children_(std::move(children)) {}

  Result<std::vector<PageEncodeTask>> AcceptArray(const arrow::ArrayPtr& array,
                                                  ExternalBufferSink& sink, RepDefLevels levels,
                                                  uint64_t row_number, uint64_t num_rows) override {
    if (array->type_id() != arrow::Type::kStruct) {
      return Error::Internal(
          StrCat("a struct column received a ", array->type()->ToString(), " array"));
    }
    rows_accepted_ += static_cast<uint64_t>(array->length());
    std::vector<PageEncodeTask> tasks;
    const size_t n = std::min(children_.size(), static_cast<size_t>(array->num_children()));
    for (size_t i = 0; i < n; ++i) {
      TRY(ConcatTasks(children_[i]->AcceptArray(array->field(static_cast<int>(i)), sink, levels,
                                                row_number, num_rows),
                      &tasks));
    }
    return tasks;
  }

  Result<std::vector<PageEncodeTask>> FlushPending(ExternalBufferSink& sink) override {
    std::vector<PageEncodeTask> tasks;
    for (auto& child : children_) TRY(ConcatTasks(child->FlushPending(sink), &tasks));
    return tasks;
  }

  Result<std::vector<FinishedColumn>> FinishColumns(ExternalBufferSink& sink) override {
    std::vector<FinishedColumn> out;
    FinishedColumn header = ValuesColumn();
    EncodedPage page = StructHeaderPage(rows_accepted_);
    FinishedPage final_page;
    final_page.column_index = column_index_;
    final_page.row_number = 0;
    final_page.num_rows = page.num_rows;
    final_page.data = std::move(page.buffers);
    final_page.description = PageDescription(std::move(page.encoding));
    header.final_pages.push_back(std::move(final_page));
    out.push_back(std::move(header));
    for (auto& child : children_) {
      ASSIGN_OR_RETURN(std::vector<FinishedColumn> columns, child->FinishColumns(sink));
      for (FinishedColumn& c : columns) out.push_back(std::move(c));
    }
    return out;
  }

  uint32_t column_count() const override {
    uint32_t n = 1;
    for (const auto& child : children_) n += child->column_count();
    return n;
  }

 private:
  uint32_t column_index_;
  std::vector<std::unique_ptr<FieldPageEncoder>> children_;
  uint64_t rows_accepted_ = 0;
};

// Builds the encoders of `field` along its plan, taking the column indices
// from `columns` in the plan's pre-order.
Result<std::unique_ptr<FieldPageEncoder>> BuildFromPlan(
    const FieldEncoderFactory& root, const CoreFieldEncodingStrategy& self,
    const std::shared_ptr<const CoreArrayEncodingStrategy>& arrays, const Field& field,
    const ColumnEncoderPlan& plan, ColumnIndexAllocator& columns, const EncoderSettings& settings) {
  switch (plan.kind) {
    case ColumnEncoderKind::kLeaf: {
      ASSIGN_OR_RETURN(arrow::DataTypePtr type, field.DataType());
      const uint32_t index = columns.Allocate(field.id);
      return std::unique_ptr<FieldPageEncoder>(
          std::make_unique<LeafFieldEncoder>(field, std::move(type), index, arrays, settings));
    }
    case ColumnEncoderKind::kBlob: {
      const uint32_t index = columns.Allocate(field.id);
      ASSIGN_OR_RETURN(Field description, BlobDescriptionField());
      ASSIGN_OR_RETURN(arrow::DataTypePtr type, description.DataType());
      auto inner =
          std::make_unique<LeafFieldEncoder>(std::move(description), type, index, arrays, settings);
      return std::unique_ptr<FieldPageEncoder>(
          std::make_unique<BlobFieldEncoder>(std::move(inner), std::move(type)));
    }
    case ColumnEncoderKind::kList: {
      const uint32_t index = columns.Allocate(field.id);
      const Field& item = field.children.front();
      std::unique_ptr<FieldPageEncoder> items;
      if (&root == &self) {
        ASSIGN_OR_RETURN(items, BuildFromPlan(root, self, arrays, item, plan.children.front(),
                                              columns, settings));
      } else {
        ASSIGN_OR_RETURN(items, root.MakeFieldEncoder(root, item, columns, settings));
      }
      return std::unique_ptr<FieldPageEncoder>(
          std::make_unique<ListFieldEncoder>(index, std::move(items), settings));
    }
    case ColumnEncoderKind::kStruct: {
      const uint32_t index = columns.Allocate(field.id);
      std::vector<std::unique_ptr<FieldPageEncoder>> children;
      for (size_t i = 0; i < field.children.size(); ++i) {
        ASSIGN_OR_RETURN(std::unique_ptr<FieldPageEncoder> child,
                         BuildFromPlan(root, self, arrays, field.children[i], plan.children[i],
                                       columns, settings));
        children.push_back(std::move(child));
      }
      return std::unique_ptr<FieldPageEncoder>(
          std::make_unique<StructFieldEncoder>(index, std::move(children)));
    }
  }
  return Error::Internal("unknown column encoder kind");
}

}  // namespace v2_field_detail

// ---- strategies ---------------------------------------------------------------------------

std::optional<CompressionConfig> BinaryCompressionFromMetadata(const FieldMetadata* metadata) {
  if (metadata == nullptr || metadata->empty()) return std::nullopt;
  auto it = metadata->find(std::string(v2_field_detail::kCompressionKey));
  if (it == metadata->end()) return std::nullopt;
  Result<CompressionScheme> scheme = ParseCompressionScheme(it->second);
  if (!scheme.ok()) return std::nullopt;  // an unknown scheme name is ignored, not refused
  CompressionConfig config;
  config.scheme = *scheme;
  if (auto level = metadata->find(std::string(v2_field_detail::kCompressionLevelKey));
      level != metadata->end()) {
    config.level = v2_field_detail::ParseLevel(level->second);
  }
  return config;
}

std::string CoreArrayEncodingStrategy::DebugString() const {
  return StrCat("CoreArrayEncodingStrategy { version: ", FileVersionText(version_), " }");
}

Result<V2ArrayEncoderPtr> CoreArrayEncodingStrategy::CreateArrayEncoder(
    const arrow::ArrayVector& arrays, const Field& field) const {
  if (arrays.empty()) return Error::Internal("a page encoder was asked for without arrays");
  const bool use_dictionary = ShouldUseDictionary(arrays, DictEncodingThreshold());
  return ChooseArrayEncoder(arrays.front()->type(), use_dictionary, &field.metadata);
}

Result<V2ArrayEncoderPtr> CoreArrayEncodingStrategy::ChooseArrayEncoder(
    const arrow::DataTypePtr& type, bool use_dictionary, const FieldMetadata* metadata) {
  using namespace v2_field_detail;  // NOLINT(google-build-using-namespace)
  switch (type->id()) {
    case arrow::Type::kUtf8:
    case arrow::Type::kLargeUtf8:
    case arrow::Type::kBinary:
    case arrow::Type::kLargeBinary: {
      if (!use_dictionary) return DefaultBinaryEncoder(metadata);
      ASSIGN_OR_RETURN(V2ArrayEncoderPtr indices,
                       ChooseArrayEncoder(arrow::UInt8(), false, nullptr));
      ASSIGN_OR_RETURN(V2ArrayEncoderPtr items, ChooseArrayEncoder(arrow::Utf8(), false, nullptr));
      return V2ArrayEncoderPtr(
          std::make_shared<DictionaryEncoder>(std::move(indices), std::move(items)));
    }
    case arrow::Type::kFixedSizeList: {
      ASSIGN_OR_RETURN(V2ArrayEncoderPtr items,
                       ChooseArrayEncoder(type->item_field()->type(), use_dictionary, nullptr));
      return V2ArrayEncoderPtr(std::make_shared<BasicEncoder>(std::make_shared<FslEncoder>(
          std::move(items), static_cast<uint32_t>(type->fixed_size()))));
    }
    case arrow::Type::kStruct: {
      std::vector<V2ArrayEncoderPtr> inner;
      for (const arrow::FieldPtr& child : type->fields()) {
        ASSIGN_OR_RETURN(V2ArrayEncoderPtr e,
                         ChooseArrayEncoder(child->type(), use_dictionary, nullptr));
        inner.push_back(std::move(e));
      }
      return V2ArrayEncoderPtr(std::make_shared<PackedStructEncoder>(std::move(inner)));
    }
    case arrow::Type::kDictionary: {
      ASSIGN_OR_RETURN(V2ArrayEncoderPtr keys,
                       ChooseArrayEncoder(type->index_type(), false, nullptr));
      ASSIGN_OR_RETURN(V2ArrayEncoderPtr values,
                       ChooseArrayEncoder(type->value_type(), false, nullptr));
      return V2ArrayEncoderPtr(
          std::make_shared<AlreadyDictionaryEncoder>(std::move(keys), std::move(values)));
    }
    default:
      return V2ArrayEncoderPtr(std::make_shared<BasicEncoder>(std::make_shared<ValueEncoder>()));
  }
}

Result<V2ArrayEncoderPtr> CoreArrayEncodingStrategy::DefaultBinaryEncoder(
    const FieldMetadata* metadata) {
  using namespace v2_field_detail;  // NOLINT(google-build-using-namespace)
  std::optional<CompressionConfig> compression = BinaryCompressionFromMetadata(metadata);
  if (compression.has_value() && compression->scheme == CompressionScheme::kFsst) {
    return V2ArrayEncoderPtr(std::make_shared<FsstArrayEncoder>());
  }
  return V2ArrayEncoderPtr(std::make_shared<BinaryEncoder>(compression));
}

Result<Field> BlobDescriptionField() {
  ASSIGN_OR_RETURN(
      Field field,
      Field::NewArrow("description",
                      arrow::Struct({arrow::MakeField("position", arrow::UInt64(), false),
                                     arrow::MakeField("size", arrow::UInt64(), false)}),
                      true));
  field.metadata = {{"quarn-encoding:packed", "true"}};
  return field;
}

CoreFieldEncodingStrategy::CoreFieldEncodingStrategy(QuarnFileVersion version)
    : array_encoding_strategy_(std::make_shared<CoreArrayEncodingStrategy>(version)),
      version_(version) {}

std::string CoreFieldEncodingStrategy::DebugString() const {
  return StrCat("CoreFieldEncodingStrategy { array_encoding_strategy: ",
                array_encoding_strategy_->DebugString(), ", version: ", FileVersionText(version_),
                " }");
}

Result<std::unique_ptr<FieldPageEncoder>> CoreFieldEncodingStrategy::MakeFieldEncoder(
    const FieldEncoderFactory& root, const Field& field, ColumnIndexAllocator& columns,
    const EncoderSettings& settings) const {
  TRY(CheckCoreStrategyVersion(settings.version));
  // The plan checks the whole field tree first, so a refused field takes no
  // column index.
  ColumnCounter counter;
  ASSIGN_OR_RETURN(ColumnEncoderPlan plan, PlanCoreFieldEncoder(field, &counter));
  return v2_field_detail::BuildFromPlan(root, *this, array_encoding_strategy_, field, plan, columns,
                                        settings);
}

}  // namespace vantri::quarn
