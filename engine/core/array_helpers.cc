#include "engine/core/array_helpers.h"

#include <cstring>

#include "engine/core/error.h"
#include "lib/arrow/status.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace array_helpers_detail {

bool Remains(const Validity& v) {
  return v.bitmap != nullptr && v.null_count != v.length && v.length > 0;
}

// `bitmap` (row 0 based) re-based so that bit `lead + i` is row i.
arrow::BufferPtr Shift(const arrow::BufferPtr& bitmap, int64_t lead, int64_t length) {
  if (bitmap == nullptr || lead == 0) return bitmap;
  arrow::BitmapBuilder out;
  out.AppendN(lead, true);
  out.AppendBits(bitmap->data(), 0, length);
  return out.Finish();
}

const arrow::Field* FindField(const arrow::DataType& type, const std::string& name, int* index) {
  for (int i = 0; i < type.num_fields(); ++i) {
    if (type.field(i)->name() == name) {
      *index = i;
      return type.field(i).get();
    }
  }
  return nullptr;
}

Status NotStruct(const arrow::Array& array) {
  return Error::Internal(StrCat("Expected a struct array, found ", array.type()->ToString()));
}

Result<arrow::ArrayPtr> MakeStruct(arrow::FieldVector fields, arrow::ArrayVector columns,
                                   int64_t length, const Validity& validity) {
  Result<arrow::ArrayPtr> out = arrow::Array::Make(arrow::Struct(std::move(fields)), length,
                                                   {validity.bitmap}, std::move(columns));
  if (!out.ok()) return FromArrowError(out.status());
  return out;
}

template <typename O>
Result<arrow::ArrayPtr> MergeLists(const arrow::Field& target, const arrow::Array& left,
                                   const arrow::Array& right) {
  arrow::VarListView<O> l(left);
  arrow::VarListView<O> r(right);
  const O lfirst = l.value_offset(0);
  const O rfirst = r.value_offset(0);
  arrow::ArrayPtr lvalues = l.values()->Slice(lfirst, l.value_offset(l.length()) - lfirst);
  arrow::ArrayPtr rvalues = r.values()->Slice(rfirst, r.value_offset(r.length()) - rfirst);
  const arrow::FieldPtr& item = target.type()->item_field();
  ASSIGN_OR_RETURN(arrow::ArrayPtr values, MergeChildValues(*item, lvalues, rvalues));
  auto offsets = arrow::Buffer::Allocate(static_cast<int64_t>(sizeof(O)) * (left.length() + 1));
  O* out = offsets->template mutable_data_as<O>();
  for (int64_t i = 0; i <= left.length(); ++i) out[i] = l.value_offset(i) - lfirst;
  Validity validity = CombineValidity(ValidityOf(left), ValidityOf(right));
  arrow::DataTypePtr type = sizeof(O) == 4 ? arrow::List(item) : arrow::LargeList(item);
  Result<arrow::ArrayPtr> list =
      arrow::Array::Make(type, left.length(), {validity.bitmap, offsets}, {values});
  if (!list.ok()) return FromArrowError(list.status());
  return list;
}

Result<arrow::ArrayPtr> MergeFixedLists(const arrow::Field& target, const arrow::Array& left,
                                        const arrow::Array& right) {
  const arrow::FieldPtr& item = target.type()->item_field();
  const int32_t size = target.type()->fixed_size();
  ASSIGN_OR_RETURN(arrow::ArrayPtr values, MergeChildValues(*item, left.child(0), right.child(0)));
  Validity validity = CombineValidity(ValidityOf(left), ValidityOf(right));
  Result<arrow::ArrayPtr> list = arrow::Array::Make(
      arrow::FixedSizeList(item, size), left.length(),
      {Shift(validity.bitmap, left.offset(), left.length())}, {values}, nullptr, left.offset());
  if (!list.ok()) return FromArrowError(list.status());
  return list;
}

bool SameOffsets(const arrow::Array& left, const arrow::Array& right) {
  if (left.length() != right.length()) return false;
  arrow::VarListView<int32_t> l(left);
  arrow::VarListView<int32_t> r(right);
  for (int64_t i = 0; i <= left.length(); ++i) {
    if (l.value_offset(i) != r.value_offset(i)) return false;
  }
  return true;
}

}  // namespace array_helpers_detail

using array_helpers_detail::Remains;

Validity ValidityOf(const arrow::Array& array) {
  Validity v;
  v.length = array.length();
  v.null_count = array.validity() == nullptr ? 0 : array.null_count();
  if (array.validity() == nullptr) return v;
  if (array.offset() == 0) {
    v.bitmap = array.buffer(0);
  } else {
    arrow::BitmapBuilder copy;
    copy.AppendBits(array.validity(), array.offset(), array.length());
    v.bitmap = copy.Finish();
  }
  return v;
}

Validity CombineValidity(const Validity& left, const Validity& right) {
  const bool keep_left = Remains(left);
  const bool keep_right = Remains(right);
  if (keep_left && keep_right) {
    if (left.null_count == 0 && right.null_count == 0) return left;
    arrow::BitmapBuilder out;
    for (int64_t i = 0; i < left.length; ++i) {
      out.Append(arrow::bits::Get(left.bitmap->data(), i) &&
                 arrow::bits::Get(right.bitmap->data(), i));
    }
    Validity v;
    v.length = left.length;
    v.null_count = out.false_count();
    v.bitmap = out.Finish();
    return v;
  }
  if (keep_left) return left;
  if (keep_right) return right;
  Validity none;
  none.length = left.length;
  return none;
}

Result<arrow::ArrayPtr> PushDownValidity(const arrow::ArrayPtr& child, const Validity& parent) {
  if (parent.bitmap == nullptr || parent.null_count == 0) return child;
  Validity mine = ValidityOf(*child);
  arrow::BitmapBuilder out;
  out.AppendN(child->offset(), true);
  for (int64_t i = 0; i < child->length(); ++i) {
    const bool valid = arrow::bits::Get(parent.bitmap->data(), i) &&
                       (mine.bitmap == nullptr || arrow::bits::Get(mine.bitmap->data(), i));
    out.Append(valid);
  }
  std::vector<arrow::BufferPtr> buffers = child->buffers();
  if (buffers.empty()) return child;  // a type without validity (Null)
  buffers[0] = out.Finish();
  Result<arrow::ArrayPtr> result =
      arrow::Array::Make(child->type(), child->length(), std::move(buffers), child->children(),
                         child->dictionary(), child->offset());
  if (!result.ok()) return FromArrowError(result.status());
  return result;
}

Result<arrow::ArrayPtr> MergeChildValues(const arrow::Field& field, const arrow::ArrayPtr& left,
                                         const arrow::ArrayPtr& right) {
  const arrow::DataType& type = *field.type();
  switch (type.id()) {
    case arrow::Type::kList:
    case arrow::Type::kLargeList:
    case arrow::Type::kFixedSizeList: {
      const char* kind = type.id() == arrow::Type::kList        ? "ListArray"
                         : type.id() == arrow::Type::kLargeList ? "LargeListArray"
                                                                : "FixedSizeListArray";
      if (left->type_id() != type.id()) {
        return Error::Internal(StrCat("left list values should be ", kind));
      }
      if (right->type_id() != type.id()) {
        return Error::Internal(StrCat("right list values should be ", kind));
      }
      const arrow::FieldPtr& item = type.item_field();
      ASSIGN_OR_RETURN(arrow::ArrayPtr values,
                       MergeChildValues(*item, left->child(0), right->child(0)));
      Validity validity = CombineValidity(ValidityOf(*left), ValidityOf(*right));
      arrow::DataTypePtr out_type = type.id() == arrow::Type::kList ? arrow::List(item)
                                    : type.id() == arrow::Type::kLargeList
                                        ? arrow::LargeList(item)
                                        : arrow::FixedSizeList(item, type.fixed_size());
      std::vector<arrow::BufferPtr> buffers = left->buffers();
      buffers[0] = array_helpers_detail::Shift(validity.bitmap, left->offset(), left->length());
      Result<arrow::ArrayPtr> list =
          arrow::Array::Make(out_type, left->length(), buffers, {values}, nullptr, left->offset());
      if (!list.ok()) return FromArrowError(list.status());
      return list;
    }
    case arrow::Type::kStruct:
      if (left->type_id() != arrow::Type::kStruct) return array_helpers_detail::NotStruct(*left);
      if (right->type_id() != arrow::Type::kStruct) {
        return array_helpers_detail::NotStruct(*right);
      }
      return MergeStructArraysWithFields(*left, *right, type.fields());
    default:
      return left;
  }
}

Result<arrow::ArrayPtr> MergeStructArraysWithFields(const arrow::Array& left,
                                                    const arrow::Array& right,
                                                    const arrow::FieldVector& fields) {
  if (left.type_id() != arrow::Type::kStruct) return array_helpers_detail::NotStruct(left);
  if (right.type_id() != arrow::Type::kStruct) return array_helpers_detail::NotStruct(right);
  const Validity lvalid = ValidityOf(left);
  const Validity rvalid = ValidityOf(right);
  arrow::FieldVector out_fields;
  arrow::ArrayVector out_columns;
  auto match = [](const arrow::Array& side, const arrow::Field& target, int* index) {
    const bool target_struct = target.type()->id() == arrow::Type::kStruct;
    for (int i = 0; i < side.type()->num_fields(); ++i) {
      const arrow::Field& f = *side.type()->field(i);
      if (f.name() == target.name() && (f.type()->id() == arrow::Type::kStruct) == target_struct) {
        *index = i;
        return true;
      }
    }
    return false;
  };
  for (const arrow::FieldPtr& target : fields) {
    int li = -1;
    int ri = -1;
    const bool in_left = match(left, *target, &li);
    const bool in_right = match(right, *target, &ri);
    if (!in_left && !in_right) continue;
    if (in_left != in_right) {
      const arrow::Array& side = in_left ? left : right;
      const int index = in_left ? li : ri;
      ASSIGN_OR_RETURN(arrow::ArrayPtr column,
                       PushDownValidity(side.field(index), in_left ? lvalid : rvalid));
      out_fields.push_back(side.type()->field(index));
      out_columns.push_back(std::move(column));
      continue;
    }
    arrow::ArrayPtr lcol = left.field(li);
    arrow::ArrayPtr rcol = right.field(ri);
    switch (target->type()->id()) {
      case arrow::Type::kList:
      case arrow::Type::kLargeList: {
        if (lcol->type_id() != target->type()->id() || rcol->type_id() != lcol->type_id()) {
          return Error::Internal(StrCat("Column ", target->name(), " is not of the list kind ",
                                        target->type()->ToString()));
        }
        Result<arrow::ArrayPtr> merged =
            target->type()->id() == arrow::Type::kList
                ? array_helpers_detail::MergeLists<int32_t>(*target, *lcol, *rcol)
                : array_helpers_detail::MergeLists<int64_t>(*target, *lcol, *rcol);
        ASSIGN_OR_RETURN(arrow::ArrayPtr column, std::move(merged));
        out_fields.push_back(target);
        out_columns.push_back(std::move(column));
        break;
      }
      case arrow::Type::kFixedSizeList: {
        if (lcol->type_id() != arrow::Type::kFixedSizeList ||
            rcol->type_id() != arrow::Type::kFixedSizeList) {
          return Error::Internal(StrCat("Column ", target->name(), " is not a fixed-size list"));
        }
        ASSIGN_OR_RETURN(arrow::ArrayPtr column,
                         array_helpers_detail::MergeFixedLists(*target, *lcol, *rcol));
        out_fields.push_back(target);
        out_columns.push_back(std::move(column));
        break;
      }
      case arrow::Type::kStruct: {
        ASSIGN_OR_RETURN(arrow::ArrayPtr column,
                         MergeStructArraysWithFields(*lcol, *rcol, target->type()->fields()));
        out_fields.push_back(arrow::MakeField(target->name(), column->type(), target->nullable()));
        out_columns.push_back(std::move(column));
        break;
      }
      default: {
        ASSIGN_OR_RETURN(arrow::ArrayPtr column, PushDownValidity(lcol, lvalid));
        out_fields.push_back(left.type()->field(li));
        out_columns.push_back(std::move(column));
        break;
      }
    }
  }
  return array_helpers_detail::MakeStruct(std::move(out_fields), std::move(out_columns),
                                          left.length(), CombineValidity(lvalid, rvalid));
}

Result<arrow::ArrayPtr> MergeListStructNullSide(const arrow::Array& left, const arrow::Array& right,
                                                const arrow::Array& template_list) {
  const arrow::DataType& lvalues_type = *left.type()->item_field()->type();
  const arrow::DataType& rvalues_type = *right.type()->item_field()->type();
  const arrow::ArrayPtr& values = template_list.child(0);
  arrow::FieldVector fields = lvalues_type.fields();
  for (const arrow::FieldPtr& f : rvalues_type.fields()) {
    int unused = 0;
    if (array_helpers_detail::FindField(lvalues_type, f->name(), &unused) == nullptr) {
      fields.push_back(f);
    }
  }
  arrow::ArrayVector columns;
  for (const arrow::FieldPtr& f : fields) {
    int index = -1;
    if (array_helpers_detail::FindField(*values->type(), f->name(), &index) != nullptr) {
      columns.push_back(values->field(index));
    } else {
      Result<arrow::ArrayPtr> nulls = arrow::MakeArrayOfNulls(f->type(), values->length());
      if (!nulls.ok()) return FromArrowError(nulls.status());
      columns.push_back(std::move(nulls).value());
    }
  }
  ASSIGN_OR_RETURN(arrow::ArrayPtr merged,
                   array_helpers_detail::MakeStruct(fields, std::move(columns), values->length(),
                                                    ValidityOf(*values)));
  arrow::FieldPtr item =
      arrow::MakeField(left.type()->item_field()->name(), merged->type(), /*nullable=*/true);
  std::vector<arrow::BufferPtr> buffers = template_list.buffers();
  Result<arrow::ArrayPtr> list =
      arrow::Array::Make(arrow::List(item), template_list.length(), std::move(buffers), {merged},
                         nullptr, template_list.offset());
  if (!list.ok()) return FromArrowError(list.status());
  return list;
}

Result<arrow::ArrayPtr> MergeStructArrays(const arrow::Array& left, const arrow::Array& right) {
  if (left.type_id() != arrow::Type::kStruct) return array_helpers_detail::NotStruct(left);
  if (right.type_id() != arrow::Type::kStruct) return array_helpers_detail::NotStruct(right);
  const Validity lvalid = ValidityOf(left);
  const Validity rvalid = ValidityOf(right);
  arrow::FieldVector out_fields;
  arrow::ArrayVector out_columns;
  const arrow::DataType& ltype = *left.type();
  const arrow::DataType& rtype = *right.type();
  for (int i = 0; i < ltype.num_fields(); ++i) {
    const arrow::FieldPtr& lfield = ltype.field(i);
    arrow::ArrayPtr lcol = left.field(i);
    int ri = -1;
    const arrow::Field* rfield = array_helpers_detail::FindField(rtype, lfield->name(), &ri);
    const arrow::Type lkind = lfield->type()->id();
    if (rfield != nullptr && lkind == arrow::Type::kStruct &&
        rfield->type()->id() == arrow::Type::kStruct) {
      ASSIGN_OR_RETURN(arrow::ArrayPtr column, MergeStructArrays(*lcol, *right.field(ri)));
      out_fields.push_back(arrow::MakeField(lfield->name(), column->type(), lfield->nullable()));
      out_columns.push_back(std::move(column));
      continue;
    }
    if (rfield != nullptr && lkind == arrow::Type::kList &&
        rfield->type()->id() == arrow::Type::kList &&
        lfield->type()->item_field()->type()->id() == arrow::Type::kStruct &&
        rfield->type()->item_field()->type()->id() == arrow::Type::kStruct) {
      arrow::ArrayPtr rcol = right.field(ri);
      if (lfield->type()->item_field()->type()->Equals(*rfield->type()->item_field()->type())) {
        out_fields.push_back(lfield);
        out_columns.push_back(lcol);
        continue;
      }
      arrow::ArrayPtr column;
      if (lcol->null_count() == lcol->length()) {
        ASSIGN_OR_RETURN(column, MergeListStructNullSide(*lcol, *rcol, *rcol));
      } else if (rcol->null_count() == rcol->length()) {
        ASSIGN_OR_RETURN(column, MergeListStructNullSide(*lcol, *rcol, *lcol));
      } else {
        if (!array_helpers_detail::SameOffsets(*lcol, *rcol)) {
          return Error::Internal(
              "Attempt to merge list struct arrays which do not have same offsets");
        }
        ASSIGN_OR_RETURN(arrow::ArrayPtr values,
                         MergeStructArrays(*lcol->child(0), *rcol->child(0)));
        const arrow::FieldPtr& litem = lfield->type()->item_field();
        arrow::FieldPtr item = arrow::MakeField(litem->name(), values->type(), litem->nullable());
        Result<arrow::ArrayPtr> list = arrow::Array::Make(
            arrow::List(item), lcol->length(), lcol->buffers(), {values}, nullptr, lcol->offset());
        if (!list.ok()) return FromArrowError(list.status());
        column = std::move(list).value();
      }
      out_fields.push_back(arrow::MakeField(lfield->name(), column->type(), lfield->nullable()));
      out_columns.push_back(std::move(column));
      continue;
    }
    ASSIGN_OR_RETURN(arrow::ArrayPtr column, PushDownValidity(lcol, lvalid));
    out_fields.push_back(lfield);
    out_columns.push_back(std::move(column));
  }
  for (int i = 0; i < rtype.num_fields(); ++i) {
    int unused = 0;
    if (array_helpers_detail::FindField(ltype, rtype.field(i)->name(), &unused) != nullptr) {
      continue;
    }
    ASSIGN_OR_RETURN(arrow::ArrayPtr column, PushDownValidity(right.field(i), rvalid));
    out_fields.push_back(rtype.field(i));
    out_columns.push_back(std::move(column));
  }
  return array_helpers_detail::MakeStruct(std::move(out_fields), std::move(out_columns),
                                          left.length(), CombineValidity(lvalid, rvalid));
}

Result<std::vector<std::optional<std::string_view>>> IterStrArray(const arrow::Array& array) {
  std::vector<std::optional<std::string_view>> out;
  out.reserve(static_cast<size_t>(array.length()));
  if (array.type_id() == arrow::Type::kUtf8) {
    arrow::VarBinaryView<int32_t> view(array);
    for (int64_t i = 0; i < array.length(); ++i) {
      out.push_back(array.IsNull(i) ? std::nullopt : std::optional(view.Value(i)));
    }
    return out;
  }
  if (array.type_id() == arrow::Type::kLargeUtf8) {
    arrow::VarBinaryView<int64_t> view(array);
    for (int64_t i = 0; i < array.length(); ++i) {
      out.push_back(array.IsNull(i) ? std::nullopt : std::optional(view.Value(i)));
    }
    return out;
  }
  return Error::Internal(StrCat("Expecting Utf8 or LargeUtf8, found ", array.type()->ToString()));
}

Result<arrow::RecordBatchPtr> InterleaveBatches(
    const std::vector<arrow::RecordBatchPtr>& batches,
    const std::vector<std::pair<size_t, size_t>>& pairs) {
  if (batches.empty()) return arrow::Invalid("Cannot interleave zero RecordBatches");
  const arrow::SchemaPtr& schema = batches[0]->schema();
  arrow::ArrayVector columns;
  for (int c = 0; c < batches[0]->num_columns(); ++c) {
    arrow::ArrayVector sources;
    for (const arrow::RecordBatchPtr& batch : batches) {
      if (batch->num_columns() <= c) {
        return arrow::Invalid("every batch must have the columns of the first");
      }
      sources.push_back(batch->column(c));
    }
    ASSIGN_OR_RETURN(arrow::ArrayPtr column, arrow::Interleave(sources, pairs));
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(schema, std::move(columns), static_cast<int64_t>(pairs.size()));
}

Result<arrow::ArrayPtr> CastArray(const arrow::Array& array, const arrow::DataTypePtr& to,
                                  const arrow::CastOptions& options) {
  if (array.type_id() == arrow::Type::kFixedSizeList && to->id() == arrow::Type::kFixedSizeList &&
      array.type()->fixed_size() == to->fixed_size()) {
    const int32_t size = to->fixed_size();
    arrow::ArrayPtr values = array.child(0)->Slice(array.offset() * size, array.length() * size);
    ASSIGN_OR_RETURN(arrow::ArrayPtr cast, CastArray(*values, to->item_field()->type(), options));
    Validity validity = ValidityOf(array);
    return arrow::Array::Make(arrow::FixedSizeList(to->item_field(), size), array.length(),
                              {validity.bitmap}, {cast});
  }
  return arrow::Cast(array, to, options);
}

Result<arrow::ArrayPtr> FixedSizeBinaryFromBytes(const arrow::Array& bytes, int32_t width) {
  if (width < 1)
    return arrow::Invalid(StrCat("fixed-size binary width must be at least 1, got ", width));
  if (bytes.type_id() != arrow::Type::kUInt8) {
    return arrow::Invalid(StrCat("Expecting UInt8 bytes, found ", bytes.type()->ToString()));
  }
  const int64_t count = bytes.length() / width;
  arrow::BufferPtr data = bytes.buffer(1);
  if (bytes.offset() != 0) {
    data = arrow::Buffer::Wrap(data->data() + bytes.offset(), bytes.length(), data);
  }
  return arrow::Array::Make(arrow::FixedSizeBinary(width), count, {nullptr, data});
}

}  // namespace vantri::quarn
