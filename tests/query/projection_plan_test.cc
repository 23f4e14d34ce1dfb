#include "engine/query/projection_plan.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/schema.h"
#include "lib/arrow/array.h"
#include "lib/arrow/builder.h"
#include "lib/base/strings.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

namespace a = vantri::arrow;

a::FieldPtr F(std::string name, a::DataTypePtr type, a::Metadata meta = {}) {
  return a::MakeField(std::move(name), std::move(type), true, std::move(meta));
}

// id(0), vector(1), meta(2){a(3), b(4)}, text(5) with metadata.
std::shared_ptr<const ProjectionBase> SampleBase() {
  a::SchemaPtr schema = a::MakeSchema({
      F("id", a::Int64()),
      F("vector", a::Float32()),
      F("meta", a::Struct({F("a", a::Int32()), F("b", a::Utf8())})),
      F("text", a::Utf8(), {{"k", "v"}}),
  });
  return std::make_shared<SchemaProjectionBase>(Schema::TryFromArrow(*schema).value());
}

std::string Ids(const Projection& p) {
  std::vector<int32_t> ids(p.field_ids.begin(), p.field_ids.end());
  std::sort(ids.begin(), ids.end());
  return StrJoin(ids, ",");
}

std::string Flags(const Projection& p) {
  return StrCat(p.with_row_id ? "id" : "-", p.with_row_addr ? " addr" : " -",
                p.with_row_last_updated_at_version ? " upd" : " -",
                p.with_row_created_at_version ? " cre" : " -");
}

std::string Names(const ProjectionPlan& plan) {
  std::vector<std::string> names;
  for (const OutputColumn& o : plan.outputs) names.push_back(o.name);
  return StrJoin(names, ",");
}

// The message of an engine error, as the user reads it.
std::string Message(const Status& status) {
  const Error* error = AsQuarnError(status);
  if (error == nullptr) return status.ToString();
  return error->source().ok() ? error->text() : error->source().message();
}

TEST(ProjectionPlanTest, FullAndRowIds) {
  auto empty_base = std::make_shared<SchemaProjectionBase>(Schema{});
  ProjectionPlan empty = ProjectionPlan::Full(empty_base, BlobVersion::kV1);
  EXPECT_TRUE(empty.outputs.empty());
  EXPECT_EQ(Ids(empty.physical_projection), "");
  EXPECT_EQ(Flags(empty.physical_projection), "- - - -");

  ProjectionPlan plan = ProjectionPlan::Full(SampleBase(), BlobVersion::kV2);
  EXPECT_EQ(Ids(plan.physical_projection), "0,1,2,3,4,5");
  EXPECT_EQ(Names(plan), "id,vector,meta,text");
  EXPECT_EQ(plan.physical_projection.blob_version, BlobVersion::kV2);
  EXPECT_FALSE(plan.add_row_offset);

  plan.IncludeRowId();
  plan.IncludeRowId();
  plan.IncludeRowAddr();
  EXPECT_EQ(Names(plan), "id,vector,meta,text,_rowid,_rowaddr");
  EXPECT_EQ(Flags(plan.physical_projection), "id addr - -");

  // An existing output of that name stays, whatever it computes.
  ProjectionPlan renamed(Projection::Empty(SampleBase()), {{sql::Col("id"), "_rowid"}}, false);
  renamed.IncludeRowId();
  EXPECT_EQ(Names(renamed), "_rowid");
  EXPECT_EQ(renamed.outputs[0].expr->name, "id");
  EXPECT_TRUE(renamed.physical_projection.with_row_id);
}

TEST(ProjectionPlanTest, FromSchema) {
  auto base = SampleBase();
  const Schema& s = base->schema();
  struct Case {
    std::vector<std::string> names;  // top-level fields of the request
    std::string ids, flags, outputs;
    bool row_offset;
  };
  const Case cases[] = {
      {{"text", "id"}, "0,5", "- - - -", "text,id", false},
      {{"_rowid", "text"}, "5", "id - - -", "_rowid,text", false},
      {{"_rowaddr"}, "", "- addr - -", "_rowaddr", false},
      {{"_rowoffset", "id"}, "0", "- addr - -", "_rowoffset,id", true},
      {{"_row_created_at_version", "_row_last_updated_at_version"},
       "",
       "- - upd cre",
       "_row_created_at_version,_row_last_updated_at_version",
       false},
      {{"meta"}, "2,3,4", "- - - -", "meta", false},
  };
  for (const Case& c : cases) {
    Schema requested;
    for (const std::string& name : c.names) {
      if (const Field* f = s.ResolveFieldPath(name)) {
        requested.fields.push_back(*f);
      } else {
        requested.fields.push_back(Field::NewArrow(name, a::UInt64(), true).value());
      }
    }
    ASSERT_OK_AND_ASSIGN(ProjectionPlan plan,
                         ProjectionPlan::FromSchema(base, requested, BlobVersion::kV1));
    SCOPED_TRACE(StrJoin(c.names, ","));
    EXPECT_EQ(Ids(plan.physical_projection), c.ids);
    EXPECT_EQ(Flags(plan.physical_projection), c.flags);
    EXPECT_EQ(Names(plan), c.outputs);
    EXPECT_EQ(plan.add_row_offset, c.row_offset);
  }

  Schema missing;
  missing.fields.push_back(Field::NewArrow("missing", a::Int32(), true).value());
  Status st = ProjectionPlan::FromSchema(base, missing, BlobVersion::kV1).status();
  EXPECT_TRUE(st.Is(ErrorKind::kInvalidInput));
  EXPECT_EQ(Message(st), "Column 'missing' not found in schema");
}

TEST(ProjectionPlanTest, PhysicalExprsAndOutputSchema) {
  auto base = SampleBase();
  ProjectionPlan none(Projection::Empty(base), {}, false);
  ASSERT_OK_AND_ASSIGN(auto exprs, none.ToPhysicalExprs(*a::MakeSchema({})));
  EXPECT_TRUE(exprs.empty());

  Projection physical = Projection::Empty(base).IncludeColumn("text").value();
  ProjectionPlan plan(std::move(physical), {{sql::Col("text"), "content"}}, false);
  ASSERT_OK_AND_ASSIGN(a::SchemaPtr out, plan.OutputSchema());
  ASSERT_EQ(out->num_fields(), 1);
  EXPECT_EQ(out->field(0)->name(), "content");
  EXPECT_EQ(out->field(0)->type()->ToString(), "Utf8");
  EXPECT_TRUE(out->field(0)->nullable());
  EXPECT_EQ(out->field(0)->metadata(), (a::Metadata{{"k", "v"}}));

  // A repeated top-level name would make a column reference ambiguous.
  Status dup =
      plan.ToPhysicalExprs(*a::MakeSchema({F("text", a::Utf8()), F("text", a::Int32())})).status();
  EXPECT_TRUE(dup.Is(ErrorKind::kSchema)) << dup.ToString();

  // An output over a column the projection does not load cannot be planned.
  ProjectionPlan bad(Projection::Empty(base), {{sql::Col("id"), "id"}}, false);
  Status st = bad.OutputSchema().status();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(AsQuarnError(st), nullptr);
}

TEST(ProjectionPlanTest, ProjectBatchEvaluatesOutputs) {
  auto base = SampleBase();
  ASSERT_OK_AND_ASSIGN(ProjectionPlanBuilder builder,
                       ProjectionPlanBuilder::New(base, BlobVersion::kV1));
  ASSERT_OK(builder.AddColumns({{"twice", "id * 2"}, {"rid", "_rowid"}}));
  ProjectionPlan plan = std::move(builder).Finalize();
  ASSERT_OK_AND_ASSIGN(a::SchemaPtr physical, plan.physical_projection.ToArrowSchema());
  ASSERT_EQ(physical->num_fields(), 2);

  a::NumericBuilder<int64_t> ids(a::Int64());
  a::NumericBuilder<uint64_t> rowids(a::UInt64());
  for (int64_t i = 0; i < 3; ++i) {
    ids.Append(i + 1);
    rowids.Append(static_cast<uint64_t>(10 + i));
  }
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr id_array, ids.Finish());
  ASSERT_OK_AND_ASSIGN(a::ArrayPtr rowid_array, rowids.Finish());
  ASSERT_OK_AND_ASSIGN(a::RecordBatchPtr batch,
                       a::RecordBatch::Make(physical, {id_array, rowid_array}, 3));
  ASSERT_OK_AND_ASSIGN(a::RecordBatchPtr out, plan.ProjectBatch(*batch));
  ASSERT_OK_AND_ASSIGN(a::SchemaPtr expected, plan.OutputSchema());
  EXPECT_TRUE(out->schema()->Equals(*expected)) << out->schema()->ToString();
  EXPECT_EQ(out->column(0)->ToString(), "[2, 4, 6]");
  EXPECT_EQ(out->column(1)->ToString(), "[10, 11, 12]");
}

TEST(ProjectionPlanBuilderTest, Cases) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Pairs pairs;
    std::string error;  // empty: success
    std::string outputs, ids, flags;
    bool row_offset;
  };
  const Case cases[] = {
      {{}, "", "", "", "- - - -", false},
      {{{"a", "id"}, {"a", "nope("}}, "Duplicate column name: a", "", "", "", false},
      {{{"x", "*"}}, "", "id,vector,meta,text", "0,1,2,3,4,5", "- - - -", false},
      {{{"x", "*"}, {"text", "id"}}, "Duplicate column name: text", "", "", "", false},
      {{{"x", "*"}, {"y", "*"}}, "Duplicate column name: id", "", "", "", false},
      {{{"rid", "_rowid"}}, "", "rid", "", "id - - -", false},
      {{{"off", "_rowoffset"}}, "", "off", "", "- addr - -", true},
      {{{"u", "_row_last_updated_at_version"}, {"c", "_row_created_at_version"}},
       "",
       "u,c",
       "",
       "- - upd cre",
       false},
      // A system column inside a larger expression requests nothing.
      {{{"n", "_rowid + 1"}}, "", "n", "", "- - - -", false},
      {{{"a", "id + vector"}, {"b", "vector * 2"}}, "", "a,b", "0,1", "- - - -", false},
      {{{"v", "meta"}}, "", "v", "2,3,4", "- - - -", false},
      {{{"v", "meta.b"}}, "", "v", "2,4", "- - - -", false},
      {{{"v", "upper(text)"}, {"w", "*"}},
       "",
       "v,id,vector,meta,text",
       "0,1,2,3,4,5",
       "- - - -",
       false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> shown;
    for (const auto& [n, e] : c.pairs) shown.push_back(StrCat(n, "=", e));
    SCOPED_TRACE(StrJoin(shown, "; "));
    ASSERT_OK_AND_ASSIGN(ProjectionPlanBuilder builder,
                         ProjectionPlanBuilder::New(SampleBase(), BlobVersion::kV1));
    Status st = builder.AddColumns(c.pairs);
    if (!c.error.empty()) {
      EXPECT_TRUE(st.Is(ErrorKind::kInvalidInput)) << st.ToString();
      EXPECT_EQ(Message(st), c.error);
      continue;
    }
    ASSERT_OK(st);
    ProjectionPlan plan = std::move(builder).Finalize();
    EXPECT_EQ(Names(plan), c.outputs);
    EXPECT_EQ(Ids(plan.physical_projection), c.ids);
    EXPECT_EQ(Flags(plan.physical_projection), c.flags);
    EXPECT_EQ(plan.add_row_offset, c.row_offset);
    // The row id read only inside a larger expression is not loaded, so the
    // output cannot be typed; every other plan has its output schema.
    if (c.outputs == "n") {
      EXPECT_FALSE(plan.OutputSchema().ok());
    } else {
      ASSERT_OK_AND_ASSIGN(a::SchemaPtr out, plan.OutputSchema());
      EXPECT_EQ(out->num_fields(), static_cast<int>(plan.outputs.size()));
    }
  }
}

TEST(ProjectionPlanBuilderTest, RowOffsetOutputIsTyped) {
  ASSERT_OK_AND_ASSIGN(ProjectionPlanBuilder builder,
                       ProjectionPlanBuilder::New(SampleBase(), BlobVersion::kV1));
  ASSERT_OK(builder.AddColumns({{"off", "_rowoffset"}}));
  ProjectionPlan plan = std::move(builder).Finalize();
  ASSERT_OK_AND_ASSIGN(a::SchemaPtr out, plan.OutputSchema());
  ASSERT_EQ(out->num_fields(), 1);
  EXPECT_EQ(out->field(0)->name(), "off");
  EXPECT_EQ(out->field(0)->type()->ToString(), "UInt64");
}

TEST(ProjectionPlanBuilderTest, PlannerErrorsKeepEarlierColumns) {
  ASSERT_OK_AND_ASSIGN(ProjectionPlanBuilder builder,
                       ProjectionPlanBuilder::New(SampleBase(), BlobVersion::kV1));
  EXPECT_EQ(builder.planner_schema()->num_fields(), 9);
  ASSERT_OK(builder.AddColumn("a", "id"));
  Status bad_sql = builder.AddColumn("b", "id +");
  EXPECT_TRUE(bad_sql.Is(ErrorKind::kInvalidInput)) << bad_sql.ToString();
  EXPECT_THAT(Message(bad_sql),
              ::testing::HasSubstr("Error parsing statement: SELECT id + FROM t"));
  Status unknown = builder.AddColumn("b", "nope + 1");
  EXPECT_FALSE(unknown.ok());
  EXPECT_NE(AsQuarnError(unknown), nullptr);
  // The failed names were not recorded.
  ASSERT_OK(builder.AddColumn("b", "text"));
  ProjectionPlan plan = std::move(builder).Finalize();
  EXPECT_EQ(Names(plan), "a,b");
  EXPECT_EQ(Ids(plan.physical_projection), "0,5");
}

}  // namespace
}  // namespace vantri::quarn
