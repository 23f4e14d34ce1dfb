// Shared fixtures of the commit tests: made-up fragments (their data files are
// never read by the manifest logic) and small schemas.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/schema.h"
#include "engine/table/manifest.h"
#include "lib/base/strings.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::commit_testing {

using ::vantri::quarn::testing::ErrorText;
using ::vantri::quarn::testing::KindOf;

// A fragment of `rows` rows with one data file of fields 0 and 1 (format 2.0)
// whose size is recorded, so that the commit never has to look at it.
inline Fragment MakeFragment(uint64_t id, uint64_t rows, std::vector<int32_t> fields = {0, 1}) {
  Fragment f;
  f.id = id;
  DataFile file;
  file.path = StrFormat("frag-{}-{}.quarn", id, rows);
  file.fields = std::move(fields);
  for (size_t i = 0; i < file.fields.size(); ++i) {
    file.column_indices.push_back(static_cast<int32_t>(i));
  }
  file.file_major_version = 2;
  file.file_minor_version = 0;
  file.file_size_bytes = 100 + rows;
  f.files.push_back(std::move(file));
  f.physical_rows = rows;
  return f;
}

inline Field MakeField(std::string name, int32_t id, int32_t parent = -1,
                       std::string type = "int64") {
  Field f;
  f.name = std::move(name);
  f.id = id;
  f.parent_id = parent;
  f.logical_type = LogicalType(std::move(type));
  return f;
}

// Fields "a" (0) and "b" (1).
inline Schema TwoFieldSchema() {
  Schema s;
  s.fields.push_back(MakeField("a", 0));
  s.fields.push_back(MakeField("b", 1));
  return s;
}

}  // namespace vantri::quarn::commit_testing
