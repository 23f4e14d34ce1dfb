// The 2.0 column encoders behind `CoreFieldEncodingStrategy`: the array
// encoders that write one page of a leaf column, the array-encoding strategy
// that picks them for the arrays of a page, and the field strategy that gives
// every field of a 2.0 file its column encoder.
//
// Array encoders append the buffers they write to the page's buffer list and
// name them by their position in it, so buffer numbers are handed out in
// encoding order, starting at 0 for every page.
//
// Thread safety: array encoders and both strategies are immutable and may be
// shared by page tasks on several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/field.h"
#include "engine/encoding/compression.h"
#include "engine/encoding/data.h"
#include "engine/encoding/field_encoder.h"
#include "engine/encoding/format.h"
#include "engine/encoding/version.h"
#include "lib/arrow/array.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Physical encoder of one 2.0 page (or of a part of one, when nested).
class V2ArrayEncoder {
 public:
  virtual ~V2ArrayEncoder() = default;
  // "BasicEncoder { values_encoder: ValueEncoder }"-style debug text.
  virtual std::string DebugString() const = 0;
  // Encodes `block`, whose column type is `type`, appending its buffers to
  // `buffers`; returns the description naming them.
  virtual Result<encodings::ArrayEncoding> Encode(DataBlock block, const arrow::DataTypePtr& type,
                                                  std::vector<QuarnBuffer>* buffers) const = 0;
};

using V2ArrayEncoderPtr = std::shared_ptr<const V2ArrayEncoder>;

// The chooser of the page encoders of 2.0 leaf columns.
class CoreArrayEncodingStrategy {
 public:
  explicit CoreArrayEncodingStrategy(QuarnFileVersion version) : version_(version) {}
  std::string DebugString() const;
  QuarnFileVersion version() const { return version_; }

  // The encoder of a page made of `arrays` (REQUIRES: at least one) of
  // `field`: decides the dictionary flag from the arrays, then chooses.
  Result<V2ArrayEncoderPtr> CreateArrayEncoder(const arrow::ArrayVector& arrays,
                                               const Field& field) const;

  // The recursive choice by data type; nested choices get no metadata.
  static Result<V2ArrayEncoderPtr> ChooseArrayEncoder(const arrow::DataTypePtr& type,
                                                      bool use_dictionary,
                                                      const FieldMetadata* metadata);
  // The encoder of variable-width values, honouring the compression keys of
  // `metadata` (may be null).
  static Result<V2ArrayEncoderPtr> DefaultBinaryEncoder(const FieldMetadata* metadata);

 private:
  QuarnFileVersion version_;
};

// The compression a binary column asks for in its metadata: none when the key
// is absent or its value is not one of the scheme names (case-sensitive); the
// level only when it parses as a signed 32-bit decimal.
std::optional<CompressionConfig> BinaryCompressionFromMetadata(const FieldMetadata* metadata);

// The field strategy of 2.0 files (V2_0 and Stable).
class CoreFieldEncodingStrategy final : public FieldEncoderFactory {
 public:
  explicit CoreFieldEncodingStrategy(QuarnFileVersion version);
  std::string DebugString() const override;
  // NotSupported naming the version when `settings.version` is not a 2.0
  // version; the errors of `PlanCoreFieldEncoder` for fields no 2.0 column
  // holds, before any column index is taken.
  Result<std::unique_ptr<FieldPageEncoder>> MakeFieldEncoder(
      const FieldEncoderFactory& root, const Field& field, ColumnIndexAllocator& columns,
      const EncoderSettings& settings) const override;

 private:
  std::shared_ptr<const CoreArrayEncodingStrategy> array_encoding_strategy_;
  QuarnFileVersion version_;
};

// The field of a 2.0 blob column's descriptions: "description", a struct of
// the non-nullable UInt64 members "position" and "size", stored packed.
Result<Field> BlobDescriptionField();

}  // namespace vantri::quarn
