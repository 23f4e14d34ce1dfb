#include "lib/sql/exec/nodes.h"

#include <algorithm>
#include <utility>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/streams.h"

namespace vantri::sql {

namespace nodes_detail {

using arrow::RecordBatchPtr;

Result<PlanPtr> OneChild(std::string_view name, std::vector<PlanPtr>& children) {
  if (children.size() != 1) return OneChildError(name);
  return std::move(children[0]);
}

PlanProperties SinglePartition() { return PlanProperties{}; }

// Reads every partition of `input` in turn as one stream (errors end it).
RecordBatchStreamPtr AllPartitions(PlanPtr input, TaskContextPtr context) {
  auto schema = input->schema();
  int count = input->properties().output_partitions;
  struct State {
    PlanPtr input;
    TaskContextPtr context;
    int next_partition = 0;
    int count = 0;
    RecordBatchStreamPtr current;
  };
  auto state = std::make_shared<State>();
  state->input = std::move(input);
  state->context = std::move(context);
  state->count = count;
  return MakeFunctionStream(schema, [state]() -> BatchItem {
    while (true) {
      if (state->current != nullptr) {
        BatchItem item = state->current->Next();
        if (item.has_value()) return item;
        state->current = nullptr;
      }
      if (state->next_partition >= state->count) return std::nullopt;
      auto stream = state->input->Execute(state->next_partition++, state->context);
      if (!stream.ok()) return Result<RecordBatchPtr>(stream.status());
      state->current = std::move(*stream);
    }
  });
}

std::string KeysText(const std::vector<SortField>& keys) {
  std::vector<std::string> parts;
  for (const auto& k : keys) {
    parts.push_back(StrCat(k.column, k.descending ? " DESC" : " ASC",
                           k.nulls_first ? " NULLS FIRST" : " NULLS LAST"));
  }
  return StrJoin(parts, ", ");
}

// Releases a memory reservation when the owning stream state goes away.
struct Reservation {
  std::shared_ptr<MemoryPool> pool;
  uint64_t bytes = 0;
  Status Resize(uint64_t new_bytes) {
    if (new_bytes > bytes) {
      TRY(pool->TryGrow(new_bytes - bytes));
    } else {
      pool->Shrink(bytes - new_bytes);
    }
    bytes = new_bytes;
    return Status::OK();
  }
  ~Reservation() {
    if (pool != nullptr && bytes > 0) pool->Shrink(bytes);
  }
};

}  // namespace nodes_detail

using nodes_detail::OneChild;
using nodes_detail::RecordBatchPtr;

RecordBatchStreamPtr BuiltinNode::Instrument(RecordBatchStreamPtr stream, int partition) const {
  auto schema = stream->schema();
  return std::make_unique<InstrumentedBatchStream>(std::move(schema), std::move(stream), partition,
                                                   *metrics_);
}

// ---- FilterExec ----

FilterExec::FilterExec(ExprPtr predicate, std::shared_ptr<const PhysicalExpr> physical,
                       PlanPtr input)
    : BuiltinNode(input->schema(), input->properties()),
      predicate_(std::move(predicate)),
      physical_(std::move(physical)),
      input_(std::move(input)) {}

Result<std::shared_ptr<const FilterExec>> FilterExec::Make(const ExprPtr& predicate,
                                                           PlanPtr input) {
  ASSIGN_OR_RETURN(auto coerced, CoerceTypes(predicate, *input->schema()));
  ASSIGN_OR_RETURN(auto physical, PhysicalExpr::Make(coerced, *input->schema()));
  if (physical->type()->id() != arrow::Type::kBoolean &&
      physical->type()->id() != arrow::Type::kNull) {
    return PlanError(StrFormat("Filter predicate must return Boolean values, got {}",
                               physical->type()->ToString()));
  }
  return std::make_shared<const FilterExec>(predicate, std::move(physical), std::move(input));
}

std::string FilterExec::Display(DisplayFormat format) const {
  if (format == DisplayFormat::kTree)
    return StrCat("FilterExec\npredicate=", predicate_->ToString());
  return StrCat("FilterExec: ", predicate_->ToString());
}

Result<PlanPtr> FilterExec::WithNewChildren(std::vector<PlanPtr> children) const {
  ASSIGN_OR_RETURN(auto child, OneChild(Name(), children));
  ASSIGN_OR_RETURN(auto node, Make(predicate_, std::move(child)));
  return PlanPtr(std::move(node));
}

Result<RecordBatchStreamPtr> FilterExec::Execute(int partition,
                                                 const TaskContextPtr& context) const {
  TRY(CheckPartition(*this, partition));
  ASSIGN_OR_RETURN(auto input, input_->Execute(partition, context));
  auto shared_input = std::shared_ptr<arrow::RecordBatchStream>(std::move(input));
  auto physical = physical_;
  auto stream = MakeFunctionStream(schema_, [shared_input, physical, context]() -> BatchItem {
    while (true) {
      BatchItem item = shared_input->Next();
      if (!item.has_value() || !item->ok()) return item;
      const RecordBatchPtr& batch = **item;
      auto mask = physical->EvaluateToArray(*batch, context->eval_context);
      if (!mask.ok()) return Result<RecordBatchPtr>(mask.status());
      if ((*mask)->type()->id() == arrow::Type::kNull) continue;
      auto filtered = arrow::Filter(*batch, **mask);
      if (!filtered.ok()) return filtered;
      if ((*filtered)->num_rows() > 0) return filtered;
    }
  });
  return Instrument(std::move(stream), partition);
}

// ---- ProjectionExec ----

ProjectionExec::ProjectionExec(std::vector<NamedExpr> exprs,
                               std::vector<NamedPhysicalExpr> physical, arrow::SchemaPtr schema,
                               PlanPtr input)
    : BuiltinNode(
          std::move(schema),
          PlanProperties{input->properties().output_partitions, {}, input->properties().bounded}),
      exprs_(std::move(exprs)),
      physical_(std::move(physical)),
      input_(std::move(input)) {}

Result<std::shared_ptr<const ProjectionExec>> ProjectionExec::Make(
    const std::vector<NamedExpr>& exprs, PlanPtr input) {
  ASSIGN_OR_RETURN(auto physical, PlanPhysicalOutputs(exprs, *input->schema()));
  ASSIGN_OR_RETURN(auto fields, DeriveOutputFields(physical, *input->schema()));
  auto schema = arrow::MakeSchema(std::move(fields), input->schema()->metadata());
  return std::make_shared<const ProjectionExec>(exprs, std::move(physical), std::move(schema),
                                                std::move(input));
}

Result<std::shared_ptr<const ProjectionExec>> ProjectionExec::MakeColumns(
    const std::vector<std::string>& names, PlanPtr input) {
  std::vector<NamedExpr> exprs;
  for (const auto& name : names) exprs.push_back({Col(name), name});
  return Make(exprs, std::move(input));
}

std::string ProjectionExec::Display(DisplayFormat format) const {
  std::vector<std::string> parts;
  for (const auto& e : exprs_) parts.push_back(StrCat(e.expr->ToString(), " as ", e.name));
  if (format == DisplayFormat::kTree) return StrCat("ProjectionExec\n", StrJoin(parts, "\n"));
  return StrCat("ProjectionExec: expr=[", StrJoin(parts, ", "), "]");
}

Result<PlanPtr> ProjectionExec::WithNewChildren(std::vector<PlanPtr> children) const {
  ASSIGN_OR_RETURN(auto child, OneChild(Name(), children));
  ASSIGN_OR_RETURN(auto node, Make(exprs_, std::move(child)));
  return PlanPtr(std::move(node));
}

Result<RecordBatchStreamPtr> ProjectionExec::Execute(int partition,
                                                     const TaskContextPtr& context) const {
  TRY(CheckPartition(*this, partition));
  ASSIGN_OR_RETURN(auto input, input_->Execute(partition, context));
  auto shared_input = std::shared_ptr<arrow::RecordBatchStream>(std::move(input));
  auto physical = physical_;
  auto schema = schema_;
  auto stream =
      MakeFunctionStream(schema_, [shared_input, physical, schema, context]() -> BatchItem {
        BatchItem item = shared_input->Next();
        if (!item.has_value() || !item->ok()) return item;
        const RecordBatchPtr& batch = **item;
        if (physical.empty()) {
          return arrow::RecordBatch::MakeUnchecked(schema, {}, batch->num_rows());
        }
        auto projected = ProjectBatch(physical, *batch, context->eval_context);
        if (!projected.ok()) return projected;
        // The node's schema carries the input's schema metadata.
        return arrow::RecordBatch::MakeUnchecked(schema, (*projected)->columns(),
                                                 batch->num_rows());
      });
  return Instrument(std::move(stream), partition);
}

// ---- GlobalLimitExec ----

GlobalLimitExec::GlobalLimitExec(PlanPtr input, size_t skip, std::optional<size_t> fetch)
    : BuiltinNode(input->schema(), input->properties()),
      input_(std::move(input)),
      skip_(skip),
      fetch_(fetch) {}

Result<std::shared_ptr<const GlobalLimitExec>> GlobalLimitExec::Make(PlanPtr input, size_t skip,
                                                                     std::optional<size_t> fetch) {
  if (input->properties().output_partitions != 1) {
    return PlanError(StrFormat("GlobalLimitExec requires a single input partition, got {}",
                               input->properties().output_partitions));
  }
  return std::make_shared<const GlobalLimitExec>(std::move(input), skip, fetch);
}

std::string GlobalLimitExec::Display(DisplayFormat format) const {
  std::string fetch = fetch_.has_value() ? StrCat(*fetch_) : "None";
  if (format == DisplayFormat::kTree)
    return StrFormat("GlobalLimitExec\nskip={}\nfetch={}", skip_, fetch);
  return StrFormat("GlobalLimitExec: skip={}, fetch={}", skip_, fetch);
}

Result<PlanPtr> GlobalLimitExec::WithNewChildren(std::vector<PlanPtr> children) const {
  ASSIGN_OR_RETURN(auto child, OneChild(Name(), children));
  ASSIGN_OR_RETURN(auto node, Make(std::move(child), skip_, fetch_));
  return PlanPtr(std::move(node));
}

Result<RecordBatchStreamPtr> GlobalLimitExec::Execute(int partition,
                                                      const TaskContextPtr& context) const {
  TRY(CheckPartition(*this, partition));
  if (fetch_.has_value() && *fetch_ == 0) return Instrument(MakeEmptyStream(schema_), partition);
  ASSIGN_OR_RETURN(auto input, input_->Execute(partition, context));
  auto shared_input = std::shared_ptr<arrow::RecordBatchStream>(std::move(input));
  auto to_skip = std::make_shared<size_t>(skip_);
  auto remaining = std::make_shared<std::optional<size_t>>(fetch_);
  auto stream = MakeFunctionStream(schema_, [shared_input, to_skip, remaining]() -> BatchItem {
    while (true) {
      if (remaining->has_value() && **remaining == 0) return std::nullopt;
      BatchItem item = shared_input->Next();
      if (!item.has_value() || !item->ok()) return item;
      RecordBatchPtr batch = **item;
      auto rows = static_cast<size_t>(batch->num_rows());
      if (*to_skip >= rows) {
        *to_skip -= rows;
        continue;
      }
      size_t offset = *to_skip;
      *to_skip = 0;
      size_t length = rows - offset;
      if (remaining->has_value()) {
        length = std::min(length, **remaining);
        **remaining -= length;
      }
      if (length == 0) continue;
      if (offset == 0 && length == rows) return batch;
      return batch->Slice(static_cast<int64_t>(offset), static_cast<int64_t>(length));
    }
  });
  return Instrument(std::move(stream), partition);
}

// ---- SortExec ----

Result<arrow::ArrayPtr> LexSortToIndices(const arrow::RecordBatch& batch,
                                         const std::vector<SortField>& keys,
                                         const std::vector<int>& key_indices,
                                         std::optional<size_t> limit) {
  std::optional<int64_t> kernel_limit;
  if (limit.has_value()) {
    kernel_limit =
        static_cast<int64_t>(std::min<size_t>(*limit, static_cast<size_t>(batch.num_rows())));
  }
  auto options = [&](size_t k) {
    arrow::SortOptions o;
    o.descending = keys[k].descending;
    o.nulls_first = keys[k].nulls_first;
    return o;
  };
  if (keys.size() == 1) {
    return arrow::SortToIndices(*batch.column(key_indices[0]), options(0), kernel_limit);
  }
  // Stable sorts from the last key to the first give the lexicographic order.
  arrow::ArrayPtr permutation;
  for (size_t k = keys.size(); k-- > 0;) {
    const arrow::ArrayPtr& column = batch.column(key_indices[k]);
    std::optional<int64_t> pass_limit = k == 0 ? kernel_limit : std::nullopt;
    if (permutation == nullptr) {
      ASSIGN_OR_RETURN(permutation, arrow::SortToIndices(*column, options(k), pass_limit));
      continue;
    }
    ASSIGN_OR_RETURN(auto reordered, arrow::Take(*column, *permutation));
    ASSIGN_OR_RETURN(auto order, arrow::SortToIndices(*reordered, options(k), pass_limit));
    ASSIGN_OR_RETURN(permutation, arrow::Take(*permutation, *order));
  }
  return permutation;
}

SortExec::SortExec(PlanPtr input, std::vector<SortField> keys, std::vector<int> key_indices,
                   std::optional<size_t> fetch)
    : BuiltinNode(input->schema(), PlanProperties{1, keys, input->properties().bounded}),
      input_(std::move(input)),
      keys_(std::move(keys)),
      key_indices_(std::move(key_indices)),
      fetch_(fetch) {}

Result<std::shared_ptr<const SortExec>> SortExec::Make(PlanPtr input, std::vector<SortField> keys,
                                                       std::optional<size_t> fetch) {
  if (keys.empty()) return PlanError("SortExec requires at least one sort key");
  std::vector<int> indices;
  for (const auto& key : keys) {
    int index = input->schema()->GetFieldIndex(key.column);
    if (index < 0)
      return SchemaError(StrFormat("Sort key {} not found in schema", QuoteString(key.column)));
    indices.push_back(index);
  }
  return std::make_shared<const SortExec>(std::move(input), std::move(keys), std::move(indices),
                                          fetch);
}

std::string SortExec::Display(DisplayFormat format) const {
  std::string head =
      fetch_.has_value() ? StrFormat("SortExec: TopK(fetch={})", *fetch_) : "SortExec";
  if (format == DisplayFormat::kTree) return StrCat(head, "\n", nodes_detail::KeysText(keys_));
  return StrCat(head, fetch_.has_value() ? ", " : ": ", "expr=[", nodes_detail::KeysText(keys_),
                "]");
}

Result<PlanPtr> SortExec::WithNewChildren(std::vector<PlanPtr> children) const {
  ASSIGN_OR_RETURN(auto child, OneChild(Name(), children));
  ASSIGN_OR_RETURN(auto node, Make(std::move(child), keys_, fetch_));
  return PlanPtr(std::move(node));
}

PlanPtr SortExec::WithFetch(std::optional<size_t> fetch) const {
  return std::make_shared<const SortExec>(input_, keys_, key_indices_, fetch);
}

namespace nodes_detail {
// Sorts the buffered rows (all of them, or the best `fetch` of them and of each
// new batch as it arrives) and emits them in batches of the context's size.
struct SortState {
  RecordBatchStreamPtr input;
  arrow::SchemaPtr schema;
  std::vector<SortField> keys;
  std::vector<int> key_indices;
  std::optional<size_t> fetch;
  TaskContextPtr context;
  Reservation reservation;
  bool sorted = false;
  RecordBatchPtr result;
  int64_t emitted = 0;

  Result<RecordBatchPtr> SortAll(std::vector<RecordBatchPtr> batches) {
    ASSIGN_OR_RETURN(auto all, arrow::ConcatBatches(schema, batches));
    if (all->num_rows() == 0) return all;
    if (all->num_columns() == 0) {
      return all->Slice(0, static_cast<int64_t>(std::min<uint64_t>(
                               fetch.value_or(SIZE_MAX), static_cast<uint64_t>(all->num_rows()))));
    }
    ASSIGN_OR_RETURN(auto indices, LexSortToIndices(*all, keys, key_indices, fetch));
    return arrow::Take(*all, *indices);
  }

  Status Run() {
    std::vector<RecordBatchPtr> buffered;
    RecordBatchPtr top;  // with a fetch: the best rows so far, in order
    while (true) {
      BatchItem item = input->Next();
      if (!item.has_value()) break;
      if (!item->ok()) return item->status();
      RecordBatchPtr batch = **item;
      if (batch->num_rows() == 0) continue;
      if (fetch.has_value()) {
        std::vector<RecordBatchPtr> pair;
        if (top != nullptr) pair.push_back(top);
        pair.push_back(batch);
        ASSIGN_OR_RETURN(top, SortAll(std::move(pair)));
        TRY(reservation.Resize(static_cast<uint64_t>(top->MemorySize())));
      } else {
        TRY(reservation.Resize(reservation.bytes + static_cast<uint64_t>(batch->MemorySize())));
        buffered.push_back(std::move(batch));
      }
    }
    if (fetch.has_value()) {
      result = top;
    } else if (!buffered.empty()) {
      ASSIGN_OR_RETURN(result, SortAll(std::move(buffered)));
    }
    return Status::OK();
  }

  BatchItem Next() {
    if (!sorted) {
      sorted = true;
      Status status = Run();
      input = nullptr;
      if (!status.ok()) return Result<RecordBatchPtr>(status);
    }
    if (result == nullptr || emitted >= result->num_rows()) {
      result = nullptr;
      return std::nullopt;
    }
    int64_t size = static_cast<int64_t>(std::max<size_t>(context->batch_size, 1));
    int64_t length = std::min(size, result->num_rows() - emitted);
    RecordBatchPtr out = result->Slice(emitted, length);
    emitted += length;
    return out;
  }
};
}  // namespace nodes_detail

Result<RecordBatchStreamPtr> SortExec::Execute(int partition, const TaskContextPtr& context) const {
  TRY(CheckPartition(*this, partition));
  auto state = std::make_shared<nodes_detail::SortState>();
  state->input = nodes_detail::AllPartitions(input_, context);
  state->schema = schema_;
  state->keys = keys_;
  state->key_indices = key_indices_;
  state->fetch = fetch_;
  state->context = context;
  state->reservation.pool = context->memory_pool;
  if (fetch_.has_value() && *fetch_ == 0) return Instrument(MakeEmptyStream(schema_), partition);
  auto stream = MakeFunctionStream(schema_, [state]() { return state->Next(); });
  return Instrument(std::move(stream), partition);
}

// ---- CoalesceBatchesExec ----

CoalesceBatchesExec::CoalesceBatchesExec(PlanPtr input, size_t target_rows,
                                         std::optional<size_t> fetch)
    : BuiltinNode(input->schema(), input->properties()),
      input_(std::move(input)),
      target_rows_(std::max<size_t>(target_rows, 1)),
      fetch_(fetch) {}

std::shared_ptr<const CoalesceBatchesExec> CoalesceBatchesExec::Make(PlanPtr input,
                                                                     size_t target_rows,
                                                                     std::optional<size_t> fetch) {
  return std::make_shared<const CoalesceBatchesExec>(std::move(input), target_rows, fetch);
}

std::string CoalesceBatchesExec::Display(DisplayFormat format) const {
  std::string fetch = fetch_.has_value() ? StrFormat(", fetch={}", *fetch_) : "";
  if (format == DisplayFormat::kTree) {
    return StrFormat("CoalesceBatchesExec\ntarget_batch_size={}{}", target_rows_,
                     fetch_.has_value() ? StrFormat("\nfetch={}", *fetch_) : "");
  }
  return StrFormat("CoalesceBatchesExec: target_batch_size={}{}", target_rows_, fetch);
}

Result<PlanPtr> CoalesceBatchesExec::WithNewChildren(std::vector<PlanPtr> children) const {
  ASSIGN_OR_RETURN(auto child, OneChild(Name(), children));
  return PlanPtr(Make(std::move(child), target_rows_, fetch_));
}

PlanPtr CoalesceBatchesExec::WithFetch(std::optional<size_t> fetch) const {
  return Make(input_, target_rows_, fetch);
}

Result<RecordBatchStreamPtr> CoalesceBatchesExec::Execute(int partition,
                                                          const TaskContextPtr& context) const {
  TRY(CheckPartition(*this, partition));
  ASSIGN_OR_RETURN(auto input, input_->Execute(partition, context));
  struct State {
    RecordBatchStreamPtr input;
    arrow::SchemaPtr schema;
    size_t target = 1;
    std::optional<size_t> remaining;
    std::vector<RecordBatchPtr> pending;
    size_t pending_rows = 0;
    bool input_done = false;

    Result<RecordBatchPtr> Flush() {
      std::vector<RecordBatchPtr> batches = std::move(pending);
      pending.clear();
      pending_rows = 0;
      if (batches.size() == 1) return batches[0];
      return arrow::ConcatBatches(schema, batches);
    }
    BatchItem Next() {
      while (!input_done && !(remaining.has_value() && *remaining == 0)) {
        BatchItem item = input->Next();
        if (!item.has_value()) {
          input_done = true;
          break;
        }
        if (!item->ok()) return item;
        RecordBatchPtr batch = **item;
        auto rows = static_cast<size_t>(batch->num_rows());
        if (rows == 0) continue;
        if (remaining.has_value()) {
          if (rows > *remaining) {
            batch = batch->Slice(0, static_cast<int64_t>(*remaining));
            rows = *remaining;
          }
          *remaining -= rows;
        }
        pending.push_back(std::move(batch));
        pending_rows += rows;
        if (pending_rows >= target) return Flush();
      }
      input = nullptr;
      if (pending.empty()) return std::nullopt;
      return Flush();
    }
  };
  auto state = std::make_shared<State>();
  state->input = std::move(input);
  state->schema = schema_;
  state->target = target_rows_;
  state->remaining = fetch_;
  auto stream = MakeFunctionStream(schema_, [state]() { return state->Next(); });
  return Instrument(std::move(stream), partition);
}

// ---- AggregateExec ----

AggregateExec::AggregateExec(Kind kind, PlanPtr input, arrow::SchemaPtr schema, int key_index,
                             int value_index)
    : BuiltinNode(std::move(schema), PlanProperties{}),
      kind_(kind),
      input_(std::move(input)),
      key_index_(key_index),
      value_index_(value_index) {}

Result<std::shared_ptr<const AggregateExec>> AggregateExec::CountRows(PlanPtr input,
                                                                      std::string output_name) {
  auto schema =
      arrow::MakeSchema({arrow::MakeField(std::move(output_name), arrow::Int64(), false)});
  return std::make_shared<const AggregateExec>(Kind::kCountRows, std::move(input),
                                               std::move(schema), -1, -1);
}

Result<std::shared_ptr<const AggregateExec>> AggregateExec::GroupMax(PlanPtr input,
                                                                     std::string key_column,
                                                                     std::string value_column,
                                                                     std::string output_name) {
  const auto& in = *input->schema();
  int key = in.GetFieldIndex(key_column);
  int value = in.GetFieldIndex(value_column);
  if (key < 0)
    return SchemaError(StrFormat("Group key {} not found in schema", QuoteString(key_column)));
  if (value < 0) {
    return SchemaError(
        StrFormat("Aggregate input {} not found in schema", QuoteString(value_column)));
  }
  const auto& value_type = in.field(value)->type();
  if (!value_type->is_numeric() && !value_type->is_string() &&
      value_type->id() != arrow::Type::kBoolean) {
    return PlanError(StrFormat("max is not supported for {}", value_type->ToString()));
  }
  auto schema = arrow::MakeSchema(
      {in.field(key), arrow::MakeField(std::move(output_name), value_type, true)});
  return std::make_shared<const AggregateExec>(Kind::kGroupMax, std::move(input), std::move(schema),
                                               key, value);
}

std::string AggregateExec::Display(DisplayFormat format) const {
  std::string text;
  if (kind_ == Kind::kCountRows) {
    text = StrFormat("mode=Single, gby=[], aggr=[{}]", schema_->field(0)->name());
  } else {
    text = StrFormat("mode=Single, gby=[{}], aggr=[{}]", schema_->field(0)->name(),
                     schema_->field(1)->name());
  }
  if (format == DisplayFormat::kTree) return StrCat("AggregateExec\n", text);
  return StrCat("AggregateExec: ", text);
}

Result<PlanPtr> AggregateExec::WithNewChildren(std::vector<PlanPtr> children) const {
  ASSIGN_OR_RETURN(auto child, OneChild(Name(), children));
  if (kind_ == Kind::kCountRows) {
    ASSIGN_OR_RETURN(auto node, CountRows(std::move(child), schema_->field(0)->name()));
    return PlanPtr(std::move(node));
  }
  ASSIGN_OR_RETURN(auto node, GroupMax(child, input_->schema()->field(key_index_)->name(),
                                       input_->schema()->field(value_index_)->name(),
                                       schema_->field(1)->name()));
  return PlanPtr(std::move(node));
}

namespace nodes_detail {
Result<RecordBatchPtr> GroupMaxBatch(const arrow::SchemaPtr& out_schema,
                                     const arrow::SchemaPtr& in_schema,
                                     std::vector<RecordBatchPtr> batches, int key, int value) {
  ASSIGN_OR_RETURN(auto all, arrow::ConcatBatches(in_schema, batches));
  if (all->num_rows() == 0) {
    ASSIGN_OR_RETURN(auto keys, arrow::MakeArrayOfNulls(out_schema->field(0)->type(), 0));
    ASSIGN_OR_RETURN(auto values, arrow::MakeArrayOfNulls(out_schema->field(1)->type(), 0));
    return arrow::RecordBatch::Make(out_schema, {keys, values}, 0);
  }
  // Sorted by key, then by value descending with nulls last: the first row of
  // each key run holds the group's maximum.
  std::vector<SortField> order = {{"", false, true}, {"", true, false}};
  ASSIGN_OR_RETURN(auto indices, LexSortToIndices(*all, order, {key, value}));
  ASSIGN_OR_RETURN(auto keys, arrow::Take(*all->column(key), *indices));
  ASSIGN_OR_RETURN(auto values, arrow::Take(*all->column(value), *indices));
  int64_t n = keys->length();
  arrow::ArrayPtr equal;
  if (n > 1) {
    ASSIGN_OR_RETURN(equal, arrow::Compare(arrow::CompareOp::kEq, *keys->Slice(0, n - 1),
                                           *keys->Slice(1, n - 1)));
  }
  arrow::NumericBuilder<uint32_t> firsts(arrow::UInt32());
  firsts.Append(0);
  for (int64_t i = 1; i < n; ++i) {
    bool prev_null = keys->IsNull(i - 1);
    bool cur_null = keys->IsNull(i);
    bool same = prev_null && cur_null;
    if (!prev_null && !cur_null) {
      arrow::BooleanView view(*equal);
      same = view.Value(i - 1);
    }
    if (!same) firsts.Append(static_cast<uint32_t>(i));
  }
  ASSIGN_OR_RETURN(auto first_indices, firsts.Finish());
  ASSIGN_OR_RETURN(auto out_keys, arrow::Take(*keys, *first_indices));
  ASSIGN_OR_RETURN(auto out_values, arrow::Take(*values, *first_indices));
  return arrow::RecordBatch::Make(out_schema, {out_keys, out_values});
}
}  // namespace nodes_detail

Result<RecordBatchStreamPtr> AggregateExec::Execute(int partition,
                                                    const TaskContextPtr& context) const {
  TRY(CheckPartition(*this, partition));
  auto input =
      std::shared_ptr<arrow::RecordBatchStream>(nodes_detail::AllPartitions(input_, context));
  auto done = std::make_shared<bool>(false);
  auto kind = kind_;
  auto schema = schema_;
  auto in_schema = input_->schema();
  int key = key_index_;
  int value = value_index_;
  auto stream = MakeFunctionStream(schema_, [=]() -> BatchItem {
    if (*done) return std::nullopt;
    *done = true;
    std::vector<RecordBatchPtr> batches;
    int64_t count = 0;
    while (true) {
      BatchItem item = input->Next();
      if (!item.has_value()) break;
      if (!item->ok()) return item;
      count += (**item)->num_rows();
      if (kind == Kind::kGroupMax) batches.push_back(**item);
    }
    if (kind == Kind::kCountRows) {
      arrow::NumericBuilder<int64_t> builder(arrow::Int64());
      builder.Append(count);
      auto column = builder.Finish();
      if (!column.ok()) return Result<RecordBatchPtr>(column.status());
      return arrow::RecordBatch::Make(schema, {*column});
    }
    return nodes_detail::GroupMaxBatch(schema, in_schema, std::move(batches), key, value);
  });
  return Instrument(std::move(stream), partition);
}

// ---- UnionExec ----

UnionExec::UnionExec(std::vector<PlanPtr> inputs, arrow::SchemaPtr schema, int partitions)
    : BuiltinNode(std::move(schema), PlanProperties{partitions, {}, true}),
      inputs_(std::move(inputs)) {}

Result<std::shared_ptr<const UnionExec>> UnionExec::Make(std::vector<PlanPtr> inputs) {
  if (inputs.empty()) return PlanError("UnionExec requires at least one input");
  const auto& first = *inputs[0]->schema();
  int partitions = 0;
  bool bounded = true;
  for (const auto& input : inputs) {
    const auto& schema = *input->schema();
    bool same = schema.num_fields() == first.num_fields();
    for (int i = 0; same && i < schema.num_fields(); ++i) {
      same = schema.field(i)->name() == first.field(i)->name() &&
             schema.field(i)->type()->Equals(*first.field(i)->type());
    }
    if (!same) {
      return PlanError(StrFormat("UnionExec inputs have different schemas: {} and {}",
                                 first.ToString(), schema.ToString()));
    }
    partitions += input->properties().output_partitions;
    bounded = bounded && input->properties().bounded;
  }
  // A column is nullable when it is nullable in any input.
  arrow::FieldVector fields = first.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    for (const auto& input : inputs) {
      if (input->schema()->field(static_cast<int>(i))->nullable()) {
        fields[i] = fields[i]->WithNullable(true);
      }
    }
  }
  auto node = std::make_shared<const UnionExec>(
      std::move(inputs), arrow::MakeSchema(fields, first.metadata()), partitions);
  return node;
}

Result<PlanPtr> UnionExec::WithNewChildren(std::vector<PlanPtr> children) const {
  ASSIGN_OR_RETURN(auto node, Make(std::move(children)));
  return PlanPtr(std::move(node));
}

Result<RecordBatchStreamPtr> UnionExec::Execute(int partition,
                                                const TaskContextPtr& context) const {
  TRY(CheckPartition(*this, partition));
  int p = partition;
  for (const auto& input : inputs_) {
    int count = input->properties().output_partitions;
    if (p < count) {
      ASSIGN_OR_RETURN(auto stream, input->Execute(p, context));
      auto shared = std::shared_ptr<arrow::RecordBatchStream>(std::move(stream));
      auto schema = schema_;
      // Batches take the union's schema (nullability may be wider).
      auto wrapped = MakeFunctionStream(schema_, [shared, schema]() -> BatchItem {
        BatchItem item = shared->Next();
        if (!item.has_value() || !item->ok()) return item;
        const auto& batch = **item;
        return arrow::RecordBatch::MakeUnchecked(schema, batch->columns(), batch->num_rows());
      });
      return Instrument(std::move(wrapped), partition);
    }
    p -= count;
  }
  return InvalidPartitionError(partition, properties_.output_partitions);
}

// ---- RepartitionExec ----

RepartitionExec::RepartitionExec(PlanPtr input)
    : BuiltinNode(input->schema(), PlanProperties{1, {}, input->properties().bounded}),
      input_(std::move(input)) {}

std::shared_ptr<const RepartitionExec> RepartitionExec::RoundRobinToOne(PlanPtr input) {
  return std::make_shared<const RepartitionExec>(std::move(input));
}

std::string RepartitionExec::Display(DisplayFormat format) const {
  std::string text = StrFormat("partitioning=RoundRobinBatch(1), input_partitions={}",
                               input_->properties().output_partitions);
  if (format == DisplayFormat::kTree) return StrCat("RepartitionExec\n", text);
  return StrCat("RepartitionExec: ", text);
}

Result<PlanPtr> RepartitionExec::WithNewChildren(std::vector<PlanPtr> children) const {
  ASSIGN_OR_RETURN(auto child, OneChild(Name(), children));
  return PlanPtr(RoundRobinToOne(std::move(child)));
}

Result<RecordBatchStreamPtr> RepartitionExec::Execute(int partition,
                                                      const TaskContextPtr& context) const {
  TRY(CheckPartition(*this, partition));
  struct State {
    std::vector<RecordBatchStreamPtr> inputs;  // null once ended
    size_t next = 0;
    size_t live = 0;
  };
  auto state = std::make_shared<State>();
  int count = input_->properties().output_partitions;
  for (int p = 0; p < count; ++p) {
    ASSIGN_OR_RETURN(auto stream, input_->Execute(p, context));
    state->inputs.push_back(std::move(stream));
  }
  state->live = state->inputs.size();
  auto stream = MakeFunctionStream(schema_, [state]() -> BatchItem {
    while (state->live > 0) {
      auto& input = state->inputs[state->next];
      state->next = (state->next + 1) % state->inputs.size();
      if (input == nullptr) continue;
      BatchItem item = input->Next();
      if (item.has_value()) return item;
      input = nullptr;
      --state->live;
    }
    return std::nullopt;
  });
  return Instrument(std::move(stream), partition);
}

// ---- EmptyExec / MemoryExec ----

EmptyExec::EmptyExec(arrow::SchemaPtr schema, int partitions)
    : BuiltinNode(std::move(schema), PlanProperties{partitions, {}, true}) {}

std::shared_ptr<const EmptyExec> EmptyExec::Make(arrow::SchemaPtr schema, int partitions) {
  return std::make_shared<const EmptyExec>(std::move(schema), std::max(partitions, 1));
}

Result<PlanPtr> EmptyExec::WithNewChildren(std::vector<PlanPtr> children) const {
  if (!children.empty()) return NoChildrenError(Name());
  return self();
}

Result<RecordBatchStreamPtr> EmptyExec::Execute(int partition, const TaskContextPtr&) const {
  TRY(CheckPartition(*this, partition));
  return Instrument(MakeEmptyStream(schema_), partition);
}

Result<Statistics> EmptyExec::PartitionStatistics(std::optional<int> partition) const {
  if (partition.has_value()) TRY(CheckPartition(*this, *partition));
  return Statistics{0, true, 0};
}

MemoryExec::MemoryExec(arrow::SchemaPtr schema,
                       std::vector<std::vector<arrow::RecordBatchPtr>> partitions)
    : BuiltinNode(std::move(schema),
                  PlanProperties{std::max(static_cast<int>(partitions.size()), 1), {}, true}),
      partitions_(std::move(partitions)) {
  if (partitions_.empty()) partitions_.emplace_back();
}

std::shared_ptr<const MemoryExec> MemoryExec::Make(
    arrow::SchemaPtr schema, std::vector<std::vector<arrow::RecordBatchPtr>> partitions) {
  return std::make_shared<const MemoryExec>(std::move(schema), std::move(partitions));
}

std::string MemoryExec::Display(DisplayFormat format) const {
  std::string text = StrFormat("partitions={}", partitions_.size());
  if (format == DisplayFormat::kTree) return StrCat("MemoryExec\n", text);
  return StrCat("MemoryExec: ", text);
}

Result<PlanPtr> MemoryExec::WithNewChildren(std::vector<PlanPtr> children) const {
  if (!children.empty()) return NoChildrenError(Name());
  return self();
}

Result<RecordBatchStreamPtr> MemoryExec::Execute(int partition, const TaskContextPtr&) const {
  TRY(CheckPartition(*this, partition));
  return Instrument(std::make_unique<arrow::MemoryRecordBatchStream>(
                        schema_, partitions_[static_cast<size_t>(partition)]),
                    partition);
}

}  // namespace vantri::sql
