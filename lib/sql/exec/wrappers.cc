#include "lib/sql/exec/wrappers.h"

#include <utility>
#include <vector>

#include "lib/arrow/compute.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/exec/streams.h"

namespace vantri::sql {

namespace wrappers_detail {
thread_local std::vector<TraceSpan> g_entered_spans;
const std::string kNoSpanName;
}  // namespace wrappers_detail

const std::string& TraceSpan::name() const {
  return name_ != nullptr ? *name_ : wrappers_detail::kNoSpanName;
}

TraceSpan TraceSpan::Current() {
  auto& spans = wrappers_detail::g_entered_spans;
  return spans.empty() ? TraceSpan() : spans.back();
}

TraceSpan::Guard::Guard(const TraceSpan& span) : entered_(span.enabled()) {
  if (entered_) wrappers_detail::g_entered_spans.push_back(span);
}

TraceSpan::Guard::~Guard() {
  if (entered_) wrappers_detail::g_entered_spans.pop_back();
}

// ---- TracedExec ----

TracedExec::TracedExec(PlanPtr input, TraceSpan span, arrow::SchemaPtr schema,
                       PlanProperties properties)
    : input_(std::move(input)),
      span_(std::move(span)),
      schema_(std::move(schema)),
      properties_(std::move(properties)) {}

std::shared_ptr<const TracedExec> TracedExec::Make(PlanPtr input, TraceSpan span) {
  auto schema = input->schema();
  auto properties = input->properties();
  return std::make_shared<const TracedExec>(std::move(input), std::move(span), std::move(schema),
                                            std::move(properties));
}

Result<PlanPtr> TracedExec::WithNewChildren(std::vector<PlanPtr> children) const {
  if (children.size() != 1) return OneChildError(Name());
  return PlanPtr(
      std::make_shared<const TracedExec>(std::move(children[0]), span_, schema_, properties_));
}

namespace wrappers_detail {
class TracedStream final : public arrow::RecordBatchStream {
 public:
  TracedStream(TraceSpan span, RecordBatchStreamPtr inner)
      : span_(std::move(span)), schema_(inner->schema()), inner_(std::move(inner)) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  BatchItem Next() override {
    TraceSpan::Guard guard(span_);
    return inner_->Next();
  }

 private:
  TraceSpan span_;
  arrow::SchemaPtr schema_;
  RecordBatchStreamPtr inner_;
};
}  // namespace wrappers_detail

Result<RecordBatchStreamPtr> TracedExec::Execute(int partition,
                                                 const TaskContextPtr& context) const {
  TraceSpan::Guard guard(span_);
  ASSIGN_OR_RETURN(auto stream, input_->Execute(partition, context));
  return RecordBatchStreamPtr(
      std::make_unique<wrappers_detail::TracedStream>(span_, std::move(stream)));
}

// ---- OneShotExec ----

OneShotExec::OneShotExec(RecordBatchStreamPtr stream, arrow::SchemaPtr schema)
    : stream_(std::move(stream)), schema_(std::move(schema)) {}

std::shared_ptr<const OneShotExec> OneShotExec::Make(RecordBatchStreamPtr stream) {
  auto schema = stream->schema();
  return std::make_shared<const OneShotExec>(std::move(stream), std::move(schema));
}

std::shared_ptr<const OneShotExec> OneShotExec::FromBatch(arrow::RecordBatchPtr batch) {
  auto schema = batch->schema();
  return Make(std::make_unique<arrow::MemoryRecordBatchStream>(
      schema, std::vector<arrow::RecordBatchPtr>{std::move(batch)}));
}

bool OneShotExec::exhausted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_ == nullptr;
}

std::string OneShotExec::Display(DisplayFormat format) const {
  std::vector<std::string> names;
  for (const auto& field : schema_->fields()) names.push_back(field->name());
  std::string state = exhausted() ? "EXHAUSTED" : "";
  std::string columns = StrCat("columns=[", StrJoin(names, ","), "]");
  if (format == DisplayFormat::kTree)
    return StrCat("OneShotStream\nexhausted=", state, "\n", columns);
  return StrCat("OneShotStream: ", state, columns);
}

std::string OneShotExec::DebugString() const {
  return StrFormat("OneShotExec { exhausted: {}, schema: {} }", exhausted() ? "true" : "false",
                   schema_->ToString());
}

Result<PlanPtr> OneShotExec::WithNewChildren(std::vector<PlanPtr> children) const {
  if (!children.empty()) return SqlInternalError("OneShotExec does not support children");
  return self();
}

Result<RecordBatchStreamPtr> OneShotExec::Execute(int, const TaskContextPtr&) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_ == nullptr) return ExecutionError("OneShotExec has already been executed");
  return std::move(stream_);
}

// ---- StrictBatchSizeExec ----

StrictBatchSizeExec::StrictBatchSizeExec(PlanPtr input, uint64_t batch_size)
    : input_(std::move(input)), batch_size_(batch_size == 0 ? 1 : batch_size) {}

std::shared_ptr<const StrictBatchSizeExec> StrictBatchSizeExec::Make(PlanPtr input,
                                                                     uint64_t batch_size) {
  return std::make_shared<const StrictBatchSizeExec>(std::move(input), batch_size);
}

Result<PlanPtr> StrictBatchSizeExec::WithNewChildren(std::vector<PlanPtr> children) const {
  if (children.empty()) return OneChildError(Name());
  return PlanPtr(Make(std::move(children[0]), batch_size_));
}

Result<RecordBatchStreamPtr> StrictBatchSizeExec::Execute(int partition,
                                                          const TaskContextPtr& context) const {
  ASSIGN_OR_RETURN(auto input, input_->Execute(partition, context));
  return StrictBatchSizeStream(std::move(input), batch_size_);
}

RecordBatchStreamPtr StrictBatchSizeStream(RecordBatchStreamPtr input, uint64_t batch_size) {
  struct State {
    RecordBatchStreamPtr input;
    arrow::SchemaPtr schema;
    int64_t n = 1;
    arrow::RecordBatchPtr pending;

    BatchItem Emit(arrow::RecordBatchPtr current) {
      arrow::RecordBatchPtr out = current->Slice(0, n);
      int64_t rest = current->num_rows() - n;
      pending = rest > 0 ? current->Slice(n, rest) : nullptr;
      return out;
    }
    BatchItem Next() {
      if (pending != nullptr && pending->num_rows() >= n) return Emit(pending);
      while (true) {
        BatchItem item = input->Next();
        if (!item.has_value()) {
          arrow::RecordBatchPtr last = std::move(pending);
          pending = nullptr;
          if (last != nullptr && last->num_rows() > 0) return last;
          return std::nullopt;
        }
        if (!item->ok()) return item;
        arrow::RecordBatchPtr current = **item;
        if (pending != nullptr) {
          arrow::RecordBatchPtr before = std::move(pending);
          pending = nullptr;
          if (schema->num_fields() == 0) {
            current = arrow::RecordBatch::MakeUnchecked(schema, {},
                                                        before->num_rows() + current->num_rows());
          } else {
            auto joined = arrow::ConcatBatches(schema, {before, current});
            if (!joined.ok()) return joined;
            current = std::move(*joined);
          }
        }
        if (current->num_rows() >= n) return Emit(std::move(current));
        pending = std::move(current);
      }
    }
  };
  auto state = std::make_shared<State>();
  state->schema = input->schema();
  state->input = std::move(input);
  state->n = static_cast<int64_t>(batch_size == 0 ? 1 : batch_size);
  auto schema = state->schema;
  return MakeFunctionStream(
      std::move(schema), [state]() { return state->Next(); }, /*end_at_error=*/false);
}

}  // namespace vantri::sql
