#include "engine/encoding/field_encoder.h"

#include <utility>

#include "engine/encoding/v2_encode.h"
#include "engine/encoding/v2_field_encoders_internal.h"

namespace vantri::quarn {

uint64_t ExternalBufferSink::Add(QuarnBuffer bytes) {
  const uint64_t at = position_;
  const uint64_t size = bytes.size();
  const uint64_t step = alignment_ == 0 ? 1 : alignment_;
  position_ += (size + step - 1) / step * step;
  buffers_.emplace_back(at, std::move(bytes));
  return at;
}

std::vector<std::pair<uint64_t, QuarnBuffer>> ExternalBufferSink::Take() {
  std::vector<std::pair<uint64_t, QuarnBuffer>> out = std::move(buffers_);
  buffers_.clear();
  return out;
}

Result<std::shared_ptr<const FieldEncoderFactory>> StrategyForVersion(QuarnFileVersion version) {
  TRY(CheckCoreStrategyVersion(version));
  return std::shared_ptr<const FieldEncoderFactory>(
      std::make_shared<CoreFieldEncodingStrategy>(version));
}

Result<SchemaEncoders> BuildSchemaEncoders(const Schema& schema,
                                           const FieldEncoderFactory& strategy,
                                           const EncoderSettings& settings) {
  ColumnIndexAllocator columns;
  SchemaEncoders out;
  out.encoders.reserve(schema.fields.size());
  for (const Field& field : schema.fields) {
    ASSIGN_OR_RETURN(std::unique_ptr<FieldPageEncoder> encoder,
                     strategy.MakeFieldEncoder(strategy, field, columns, settings));
    out.encoders.push_back(std::move(encoder));
  }
  out.column_pairs = columns.pairs();
  return out;
}

}  // namespace vantri::quarn
