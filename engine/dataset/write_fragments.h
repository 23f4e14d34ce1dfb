// Fragment writing: cuts a stream of record batches into data files by the
// row and byte limits of `WriteParams` and returns one new fragment per file.
// Nothing is committed; a caller that drops the fragments leaves their data
// files unreferenced in the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/schema.h"
#include "engine/dataset/write_params.h"
#include "engine/encoding/version.h"
#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "engine/table/manifest.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"
#include "lib/base/stream.h"

namespace vantri::quarn {

class FileWriter;

// One data file being written. Owned by the fragment writer that opened it;
// `Finish` is called at most once and nothing after it.
class DataFileSink {
 public:
  virtual ~DataFileSink() = default;
  // Writes the batches in order; the first error stops the call.
  virtual Status Write(const std::vector<arrow::RecordBatchPtr>& batches) = 0;
  // Bytes of the file handed to the store so far (encoder buffers excluded).
  virtual Result<uint64_t> Tell() = 0;
  // Completes the file: (row count, data file record).
  virtual Result<std::pair<uint32_t, DataFile>> Finish() = 0;
};

// Sink of a format 2.x file. Blob V2 columns are refused at open.
class FileWriterSink final : public DataFileSink {
 public:
  FileWriterSink(std::unique_ptr<FileWriter> writer, std::string file_name,
                 std::optional<uint32_t> base_id, QuarnFileVersion version);
  ~FileWriterSink() override;
  Status Write(const std::vector<arrow::RecordBatchPtr>& batches) override;
  Result<uint64_t> Tell() override;
  Result<std::pair<uint32_t, DataFile>> Finish() override;

 private:
  std::unique_ptr<FileWriter> writer_;
  std::string file_name_;
  std::optional<uint32_t> base_id_;
  QuarnFileVersion version_;
};

// A fresh 50-character key: 24 binary digits for the first three bytes of a
// random version 4 UUID, then 26 lowercase hex digits for the other thirteen.
Result<std::string> NewDataFileKey();

// Creates "<base_dir>/data/<key>.quarn" (or directly under `base_dir` when
// !add_data_dir) and returns its sink.
Result<std::unique_ptr<DataFileSink>> OpenDataFile(const ObjectStore& store, const Schema& schema,
                                                   const ObjectPath& base_dir,
                                                   QuarnFileVersion version, bool add_data_dir,
                                                   std::optional<uint32_t> base_id);

struct WrittenFragments {
  std::vector<Fragment> fragments;  // in the order their files were opened, ids 0
  Schema schema;                    // the schema the files were written with
};

// Writes `data` (batches of `schema`) as new data files of a new table under
// `base_dir`, or, with `target_bases`, into those bases in turn (the first
// file into the first base); an empty list means none. Errors of the stream,
// the sinks and the observer end the write at once and are returned
// unchanged; finished files stay in the store. NotSupported for the legacy
// format and for blob V2 columns.
Result<WrittenFragments> WriteFragments(std::shared_ptr<ObjectStore> store,
                                        const ObjectPath& base_dir, Schema schema,
                                        Stream<arrow::RecordBatchPtr>& data, WriteParams params,
                                        const std::vector<WriteTargetBase>& target_bases = {});

}  // namespace vantri::quarn
