#include "lib/sql/functions.h"

#include <re2/re2.h>

#include "lib/arrow/builder.h"
#include "lib/arrow/compute.h"
#include "lib/base/strings.h"
#include "lib/sql/error.h"
#include "lib/sql/kernels.h"

namespace vantri::sql {

void FunctionRegistry::RegisterScalar(std::shared_ptr<const ScalarFunction> function) {
  std::string name = function->name();
  scalars_[std::move(name)] = std::move(function);
}

void FunctionRegistry::RegisterAggregate(std::shared_ptr<const AggregateFunction> function) {
  std::string name = function->name();
  aggregates_[std::move(name)] = std::move(function);
}

std::shared_ptr<const ScalarFunction> FunctionRegistry::FindScalar(std::string_view name) const {
  if (hook_) {
    if (auto made = hook_(name)) return made;
  }
  auto it = scalars_.find(name);
  return it == scalars_.end() ? nullptr : it->second;
}

std::shared_ptr<const AggregateFunction> FunctionRegistry::FindAggregate(
    std::string_view name) const {
  auto it = aggregates_.find(name);
  return it == aggregates_.end() ? nullptr : it->second;
}

std::vector<std::string> FunctionRegistry::ScalarNames() const {
  std::vector<std::string> out;
  for (const auto& [name, f] : scalars_) out.push_back(name);
  return out;
}

std::vector<std::string> FunctionRegistry::AggregateNames() const {
  std::vector<std::string> out;
  for (const auto& [name, f] : aggregates_) out.push_back(name);
  return out;
}

namespace functions_detail {

using arrow::ArrayPtr;
using arrow::DataTypePtr;
using arrow::FieldPtr;
using arrow::Type;

Status ArgCount(std::string_view name, size_t got, size_t min, size_t max) {
  if (got < min || got > max) {
    return PlanError(StrFormat("Function '{}' expects {} arguments, got {}", name,
                               min == max ? StrCat(min) : StrCat(min, " to ", max), got));
  }
  return Status::OK();
}

// Text arguments: Utf8 and LargeUtf8 stay, Null and dictionaries of text become
// text, anything else is refused.
Result<DataTypePtr> TextArg(std::string_view name, const DataTypePtr& t) {
  if (t->is_string()) return t;
  if (t->id() == Type::kNull) return arrow::Utf8();
  if (t->id() == Type::kDictionary && t->value_type()->is_string()) return t->value_type();
  return PlanError(
      StrFormat("Function '{}' does not accept an argument of type {}", name, t->ToString()));
}

ScalarFunction::CoerceFn TextArgs(std::string name, size_t min, size_t max) {
  return
      [name, min, max](const std::vector<DataTypePtr>& types) -> Result<std::vector<DataTypePtr>> {
        TRY(ArgCount(name, types.size(), min, max));
        std::vector<DataTypePtr> out;
        for (const auto& t : types) {
          ASSIGN_OR_RETURN(DataTypePtr c, TextArg(name, t));
          out.push_back(std::move(c));
        }
        return out;
      };
}

bool AnyNullable(const std::vector<FieldPtr>& fields) {
  for (const auto& f : fields) {
    if (f->nullable()) return true;
  }
  return false;
}

// Reads the string rows of an argument (array or scalar) without copying.
class TextArgReader {
 public:
  static Result<TextArgReader> Make(const ColumnarValue& v) {
    TextArgReader r;
    if (v.is_scalar()) {
      r.scalar_ = true;
      r.null_ = v.scalar().is_null();
      if (!r.null_) r.value_ = v.scalar().bytes_value();
      return r;
    }
    r.array_ = v.array().get();
    r.large_ = r.array_->type_id() == Type::kLargeUtf8;
    return r;
  }
  bool IsNull(int64_t i) const { return scalar_ ? null_ : array_->IsNull(i); }
  std::string_view Value(int64_t i) const {
    if (scalar_) return value_;
    return large_ ? arrow::VarBinaryView<int64_t>(*array_).Value(i)
                  : arrow::VarBinaryView<int32_t>(*array_).Value(i);
  }
  bool scalar() const { return scalar_; }

 private:
  bool scalar_ = false;
  bool null_ = false;
  bool large_ = false;
  std::string_view value_;
  const arrow::Array* array_ = nullptr;
};

bool AllScalar(const std::vector<ColumnarValue>& args) {
  for (const auto& a : args) {
    if (a.is_array()) return false;
  }
  return true;
}

Result<ColumnarValue> Finish(arrow::ArrayBuilder* builder, bool scalar) {
  ASSIGN_OR_RETURN(ArrayPtr out, builder->Finish());
  if (scalar) {
    ASSIGN_OR_RETURN(ScalarValue s, ScalarValue::FromArray(*out, 0));
    return ColumnarValue(std::move(s));
  }
  return ColumnarValue(std::move(out));
}

// --- get_field --------------------------------------------------------------

Result<FieldPtr> StructChild(const DataTypePtr& type, std::string_view name, int* index) {
  if (type->id() != Type::kStruct) {
    return PlanError(
        StrFormat("get_field is only possible on structs. Received {}", type->ToString()));
  }
  for (int i = 0; i < type->num_fields(); ++i) {
    if (type->field(i)->name() == name) {
      *index = i;
      return type->field(i);
    }
  }
  return SchemaError(StrFormat("Field {} not found in struct", QuoteString(name)));
}

Result<std::string> FieldNameArg(const ExprVector& args) {
  if (args.size() != 2) return PlanError("get_field expects 2 arguments");
  const Expr& key = *args[1];
  if (key.kind != ExprKind::kLiteral || !key.value.type()->is_string() || key.value.is_null()) {
    return PlanError("get_field expects a text literal as its field name");
  }
  return std::string(key.value.bytes_value());
}

// The member of a struct array, null where the struct row is null.
Result<ArrayPtr> StructMember(const arrow::Array& s, int index) {
  ArrayPtr member = s.field(index);
  if (s.null_count() == 0) return member;
  const int64_t n = member->length();
  const int64_t off = member->offset();
  auto bitmap = arrow::Buffer::Allocate(arrow::bits::BytesFor(off + n));
  uint8_t* bits = bitmap->mutable_data();
  for (int64_t i = 0; i < n; ++i) {
    if (s.IsValid(i) && member->IsValid(i)) arrow::bits::Set(bits, off + i);
  }
  std::vector<arrow::BufferPtr> buffers = member->buffers();
  if (buffers.empty()) return member;  // Null members have no bitmap
  buffers[0] = std::move(bitmap);
  return arrow::Array::MakeUnchecked(member->type(), n, std::move(buffers), member->children(),
                                     member->dictionary(), off);
}

std::shared_ptr<const ScalarFunction> MakeGetField() {
  return std::make_shared<ScalarFunction>(
      "get_field", Volatility::kImmutable,
      [](const std::vector<DataTypePtr>& types) -> Result<std::vector<DataTypePtr>> {
        TRY(ArgCount("get_field", types.size(), 2, 2));
        return types;
      },
      [](const ExprVector& args, const std::vector<FieldPtr>& fields) -> Result<FieldPtr> {
        ASSIGN_OR_RETURN(std::string name, FieldNameArg(args));
        int index = 0;
        ASSIGN_OR_RETURN(FieldPtr child, StructChild(fields[0]->type(), name, &index));
        return child->WithNullable(child->nullable() || fields[0]->nullable());
      },
      [](const std::vector<ColumnarValue>& args, int64_t,
         const EvalContext&) -> Result<ColumnarValue> {
        if (args.size() != 2 || !args[1].is_scalar() || args[1].scalar().is_null()) {
          return ExecutionError("get_field expects a text literal as its field name");
        }
        const std::string name(args[1].scalar().bytes_value());
        int index = 0;
        ASSIGN_OR_RETURN(FieldPtr child, StructChild(args[0].type(), name, &index));
        if (args[0].is_array()) {
          ASSIGN_OR_RETURN(ArrayPtr out, StructMember(*args[0].array(), index));
          return ColumnarValue(std::move(out));
        }
        ASSIGN_OR_RETURN(ArrayPtr one, args[0].scalar().ToArray(1));
        ASSIGN_OR_RETURN(ArrayPtr out, StructMember(*one, index));
        ASSIGN_OR_RETURN(ScalarValue s, ScalarValue::FromArray(*out, 0));
        return ColumnarValue(std::move(s));
      });
}

// --- text functions -----------------------------------------------------------

std::shared_ptr<const ScalarFunction> MakeContains() {
  return std::make_shared<ScalarFunction>(
      "contains", Volatility::kImmutable, TextArgs("contains", 2, 2),
      [](const ExprVector&, const std::vector<FieldPtr>& fields) -> Result<FieldPtr> {
        return arrow::MakeField("contains", arrow::Boolean(), AnyNullable(fields));
      },
      [](const std::vector<ColumnarValue>& args, int64_t num_rows,
         const EvalContext&) -> Result<ColumnarValue> {
        const bool scalar = AllScalar(args);
        const int64_t n = scalar ? 1 : num_rows;
        ASSIGN_OR_RETURN(TextArgReader hay, TextArgReader::Make(args[0]));
        ASSIGN_OR_RETURN(TextArgReader needle, TextArgReader::Make(args[1]));
        arrow::BooleanBuilder builder;
        for (int64_t i = 0; i < n; ++i) {
          if (hay.IsNull(i) || needle.IsNull(i)) {
            builder.AppendNull();
          } else {
            builder.Append(hay.Value(i).find(needle.Value(i)) != std::string_view::npos);
          }
        }
        return Finish(&builder, scalar);
      });
}

std::shared_ptr<const ScalarFunction> MakeCaseMap(std::string name, bool lower) {
  return std::make_shared<ScalarFunction>(
      name, Volatility::kImmutable, TextArgs(name, 1, 1),
      [name](const ExprVector&, const std::vector<FieldPtr>& fields) -> Result<FieldPtr> {
        return arrow::MakeField(name, fields[0]->type(), fields[0]->nullable());
      },
      [lower](const std::vector<ColumnarValue>& args, int64_t num_rows,
              const EvalContext&) -> Result<ColumnarValue> {
        const bool scalar = AllScalar(args);
        const int64_t n = scalar ? 1 : num_rows;
        ASSIGN_OR_RETURN(TextArgReader text, TextArgReader::Make(args[0]));
        std::unique_ptr<arrow::ArrayBuilder> builder;
        const bool large = args[0].type()->id() == Type::kLargeUtf8;
        if (large) {
          builder = std::make_unique<arrow::LargeStringBuilder>(arrow::LargeUtf8());
        } else {
          builder = std::make_unique<arrow::StringBuilder>(arrow::Utf8());
        }
        for (int64_t i = 0; i < n; ++i) {
          if (text.IsNull(i)) {
            builder->AppendNull();
            continue;
          }
          const std::string mapped = lower ? LowerUtf8(text.Value(i)) : UpperUtf8(text.Value(i));
          if (large) {
            static_cast<arrow::LargeStringBuilder*>(builder.get())->Append(mapped);
          } else {
            static_cast<arrow::StringBuilder*>(builder.get())->Append(mapped);
          }
        }
        return Finish(builder.get(), scalar);
      });
}

// --- current time -------------------------------------------------------------

std::shared_ptr<const ScalarFunction> MakeNow(std::string name) {
  return std::make_shared<ScalarFunction>(
      name, Volatility::kStable,
      [name](const std::vector<DataTypePtr>& types) -> Result<std::vector<DataTypePtr>> {
        TRY(ArgCount(name, types.size(), 0, 0));
        return types;
      },
      [name](const ExprVector&, const std::vector<FieldPtr>&) -> Result<FieldPtr> {
        return arrow::MakeField(name, arrow::Timestamp(arrow::TimeUnit::kNanosecond, "+00:00"),
                                false);
      },
      [](const std::vector<ColumnarValue>&, int64_t,
         const EvalContext& ctx) -> Result<ColumnarValue> {
        return ColumnarValue(ScalarValue::MakeInt(
            arrow::Timestamp(arrow::TimeUnit::kNanosecond, "+00:00"), ctx.query_start_ns));
      });
}

std::shared_ptr<const ScalarFunction> MakeCurrentDate() {
  return std::make_shared<ScalarFunction>(
      "current_date", Volatility::kStable,
      [](const std::vector<DataTypePtr>& types) -> Result<std::vector<DataTypePtr>> {
        TRY(ArgCount("current_date", types.size(), 0, 0));
        return types;
      },
      [](const ExprVector&, const std::vector<FieldPtr>&) -> Result<FieldPtr> {
        return arrow::MakeField("current_date", arrow::Date32(), false);
      },
      [](const std::vector<ColumnarValue>&, int64_t,
         const EvalContext& ctx) -> Result<ColumnarValue> {
        constexpr int64_t kNsPerDay = 86400LL * 1000000000LL;
        int64_t days = ctx.query_start_ns / kNsPerDay;
        if (ctx.query_start_ns % kNsPerDay < 0) --days;
        return ColumnarValue(ScalarValue::MakeInt(arrow::Date32(), days));
      });
}

// --- regular expressions --------------------------------------------------------

Result<std::unique_ptr<RE2>> CompileRegex(std::string_view pattern, std::string_view flags) {
  RE2::Options options;
  options.set_log_errors(false);
  for (char f : flags) {
    switch (f) {
      case 'i':
        options.set_case_sensitive(false);
        break;
      case 's':
        options.set_dot_nl(true);
        break;
      default:
        return ExecutionError(StrFormat("regular expression flag '{}' is not supported", f));
    }
  }
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return ExecutionError(StrFormat("Regular expression did not compile: {}", re->error()));
  }
  return re;
}

// Evaluates `row(i, re)` for every row, compiling each distinct pattern once when
// the pattern is a scalar.
template <typename Row>
Status ForEachRegexRow(const std::vector<ColumnarValue>& args, int64_t n, Row&& row) {
  ASSIGN_OR_RETURN(TextArgReader text, TextArgReader::Make(args[0]));
  ASSIGN_OR_RETURN(TextArgReader pattern, TextArgReader::Make(args[1]));
  std::optional<TextArgReader> flags;
  if (args.size() > 2) {
    ASSIGN_OR_RETURN(TextArgReader f, TextArgReader::Make(args[2]));
    flags = f;
  }
  std::unique_ptr<RE2> fixed;
  if (pattern.scalar() && (!flags || flags->scalar()) && !pattern.IsNull(0) &&
      (!flags || !flags->IsNull(0))) {
    ASSIGN_OR_RETURN(fixed, CompileRegex(pattern.Value(0), flags ? flags->Value(0) : ""));
  }
  for (int64_t i = 0; i < n; ++i) {
    if (text.IsNull(i) || pattern.IsNull(i) || (flags && flags->IsNull(i))) {
      row(i, std::string_view(), nullptr);
      continue;
    }
    if (fixed) {
      row(i, text.Value(i), fixed.get());
      continue;
    }
    ASSIGN_OR_RETURN(auto re, CompileRegex(pattern.Value(i), flags ? flags->Value(i) : ""));
    row(i, text.Value(i), re.get());
  }
  return Status::OK();
}

std::shared_ptr<const ScalarFunction> MakeRegexpLike() {
  return std::make_shared<ScalarFunction>(
      "regexp_like", Volatility::kImmutable, TextArgs("regexp_like", 2, 3),
      [](const ExprVector&, const std::vector<FieldPtr>& fields) -> Result<FieldPtr> {
        return arrow::MakeField("regexp_like", arrow::Boolean(), AnyNullable(fields));
      },
      [](const std::vector<ColumnarValue>& args, int64_t num_rows,
         const EvalContext&) -> Result<ColumnarValue> {
        const bool scalar = AllScalar(args);
        arrow::BooleanBuilder builder;
        TRY(ForEachRegexRow(
            args, scalar ? 1 : num_rows, [&](int64_t, std::string_view text, const RE2* re) {
              if (re == nullptr) {
                builder.AppendNull();
              } else {
                builder.Append(RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re));
              }
            }));
        return Finish(&builder, scalar);
      });
}

DataTypePtr RegexpMatchType() { return arrow::List(arrow::MakeField("item", arrow::Utf8(), true)); }

std::shared_ptr<const ScalarFunction> MakeRegexpMatch() {
  return std::make_shared<ScalarFunction>(
      "regexp_match", Volatility::kImmutable, TextArgs("regexp_match", 2, 3),
      [](const ExprVector&, const std::vector<FieldPtr>&) -> Result<FieldPtr> {
        return arrow::MakeField("regexp_match", RegexpMatchType(), true);
      },
      [](const std::vector<ColumnarValue>& args, int64_t num_rows,
         const EvalContext&) -> Result<ColumnarValue> {
        const bool scalar = AllScalar(args);
        arrow::ListBuilder builder(RegexpMatchType(),
                                   std::make_unique<arrow::StringBuilder>(arrow::Utf8()));
        auto* values = static_cast<arrow::StringBuilder*>(builder.value_builder());
        std::vector<re2::StringPiece> groups;
        TRY(ForEachRegexRow(args, scalar ? 1 : num_rows,
                            [&](int64_t, std::string_view text, const RE2* re) {
                              if (re == nullptr) {
                                builder.AppendNull();
                                return;
                              }
                              const int n = re->NumberOfCapturingGroups();
                              groups.assign(static_cast<size_t>(n + 1), re2::StringPiece());
                              if (!re->Match(re2::StringPiece(text.data(), text.size()), 0,
                                             text.size(), RE2::UNANCHORED, groups.data(), n + 1)) {
                                builder.AppendNull();
                                return;
                              }
                              builder.Append();
                              // Without groups the whole match is the one value.
                              for (int g = n == 0 ? 0 : 1; g <= n; ++g) {
                                const auto& piece = groups[static_cast<size_t>(g)];
                                if (piece.data() == nullptr) {
                                  values->AppendNull();
                                } else {
                                  values->Append(std::string_view(piece.data(), piece.size()));
                                }
                              }
                            }));
        return Finish(&builder, scalar);
      });
}

std::shared_ptr<const AggregateFunction> MakeAggregate(std::string name, bool count) {
  return std::make_shared<AggregateFunction>(
      name, [name, count](const std::vector<DataTypePtr>& types) -> Result<DataTypePtr> {
        if (types.size() != 1) {
          return PlanError(
              StrFormat("Function '{}' expects 1 argument, got {}", name, types.size()));
        }
        return count ? arrow::Int64() : types[0];
      });
}

}  // namespace functions_detail

std::shared_ptr<const ScalarFunction> GetFieldFunction() {
  static const auto kGetField = functions_detail::MakeGetField();
  return kGetField;
}

std::shared_ptr<FunctionRegistry> FunctionRegistry::WithBuiltins() {
  using namespace functions_detail;  // NOLINT
  auto r = std::make_shared<FunctionRegistry>();
  r->RegisterScalar(GetFieldFunction());
  r->RegisterScalar(MakeContains());
  r->RegisterScalar(MakeCaseMap("lower", true));
  r->RegisterScalar(MakeCaseMap("upper", false));
  r->RegisterScalar(MakeNow("now"));
  r->RegisterScalar(MakeNow("current_timestamp"));
  r->RegisterScalar(MakeCurrentDate());
  r->RegisterScalar(MakeRegexpMatch());
  r->RegisterScalar(MakeRegexpLike());
  r->RegisterAggregate(MakeAggregate("count", true));
  r->RegisterAggregate(MakeAggregate("max", false));
  r->RegisterAggregate(MakeAggregate("min", false));
  return r;
}

std::shared_ptr<const FunctionRegistry> BuiltinFunctions() {
  static const std::shared_ptr<const FunctionRegistry> kBuiltins = FunctionRegistry::WithBuiltins();
  return kBuiltins;
}

}  // namespace vantri::sql
