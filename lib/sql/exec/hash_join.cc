#include "lib/sql/exec/hash_join.h"

#include <cstring>
#include <unordered_map>
#include <utility>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/hash.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/streams.h"

namespace vantri::sql {

namespace hash_join_detail {

using arrow::RecordBatchPtr;

// Hash of row `i` of `array` folded into `seed`. Types whose equal values
// may differ in bytes (dictionaries, nested values) all hash alike, leaving
// equality to the full comparison: slower, never wrong.
uint64_t HashValue(const arrow::Array& array, int64_t i, uint64_t seed) {
  const arrow::DataType& type = *array.type();
  switch (type.id()) {
    case arrow::Type::kBoolean: {
      char bit = arrow::BooleanView(array).Value(i) ? 1 : 0;
      return Xxh3_64(std::string_view(&bit, 1), seed);
    }
    case arrow::Type::kUtf8:
    case arrow::Type::kBinary:
      return Xxh3_64(arrow::VarBinaryView<int32_t>(array).Value(i), seed);
    case arrow::Type::kLargeUtf8:
    case arrow::Type::kLargeBinary:
      return Xxh3_64(arrow::VarBinaryView<int64_t>(array).Value(i), seed);
    default:
      break;
  }
  int width = type.byte_width();
  bool flat = type.id() != arrow::Type::kDictionary && type.num_fields() == 0;
  if (width <= 0 || !flat || array.buffers().size() < 2 || array.buffer(1) == nullptr) {
    return seed;
  }
  const char* data = array.buffer(1)->data_as<char>() + (array.offset() + i) * width;
  return Xxh3_64(std::string_view(data, static_cast<size_t>(width)), seed);
}

// The hash of the keys of row `i`, or none when a key is null.
std::optional<uint64_t> HashKeys(const std::vector<const arrow::Array*>& keys, int64_t i) {
  uint64_t hash = 0;
  for (const arrow::Array* key : keys) {
    if (key->IsNull(i)) return std::nullopt;
    hash = HashValue(*key, i, hash);
  }
  return hash;
}

bool KeysEqual(const std::vector<const arrow::Array*>& a, int64_t i,
               const std::vector<const arrow::Array*>& b, int64_t j) {
  for (size_t k = 0; k < a.size(); ++k) {
    if (arrow::CompareValues(*a[k], i, *b[k], j) != 0) return false;
  }
  return true;
}

std::vector<const arrow::Array*> KeyColumns(const arrow::RecordBatch& batch,
                                            const std::vector<int>& indices) {
  std::vector<const arrow::Array*> keys;
  keys.reserve(indices.size());
  for (int index : indices) keys.push_back(batch.column(index).get());
  return keys;
}

// Releases the build side's reservation with the stream.
struct BuildReservation {
  std::shared_ptr<MemoryPool> pool;
  uint64_t bytes = 0;
  ~BuildReservation() {
    if (pool != nullptr && bytes > 0) pool->Shrink(bytes);
  }
};

// One partition's join: the build table, filled on the first pull, then the
// probe stream joined batch by batch.
struct JoinState {
  PlanPtr left;
  TaskContextPtr context;
  RecordBatchStreamPtr probe;
  arrow::SchemaPtr schema;
  std::vector<int> left_keys;
  std::vector<int> right_keys;
  BuildReservation reservation;

  bool built = false;
  RecordBatchPtr build;  // every build row, in build order
  std::vector<const arrow::Array*> build_keys;
  std::unordered_map<uint64_t, std::vector<int64_t>> table;

  Status Build() {
    std::vector<RecordBatchPtr> batches;
    int count = left->properties().output_partitions;
    for (int p = 0; p < count; ++p) {
      ASSIGN_OR_RETURN(RecordBatchStreamPtr stream, left->Execute(p, context));
      while (true) {
        BatchItem item = stream->Next();
        if (!item.has_value()) break;
        if (!item->ok()) return item->status();
        RecordBatchPtr batch = **item;
        if (batch->num_rows() == 0) continue;
        uint64_t bytes = static_cast<uint64_t>(batch->MemorySize());
        TRY(reservation.pool->TryGrow(bytes));
        reservation.bytes += bytes;
        batches.push_back(std::move(batch));
      }
    }
    ASSIGN_OR_RETURN(build, arrow::ConcatBatches(left->schema(), batches));
    build_keys = KeyColumns(*build, left_keys);
    for (int64_t row = 0; row < build->num_rows(); ++row) {
      std::optional<uint64_t> hash = HashKeys(build_keys, row);
      if (hash.has_value()) table[*hash].push_back(row);
    }
    return Status::OK();
  }

  // The matches of one probe batch, or null when there are none.
  Result<RecordBatchPtr> Probe(const arrow::RecordBatch& batch) {
    std::vector<const arrow::Array*> probe_keys = KeyColumns(batch, right_keys);
    arrow::NumericBuilder<uint64_t> build_rows(arrow::UInt64());
    arrow::NumericBuilder<uint64_t> probe_rows(arrow::UInt64());
    int64_t matches = 0;
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      std::optional<uint64_t> hash = HashKeys(probe_keys, row);
      if (!hash.has_value()) continue;
      auto bucket = table.find(*hash);
      if (bucket == table.end()) continue;
      for (int64_t candidate : bucket->second) {
        if (!KeysEqual(build_keys, candidate, probe_keys, row)) continue;
        build_rows.Append(static_cast<uint64_t>(candidate));
        probe_rows.Append(static_cast<uint64_t>(row));
        ++matches;
      }
    }
    if (matches == 0) return RecordBatchPtr(nullptr);
    ASSIGN_OR_RETURN(arrow::ArrayPtr build_indices, build_rows.Finish());
    ASSIGN_OR_RETURN(arrow::ArrayPtr probe_indices, probe_rows.Finish());
    arrow::ArrayVector columns;
    columns.reserve(static_cast<size_t>(schema->num_fields()));
    for (int c = 0; c < build->num_columns(); ++c) {
      ASSIGN_OR_RETURN(arrow::ArrayPtr column, arrow::Take(*build->column(c), *build_indices));
      columns.push_back(std::move(column));
    }
    for (int c = 0; c < batch.num_columns(); ++c) {
      ASSIGN_OR_RETURN(arrow::ArrayPtr column, arrow::Take(*batch.column(c), *probe_indices));
      columns.push_back(std::move(column));
    }
    return arrow::RecordBatch::Make(schema, std::move(columns), matches);
  }

  BatchItem Next() {
    if (!built) {
      built = true;
      Status status = Build();
      if (!status.ok()) return Result<RecordBatchPtr>(status);
    }
    while (true) {
      BatchItem item = probe->Next();
      if (!item.has_value() || !item->ok()) return item;
      Result<RecordBatchPtr> joined = Probe(***item);
      if (!joined.ok() || *joined != nullptr) return joined;
    }
  }
};

std::string OnText(const std::vector<JoinOn>& on) {
  std::vector<std::string> pairs;
  pairs.reserve(on.size());
  for (const JoinOn& pair : on) pairs.push_back(StrFormat("({}, {})", pair.left, pair.right));
  return StrCat("[", StrJoin(pairs, ", "), "]");
}

}  // namespace hash_join_detail

HashJoinExec::HashJoinExec(PlanPtr left, PlanPtr right, std::vector<JoinOn> on,
                           std::vector<int> left_keys, std::vector<int> right_keys,
                           arrow::SchemaPtr schema)
    : BuiltinNode(std::move(schema),
                  PlanProperties{right->properties().output_partitions,
                                 {},
                                 left->properties().bounded && right->properties().bounded}),
      left_(std::move(left)),
      right_(std::move(right)),
      on_(std::move(on)),
      left_keys_(std::move(left_keys)),
      right_keys_(std::move(right_keys)) {}

Result<std::shared_ptr<const HashJoinExec>> HashJoinExec::Make(PlanPtr left, PlanPtr right,
                                                               std::vector<JoinOn> on) {
  if (on.empty()) return PlanError("HashJoinExec requires at least one join key pair");
  std::vector<int> left_keys;
  std::vector<int> right_keys;
  for (const JoinOn& pair : on) {
    int l = left->schema()->GetFieldIndex(pair.left);
    if (l < 0) {
      return SchemaError(
          StrFormat("Join key {} not found in the left input", QuoteString(pair.left)));
    }
    int r = right->schema()->GetFieldIndex(pair.right);
    if (r < 0) {
      return SchemaError(
          StrFormat("Join key {} not found in the right input", QuoteString(pair.right)));
    }
    const auto& left_type = left->schema()->field(l)->type();
    const auto& right_type = right->schema()->field(r)->type();
    if (!left_type->Equals(right_type)) {
      return PlanError(StrFormat("Join keys {} ({}) and {} ({}) differ in type",
                                 QuoteString(pair.left), left_type->ToString(),
                                 QuoteString(pair.right), right_type->ToString()));
    }
    left_keys.push_back(l);
    right_keys.push_back(r);
  }
  arrow::FieldVector fields = left->schema()->fields();
  for (const auto& field : right->schema()->fields()) fields.push_back(field);
  auto schema = arrow::MakeSchema(std::move(fields));
  return std::make_shared<const HashJoinExec>(std::move(left), std::move(right), std::move(on),
                                              std::move(left_keys), std::move(right_keys),
                                              std::move(schema));
}

std::string HashJoinExec::Display(DisplayFormat format) const {
  std::string on = hash_join_detail::OnText(on_);
  if (format == DisplayFormat::kTree) {
    return StrCat("HashJoinExec\nmode=CollectLeft\njoin_type=Inner\non=", on);
  }
  return StrCat("HashJoinExec: mode=CollectLeft, join_type=Inner, on=", on);
}

Result<PlanPtr> HashJoinExec::WithNewChildren(std::vector<PlanPtr> children) const {
  if (children.size() != 2) {
    return SqlInternalError(
        StrFormat("HashJoinExec requires exactly two children, got {}", children.size()));
  }
  ASSIGN_OR_RETURN(auto node, Make(std::move(children[0]), std::move(children[1]), on_));
  return PlanPtr(std::move(node));
}

std::vector<Distribution> HashJoinExec::RequiredInputDistribution() const {
  return {Distribution::kSinglePartition, Distribution::kUnspecified};
}

Result<RecordBatchStreamPtr> HashJoinExec::Execute(int partition,
                                                   const TaskContextPtr& context) const {
  TRY(CheckPartition(*this, partition));
  ASSIGN_OR_RETURN(RecordBatchStreamPtr probe, right_->Execute(partition, context));
  auto state = std::make_shared<hash_join_detail::JoinState>();
  state->left = left_;
  state->context = context;
  state->probe = std::move(probe);
  state->schema = schema_;
  state->left_keys = left_keys_;
  state->right_keys = right_keys_;
  state->reservation.pool = context->memory_pool;
  auto stream = MakeFunctionStream(schema_, [state]() { return state->Next(); });
  return Instrument(std::move(stream), partition);
}

}  // namespace vantri::sql
