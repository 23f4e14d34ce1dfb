#include "engine/index/scalar/index_expr_batch.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/core/error.h"
#include "lib/arrow/builder.h"
#include "lib/base/log.h"

namespace vantri::quarn {

const arrow::SchemaPtr& IndexExprResultSchema() {
  static const arrow::SchemaPtr schema =
      arrow::MakeSchema({arrow::MakeField("result", arrow::Binary()),
                         arrow::MakeField("discriminant", arrow::UInt32()),
                         arrow::MakeField("fragments_covered", arrow::Binary())});
  return schema;
}

Result<arrow::RecordBatchPtr> SerializeIndexExprResult(const IndexExprResult& result,
                                                       const Bitmap& fragments_covered) {
  LOG_EVENT(LogLevel::kInfo, "quarn_index::scalar::expression", "serialize_to_arrow");
  constexpr int64_t kRows = 2;
  auto convert = [](const Status& s) { return FromArrowError(s); };
  auto [block, allow] = result.DropNulls().ToByteForms();
  arrow::StringBuilder masks(arrow::Binary());
  for (const std::optional<std::string>& form : {block, allow}) {
    if (form.has_value()) {
      masks.Append(*form);
    } else {
      masks.AppendNull();
    }
  }
  arrow::NumericBuilder<uint32_t> discriminant(arrow::UInt32());
  for (int64_t row = 0; row < kRows; ++row) {
    discriminant.Append(static_cast<uint32_t>(result.kind));
  }
  std::string covered;
  fragments_covered.SerializePortable(&covered);
  arrow::StringBuilder fragments(arrow::Binary());
  fragments.Append(covered);
  fragments.AppendNull();
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr mask_array, masks.Finish(), convert);
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr kind_array, discriminant.Finish(), convert);
  ASSIGN_OR_RETURN_WITH(arrow::ArrayPtr fragment_array, fragments.Finish(), convert);
  ASSIGN_OR_RETURN_WITH(
      arrow::RecordBatchPtr batch,
      arrow::RecordBatch::Make(
          IndexExprResultSchema(),
          {std::move(mask_array), std::move(kind_array), std::move(fragment_array)}, kRows),
      convert);
  return batch;
}

}  // namespace vantri::quarn
