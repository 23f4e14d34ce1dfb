// The messages that describe encodings inside data files, in the protobuf
// wire format: the 2.0 column encodings (package quarn.encodings), the 2.1 page
// layouts and compressive encodings (package quarn.encodings21), and the
// envelope that wraps a description in an `Any` with its type URL.
//
// Messages are plain values; recursive members are held in a `Box` (an owning
// pointer that copies deeply), where an empty box is an absent message. Every
// message has `Encode` (its body bytes, fields in number order with proto3
// presence rules), `EncodedLen` and `Decode*` (hostile input: every failure is
// a protobuf decode error naming the (message, field) path, innermost first).
//
// Thread safety: values; no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/status.h"

namespace vantri::protobuf {
class WireWriter;
}

namespace vantri::quarn {

// An optional owned message that copies deeply; empty means absent.
template <typename T>
class Box {
 public:
  Box() = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// ---- quarn.encodings (format 2.0 pages, all 2.x columns) ---------------------

namespace encodings {

struct ArrayEncoding;
struct ColumnEncoding;

// Values of `Buffer::buffer_type`; other numbers are kept as they are.
enum BufferKind : int32_t { kPage = 0, kColumn = 1, kFile = 2 };

struct Buffer {
  uint32_t buffer_index = 0;
  int32_t buffer_type = kPage;
  bool operator==(const Buffer&) const = default;
};
struct Compression {
  std::string scheme;
  std::optional<int32_t> level;
  bool operator==(const Compression&) const = default;
};
struct Flat {
  uint64_t bits_per_value = 0;
  std::optional<Buffer> buffer;
  std::optional<Compression> compression;
  bool operator==(const Flat&) const = default;
};
struct NoNull {
  Box<ArrayEncoding> values;
  bool operator==(const NoNull&) const = default;
};
struct SomeNull {
  Box<ArrayEncoding> validity;
  Box<ArrayEncoding> values;
  bool operator==(const SomeNull&) const = default;
};
struct AllNull {
  bool operator==(const AllNull&) const = default;
};
struct Nullable {
  // Members by field number: 1 NoNulls, 2 SomeNulls, 3 AllNulls.
  std::variant<std::monostate, NoNull, SomeNull, AllNull> nullability;
  bool operator==(const Nullable&) const = default;
};
struct FixedSizeList {
  uint32_t dimension = 0;
  Box<ArrayEncoding> items;
  bool has_validity = false;
  bool operator==(const FixedSizeList&) const = default;
};
struct List {
  Box<ArrayEncoding> offsets;
  uint64_t null_offset_adjustment = 0;
  uint64_t num_items = 0;
  bool operator==(const List&) const = default;
};
struct SimpleStruct {
  bool operator==(const SimpleStruct&) const = default;
};
struct Binary {
  Box<ArrayEncoding> indices;
  Box<ArrayEncoding> bytes;
  uint64_t null_adjustment = 0;
  bool operator==(const Binary&) const = default;
};
struct Dictionary {
  Box<ArrayEncoding> indices;
  Box<ArrayEncoding> items;
  uint32_t num_dictionary_items = 0;
  bool operator==(const Dictionary&) const = default;
};
struct Fsst {
  Box<ArrayEncoding> binary;
  std::string symbol_table;
  bool operator==(const Fsst&) const = default;
};
struct PackedStruct {
  std::vector<ArrayEncoding> inner;
  std::optional<Buffer> buffer;
  bool operator==(const PackedStruct&) const;
};
struct Bitpacked {
  uint64_t compressed_bits_per_value = 0;
  uint64_t uncompressed_bits_per_value = 0;
  std::optional<Buffer> buffer;
  bool is_signed = false;
  bool operator==(const Bitpacked&) const = default;
};
struct FixedSizeBinary {
  Box<ArrayEncoding> bytes;
  uint32_t byte_width = 0;
  bool operator==(const FixedSizeBinary&) const = default;
};
struct BitpackedForNonNeg {
  uint64_t compressed_bits_per_value = 0;
  uint64_t uncompressed_bits_per_value = 0;
  std::optional<Buffer> buffer;
  bool operator==(const BitpackedForNonNeg&) const = default;
};
struct Constant {
  std::string value;
  bool operator==(const Constant&) const = default;
};
struct InlineBitpacking {
  uint64_t uncompressed_bits_per_value = 0;  // field 2
  bool operator==(const InlineBitpacking&) const = default;
};
struct OutOfLineBitpacking {
  uint64_t uncompressed_bits_per_value = 0;  // field 2
  uint64_t compressed_bits_per_value = 0;    // field 3
  bool operator==(const OutOfLineBitpacking&) const = default;
};
struct Variable {
  uint32_t bits_per_offset = 0;
  bool operator==(const Variable&) const = default;
};
struct PackedStructFixedWidthMiniBlock {
  Box<ArrayEncoding> flat;
  std::vector<uint32_t> bits_per_values;
  bool operator==(const PackedStructFixedWidthMiniBlock&) const = default;
};
struct Block {
  std::string scheme;
  bool operator==(const Block&) const = default;
};
struct Rle {
  uint64_t bits_per_value = 0;
  bool operator==(const Rle&) const = default;
};
struct GeneralMiniBlock {
  Box<ArrayEncoding> inner;
  std::optional<Compression> compression;
  bool operator==(const GeneralMiniBlock&) const = default;
};
struct ByteStreamSplit {
  uint64_t bits_per_value = 0;
  bool operator==(const ByteStreamSplit&) const = default;
};

struct ArrayEncoding {
  // Alternative i (i >= 1) is the member with field number i.
  using Member =
      std::variant<std::monostate, Flat, Nullable, FixedSizeList, List, SimpleStruct, Binary,
                   Dictionary, Fsst, PackedStruct, Bitpacked, FixedSizeBinary, BitpackedForNonNeg,
                   Constant, InlineBitpacking, OutOfLineBitpacking, Variable,
                   PackedStructFixedWidthMiniBlock, Block, Rle, GeneralMiniBlock, ByteStreamSplit>;
  Member array_encoding;
  bool operator==(const ArrayEncoding&) const = default;
};

struct Empty {
  bool operator==(const Empty&) const = default;
};
struct ZoneIndex {
  uint32_t rows_per_zone = 0;
  std::optional<Buffer> zone_map_buffer;
  Box<ColumnEncoding> inner;
  bool operator==(const ZoneIndex&) const = default;
};
struct Blob {
  Box<ColumnEncoding> inner;
  bool operator==(const Blob&) const = default;
};
struct ColumnEncoding {
  // 1 Values, 2 ZoneIndex, 3 Blob.
  std::variant<std::monostate, Empty, ZoneIndex, Blob> column_encoding;
  bool operator==(const ColumnEncoding&) const = default;
};

std::string Encode(const ArrayEncoding& m);
std::string Encode(const ColumnEncoding& m);
std::string Encode(const Nullable& m);
std::string Encode(const SomeNull& m);
std::string Encode(const NoNull& m);
std::string Encode(const Compression& m);
std::string Encode(const Buffer& m);
size_t EncodedLen(const ArrayEncoding& m);
size_t EncodedLen(const ColumnEncoding& m);
// Lengths of the Nullable choices with their key and length prefix.
size_t NoNullsEncodedLen(const NoNull& m);
size_t SomeNullsEncodedLen(const SomeNull& m);

Result<ArrayEncoding> DecodeArrayEncoding(std::string_view bytes);
// The name of the member `m` holds ("Flat", "Nullable", ...; "None" when empty).
std::string_view ArrayEncodingMemberName(const ArrayEncoding& m);
Result<ColumnEncoding> DecodeColumnEncoding(std::string_view bytes);

// Appends `m` as field `number` (key, length, body) to `w`.
void WriteField(protobuf::WireWriter& w, uint32_t number, const ArrayEncoding& m);
void WriteField(protobuf::WireWriter& w, uint32_t number, const ColumnEncoding& m);
void WriteField(protobuf::WireWriter& w, uint32_t number, const Buffer& m);
void WriteField(protobuf::WireWriter& w, uint32_t number, const Compression& m);

}  // namespace encodings

// ---- quarn.encodings21 (format 2.1 and later pages) ---------------------------

namespace encodings21 {

struct CompressiveEncoding;
struct PageLayout;

enum CompressionAlgorithm : int32_t {
  kCompressionAlgorithmUnspecified = 0,
  kCompressionAlgorithmLz4 = 1,
  kCompressionAlgorithmZstd = 2,
};
enum RepdefLayerKind : int32_t {
  kRepdefUnspecified = 0,
  kRepdefAllValidItem = 1,
  kRepdefAllValidList = 2,
  kRepdefNullableItem = 3,
  kRepdefNullableList = 4,
  kRepdefEmptyableList = 5,
  kRepdefNullAndEmptyList = 6,
};

struct BufferCompression {
  int32_t scheme = kCompressionAlgorithmUnspecified;
  std::optional<int32_t> level;
  bool operator==(const BufferCompression&) const = default;
};
struct Flat {
  uint64_t bits_per_value = 0;
  std::optional<BufferCompression> data;
  bool operator==(const Flat&) const = default;
};
struct Variable {
  Box<CompressiveEncoding> offsets;
  std::optional<BufferCompression> values;
  bool operator==(const Variable&) const = default;
};
struct Constant {
  std::optional<std::string> value;
  bool operator==(const Constant&) const = default;
};
struct OutOfLineBitpacking {
  uint64_t uncompressed_bits_per_value = 0;  // field 1
  Box<CompressiveEncoding> values;           // field 3
  bool operator==(const OutOfLineBitpacking&) const = default;
};
struct InlineBitpacking {
  uint64_t uncompressed_bits_per_value = 0;
  std::optional<BufferCompression> values;
  bool operator==(const InlineBitpacking&) const = default;
};
struct Fsst {
  std::string symbol_table;
  Box<CompressiveEncoding> values;
  bool operator==(const Fsst&) const = default;
};
struct Dictionary {
  Box<CompressiveEncoding> indices;
  Box<CompressiveEncoding> items;
  uint32_t num_dictionary_items = 0;
  bool operator==(const Dictionary&) const = default;
};
struct Rle {
  Box<CompressiveEncoding> values;
  Box<CompressiveEncoding> run_lengths;
  bool operator==(const Rle&) const = default;
};
struct ByteStreamSplit {
  Box<CompressiveEncoding> values;
  bool operator==(const ByteStreamSplit&) const = default;
};
struct General {
  std::optional<BufferCompression> compression;  // field 1
  Box<CompressiveEncoding> values;               // field 3
  bool operator==(const General&) const = default;
};
struct FixedSizeList {
  uint64_t items_per_value = 0;
  Box<CompressiveEncoding> values;
  bool has_validity = false;
  bool operator==(const FixedSizeList&) const = default;
};
struct PackedStruct {
  std::vector<uint64_t> bits_per_value;
  Box<CompressiveEncoding> values;
  bool operator==(const PackedStruct&) const = default;
};
struct BitsPerValue {
  uint64_t value = 0;
  bool operator==(const BitsPerValue&) const = default;
};
struct BitsPerLength {
  uint64_t value = 0;
  bool operator==(const BitsPerLength&) const = default;
};
struct FieldEncoding {
  Box<CompressiveEncoding> value;
  std::variant<std::monostate, BitsPerValue, BitsPerLength> layout;
  bool operator==(const FieldEncoding&) const = default;
};
struct VariablePackedStruct {
  std::vector<FieldEncoding> fields;
  bool operator==(const VariablePackedStruct&) const = default;
};

struct CompressiveEncoding {
  // Alternative i (i >= 1) is the member with field number i.
  using Member = std::variant<std::monostate, Flat, Variable, Constant, OutOfLineBitpacking,
                              InlineBitpacking, Fsst, Dictionary, Rle, ByteStreamSplit, General,
                              FixedSizeList, PackedStruct, VariablePackedStruct>;
  Member compression;
  bool operator==(const CompressiveEncoding&) const = default;
};
// "Flat(...)", "General(...)": the chosen member's name, "None" without one.
std::string_view CompressionMemberName(const CompressiveEncoding& m);
// "CompressionAlgorithmZstd", or the number for unknown values.
std::string CompressionAlgorithmName(int32_t scheme);
// "RepdefAllValidItem", ..., or the number for unknown values.
std::string RepdefLayerKindName(int32_t kind);

struct MiniBlockLayout {
  Box<CompressiveEncoding> rep_compression;
  Box<CompressiveEncoding> def_compression;
  Box<CompressiveEncoding> value_compression;
  Box<CompressiveEncoding> dictionary;
  uint64_t num_dictionary_items = 0;
  std::vector<int32_t> layers;
  uint64_t num_buffers = 0;
  uint32_t repetition_index_depth = 0;
  uint64_t num_items = 0;
  bool has_large_chunk = false;
  bool operator==(const MiniBlockLayout&) const = default;
};
struct AllNullLayout {
  std::vector<int32_t> layers;  // field 5
  bool operator==(const AllNullLayout&) const = default;
};
struct FullZipBitsPerValue {
  uint32_t value = 0;
  bool operator==(const FullZipBitsPerValue&) const = default;
};
struct FullZipBitsPerOffset {
  uint32_t value = 0;
  bool operator==(const FullZipBitsPerOffset&) const = default;
};
struct FullZipLayout {
  uint32_t bits_rep = 0;
  uint32_t bits_def = 0;
  std::variant<std::monostate, FullZipBitsPerValue, FullZipBitsPerOffset> details;
  uint32_t num_items = 0;
  uint32_t num_visible_items = 0;
  Box<CompressiveEncoding> value_compression;
  std::vector<int32_t> layers;
  bool operator==(const FullZipLayout&) const = default;
};
struct BlobLayout {
  Box<PageLayout> inner_layout;
  std::vector<int32_t> layers;
  bool operator==(const BlobLayout&) const = default;
};
struct PageLayout {
  // 1 MiniBlockLayout, 2 AllNullLayout, 3 FullZipLayout, 4 BlobLayout.
  std::variant<std::monostate, MiniBlockLayout, AllNullLayout, FullZipLayout, BlobLayout> layout;
  bool operator==(const PageLayout&) const = default;
};

std::string Encode(const CompressiveEncoding& m);
std::string Encode(const PageLayout& m);
std::string Encode(const MiniBlockLayout& m);
std::string Encode(const AllNullLayout& m);
std::string Encode(const FullZipLayout& m);
std::string Encode(const BufferCompression& m);
size_t EncodedLen(const CompressiveEncoding& m);
size_t EncodedLen(const PageLayout& m);

Result<CompressiveEncoding> DecodeCompressiveEncoding(std::string_view bytes);
void WriteField(protobuf::WireWriter& w, uint32_t number, const PageLayout& m);
void WriteField(protobuf::WireWriter& w, uint32_t number, const CompressiveEncoding& m);
void WriteField(protobuf::WireWriter& w, uint32_t number, const BufferCompression& m);
Result<PageLayout> DecodePageLayout(std::string_view bytes);

}  // namespace encodings21

// ---- The envelope -----------------------------------------------------------------

namespace encodings {

inline constexpr std::string_view kArrayEncodingTypeUrl = "/quarn.encodings.ArrayEncoding";
inline constexpr std::string_view kColumnEncodingTypeUrl = "/quarn.encodings.ColumnEncoding";
inline constexpr std::string_view kPageLayoutTypeUrl = "/quarn.encodings21.PageLayout";

struct Any {
  std::string type_url;
  std::string value;
  bool operator==(const Any&) const = default;
};
struct DeferredEncoding {
  uint64_t buffer_location = 0;
  uint64_t buffer_length = 0;
  bool operator==(const DeferredEncoding&) const = default;
};
struct DirectEncoding {
  std::string encoding;
  bool operator==(const DirectEncoding&) const = default;
};
// Where a description lies: 1 Indirect, 2 Direct, 3 None.
struct Encoding {
  std::variant<std::monostate, DeferredEncoding, DirectEncoding, Empty> location;
  bool operator==(const Encoding&) const = default;
};

std::string Encode(const Any& m);
std::string Encode(const Encoding& m);
Result<Any> DecodeAny(std::string_view bytes);
Result<Encoding> DecodeEncoding(std::string_view bytes);
void WriteField(protobuf::WireWriter& w, uint32_t number, const Encoding& m);

// The description packed into an Any and held inline (`Encoding` with Direct).
Encoding PackDirect(const ArrayEncoding& m);
Encoding PackDirect(const ColumnEncoding& m);
Encoding PackDirect(const encodings21::PageLayout& m);
// Decodes the Any in `bytes` and its value as the expected message. A type URL
// naming another message is refused before anything else is decoded.
Result<ArrayEncoding> UnpackArrayEncoding(std::string_view bytes);
Result<ColumnEncoding> UnpackColumnEncoding(std::string_view bytes);
Result<encodings21::PageLayout> UnpackPageLayout(std::string_view bytes);

}  // namespace encodings

}  // namespace vantri::quarn
