// `ProjectionPlan`: what a read of table rows loads (a physical `Projection`)
// and what it returns (named output expressions over the loaded columns), and
// `ProjectionPlanBuilder`, which makes a plan from (output name, SQL
// expression) pairs.
//
// A plan is a plain value: built once, possibly given the row id or row
// address, then only read by the scan or take that owns it. Its base is shared
// and only read. A builder is owned by one caller and consumed by Finalize.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/projection.h"
#include "engine/core/schema.h"
#include "lib/arrow/record_batch.h"
#include "lib/arrow/type.h"
#include "lib/base/status.h"
#include "lib/sql/expr.h"
#include "lib/sql/projection.h"

namespace vantri::sql {
class ExprPlanner;
}  // namespace vantri::sql

namespace vantri::quarn {

// One output of a read: an expression over the loaded batch and the output
// field's name (compared byte for byte).
using OutputColumn = sql::NamedExpr;

class ProjectionPlan {
 public:
  ProjectionPlan(Projection physical_projection, std::vector<OutputColumn> outputs,
                 bool add_row_offset)
      : physical_projection(std::move(physical_projection)),
        outputs(std::move(outputs)),
        add_row_offset(add_row_offset) {}

  // Every top-level column of the base, in schema order; every field loaded.
  static ProjectionPlan Full(std::shared_ptr<const ProjectionBase> base, BlobVersion blob_version);
  // The top-level fields of `requested`, in its order. Its data fields must
  // carry the base's field ids; "_rowid" and "_rowaddr" set their flags,
  // "_rowoffset" asks for row addresses and the computed offset, and the two
  // row-version columns set their flags. InvalidInput "Column '{}' not found in
  // schema" for a data field that names no field of the base.
  static Result<ProjectionPlan> FromSchema(std::shared_ptr<const ProjectionBase> base,
                                           const Schema& requested, BlobVersion blob_version);

  // Asks for `_rowid` (`_rowaddr`) and appends an output of that name unless
  // one exists. Idempotent.
  void IncludeRowId();
  void IncludeRowAddr();

  // The outputs planned against `input` (the schema of the batches they will
  // see), in order; the first failure is returned and no partial list.
  Result<std::vector<sql::NamedPhysicalExpr>> ToPhysicalExprs(const arrow::Schema& input) const;
  // What the read returns, with the projection schema's metadata: the outputs
  // typed against the physical projection's columns, followed by the computed
  // `_rowoffset` when the plan asks for it.
  Result<arrow::SchemaPtr> OutputSchema() const;
  // Evaluates the outputs over `batch`, which holds the physical projection's
  // columns (and `_rowoffset` when the plan asks for it; extra columns are
  // ignored).
  Result<arrow::RecordBatchPtr> ProjectBatch(const arrow::RecordBatch& batch) const;

  Projection physical_projection;
  std::vector<OutputColumn> outputs;
  // The read must compute and append `_rowoffset` from the row addresses.
  bool add_row_offset = false;

 private:
  // The schema of the batches the outputs are evaluated over.
  Result<arrow::SchemaPtr> LoadedSchema() const;
};

class ProjectionPlanBuilder {
 public:
  // An empty builder whose expressions may name every column of the base (as
  // a full projection presents it), the five system columns and each of
  // `search_columns` whose name the base does not use. Search columns are the
  // ones a search adds to the rows it yields (such as a score): they load
  // nothing, and a read without that search fails to plan an output naming
  // them. Fails only when the base's schema has no columnar form.
  static Result<ProjectionPlanBuilder> New(std::shared_ptr<const ProjectionBase> base,
                                           BlobVersion blob_version,
                                           const arrow::FieldVector& search_columns = {});
  ProjectionPlanBuilder(ProjectionPlanBuilder&&) noexcept;
  ProjectionPlanBuilder& operator=(ProjectionPlanBuilder&&) noexcept;
  ~ProjectionPlanBuilder();

  // InvalidInput "Duplicate column name: {}" when an output has `name`.
  Status CheckOutputName(std::string_view name) const;
  // Adds the output `name` computed by the SQL expression `sql`. On failure
  // the builder keeps what was added before.
  Status AddColumn(std::string_view name, std::string_view sql);
  // AddColumn for each pair in order, stopping at the first error; the text
  // "*" adds every top-level column of the base under its own name instead.
  Status AddColumns(const std::vector<std::pair<std::string, std::string>>& columns);
  // The plan: only the referenced fields are loaded unless "*" was used.
  ProjectionPlan Finalize() &&;

  const arrow::SchemaPtr& planner_schema() const { return planner_schema_; }

 private:
  ProjectionPlanBuilder() = default;

  std::unique_ptr<sql::ExprPlanner> planner_;
  arrow::SchemaPtr planner_schema_;
  std::shared_ptr<const ProjectionBase> base_;
  BlobVersion blob_version_ = BlobVersion::kV1;
  std::vector<OutputColumn> outputs_;
  std::set<std::string, std::less<>> output_names_;
  std::vector<std::string> referenced_columns_;
  std::set<std::string, std::less<>> referenced_set_;
  bool with_row_id_ = false;
  bool with_row_addr_ = false;
  bool with_row_last_updated_at_version_ = false;
  bool with_row_created_at_version_ = false;
  bool with_row_offset_ = false;
  bool select_all_ = false;
};

}  // namespace vantri::quarn
