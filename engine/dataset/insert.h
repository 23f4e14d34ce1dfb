// Insert: writes a stream of record batches into a table as a new version
// (create, append or overwrite) and commits it.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "engine/dataset/dataset.h"
#include "engine/dataset/transaction.h"
#include "engine/dataset/write_params.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri::quarn {

// An open table, or the URI of a table that may not exist yet.
using WriteDestination = std::variant<std::shared_ptr<const Dataset>, std::string>;

// The configuration value "quarn.auto_cleanup.older_than" takes: whole units
// from days down to seconds, each a number and its unit, blank-separated
// ("14days", "1h 30m"). InvalidInput for a negative age.
Result<std::string> FormatAutoCleanupAge(int64_t seconds);

// Checks, writes and commits. In order: a URI naming an existing table is
// opened and treated as that table; Create on an existing table fails with
// DatasetAlreadyExists (its uri); Append or Overwrite without a table become
// Create; a top-level column "_rowid", "_rowaddr" or "_rowoffset" fails with
// InvalidInput; appended data must fit the table's schema (else
// SchemaMismatch: its columns in any order, nullable ones may be missing).
// Data files written before a failure stay unreferenced; no version is
// committed then.
// Returns the table at the new version.
Result<Dataset> InsertBatches(const WriteDestination& destination,
                              Stream<arrow::RecordBatchPtr>& data,
                              const arrow::SchemaPtr& data_schema, WriteParams params);

}  // namespace vantri::quarn
