// Function registry: scalar functions (evaluated over columns) and aggregate
// functions (typed only; this layer does not aggregate).
//
// A scalar function receives its arguments as they are: a scalar argument stays
// a scalar (it is not expanded to a column), and a call whose arguments are all
// scalars may return a scalar.
//
// Thread safety: a registry is filled first and then shared read-only; functions
// are immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lib/arrow/array.h"
#include "lib/base/status.h"
#include "lib/sql/expr.h"
#include "lib/sql/scalar_value.h"

namespace vantri::sql {

// A value an expression evaluates to: a column of the batch's row count, or one
// scalar standing for every row.
class ColumnarValue {
 public:
  ColumnarValue(arrow::ArrayPtr array)  // NOLINT(google-explicit-constructor)
      : value_(std::move(array)) {}
  ColumnarValue(ScalarValue scalar)  // NOLINT(google-explicit-constructor)
      : value_(std::move(scalar)) {}

  bool is_array() const { return value_.index() == 0; }
  bool is_scalar() const { return value_.index() == 1; }
  const arrow::ArrayPtr& array() const { return std::get<0>(value_); }
  const ScalarValue& scalar() const { return std::get<1>(value_); }
  const arrow::DataTypePtr& type() const { return is_array() ? array()->type() : scalar().type(); }
  // The value as a column of `num_rows` rows (a scalar is repeated).
  Result<arrow::ArrayPtr> ToArray(int64_t num_rows) const;

 private:
  std::variant<arrow::ArrayPtr, ScalarValue> value_;
};

enum class Volatility {
  kImmutable,  // same arguments, same result
  kStable,     // same within one query (current time functions)
  kVolatile,   // may differ per call
};

// What an evaluation knows beyond its arguments.
struct EvalContext {
  // The query start time, nanoseconds since the Unix epoch (UTC). Current-time
  // functions return it.
  int64_t query_start_ns = 0;
};

class ScalarFunction {
 public:
  // Types the arguments are cast to before the call; fails when the call
  // cannot take such arguments.
  using CoerceFn = std::function<Result<std::vector<arrow::DataTypePtr>>(
      const std::vector<arrow::DataTypePtr>&)>;
  // The result field, from the argument expressions (for literal-dependent
  // results) and their fields (after coercion).
  using ReturnFieldFn = std::function<Result<arrow::FieldPtr>(
      const ExprVector& args, const std::vector<arrow::FieldPtr>& arg_fields)>;
  using InvokeFn = std::function<Result<ColumnarValue>(
      const std::vector<ColumnarValue>& args, int64_t num_rows, const EvalContext& context)>;

  ScalarFunction(std::string name, Volatility volatility, CoerceFn coerce,
                 ReturnFieldFn return_field, InvokeFn invoke)
      : name_(std::move(name)),
        volatility_(volatility),
        coerce_(std::move(coerce)),
        return_field_(std::move(return_field)),
        invoke_(std::move(invoke)) {}

  const std::string& name() const { return name_; }
  Volatility volatility() const { return volatility_; }
  Result<std::vector<arrow::DataTypePtr>> CoerceTypes(
      const std::vector<arrow::DataTypePtr>& types) const {
    if (!coerce_) return types;
    return coerce_(types);
  }
  Result<arrow::FieldPtr> ReturnField(const ExprVector& args,
                                      const std::vector<arrow::FieldPtr>& arg_fields) const {
    return return_field_(args, arg_fields);
  }
  Result<ColumnarValue> Invoke(const std::vector<ColumnarValue>& args, int64_t num_rows,
                               const EvalContext& context) const {
    return invoke_(args, num_rows, context);
  }

 private:
  std::string name_;
  Volatility volatility_;
  CoerceFn coerce_;
  ReturnFieldFn return_field_;
  InvokeFn invoke_;
};

class AggregateFunction {
 public:
  using ReturnTypeFn =
      std::function<Result<arrow::DataTypePtr>(const std::vector<arrow::DataTypePtr>&)>;
  AggregateFunction(std::string name, ReturnTypeFn return_type)
      : name_(std::move(name)), return_type_(std::move(return_type)) {}
  const std::string& name() const { return name_; }
  Result<arrow::DataTypePtr> ReturnType(const std::vector<arrow::DataTypePtr>& types) const {
    return return_type_(types);
  }

 private:
  std::string name_;
  ReturnTypeFn return_type_;
};

class FunctionRegistry {
 public:
  // Replaces a function of the same name.
  void RegisterScalar(std::shared_ptr<const ScalarFunction> function);
  void RegisterAggregate(std::shared_ptr<const AggregateFunction> function);
  // A function made on each lookup of a name the hook knows (it returns null
  // for the others); such names are not registered and not listed. The hook is
  // asked before the registered functions.
  using LookupHook = std::function<std::shared_ptr<const ScalarFunction>(std::string_view)>;
  void SetScalarLookupHook(LookupHook hook) { hook_ = std::move(hook); }
  // Exact-name lookups; null when absent.
  std::shared_ptr<const ScalarFunction> FindScalar(std::string_view name) const;
  std::shared_ptr<const AggregateFunction> FindAggregate(std::string_view name) const;
  std::vector<std::string> ScalarNames() const;
  std::vector<std::string> AggregateNames() const;

  // A registry holding the built-in functions: get_field, contains, lower,
  // upper, now, current_timestamp, current_date, regexp_match, regexp_like and
  // the aggregates count, max, min.
  static std::shared_ptr<FunctionRegistry> WithBuiltins();

 private:
  std::map<std::string, std::shared_ptr<const ScalarFunction>, std::less<>> scalars_;
  std::map<std::string, std::shared_ptr<const AggregateFunction>, std::less<>> aggregates_;
  LookupHook hook_;
};

// The shared built-in registry (built once).
std::shared_ptr<const FunctionRegistry> BuiltinFunctions();
// The built-in nested-field function, for code that builds get_field calls.
std::shared_ptr<const ScalarFunction> GetFieldFunction();

}  // namespace vantri::sql
