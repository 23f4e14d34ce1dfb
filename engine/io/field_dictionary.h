// Loading the dictionary values that a data file of the oldest format keeps
// once per dictionary-encoded column, at a byte range outside the column data.
#pragma once

#include "engine/core/field.h"
#include "engine/io/reader.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// Loads the values of every dictionary-typed field in the tree of `field` from
// the file behind `reader`. A dictionary-typed field's values (stored at its
// dictionary `offset`, `length` values) replace its `values`, and its children
// are not visited; any other field's children are loaded in order, one after
// the other. The first failure ends the walk and is returned; fields loaded
// before it keep their values, the failing field keeps its old values.
//
// Value types: Utf8, Binary, LargeUtf8 and LargeBinary are read from a binary
// page (nullable: an empty value is null), the eight integer types from a plain
// page. Errors: Schema "Does not support {} as dictionary value type" for any
// other value type; Schema for a dictionary-typed field without dictionary
// information (nothing is read); IO for a failed read or stored positions that
// do not fit the file.
Status LoadFieldDictionary(Field& field, Reader& reader);

}  // namespace vantri::quarn
