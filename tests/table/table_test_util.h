// Shared fixtures of the table-format tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/core/error.h"
#include "engine/table/messages.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::table_testing {

// A byte string from a compact list of byte values.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The message of an engine error (its source's text, or its own text), or the
// display text of any other error.
inline std::string ErrorText(const Status& status) {
  const Error* e = AsQuarnError(status);
  if (e == nullptr) return status.ToString();
  return e->source().ok() ? e->text() : e->source().ToString();
}

// A seed file for a fuzz target; `name` is made file-name safe.
inline void WriteSeed(std::string_view target, std::string_view name, std::string_view bytes) {
  std::string safe;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    safe.push_back(ok ? c : '_');
  }
  vantri::testing::WriteFuzzSeed(target, safe, bytes);
}

// A fragment with two data files, a deletion file and all three sequences.
inline pb::DataFragment SampleFragment(uint64_t id) {
  pb::DataFragment f;
  f.id = id;
  f.files.push_back(pb::DataFile{"a.quarn", {0, 1, -3}, {0, 1, 2}, 2, 1, 1234, std::nullopt});
  f.files.push_back(pb::DataFile{"b.quarn", {2}, {0}, 2, 1, 0, 0});
  f.deletion_file = pb::DeletionFile{1, 3, 99, 2, 5};
  f.physical_rows = 10;
  f.row_id_sequence = std::string("\x01\x02", 2);
  f.last_updated_at_version_sequence = pb::ExternalFile{"seq.bin", 8, 16};
  f.created_at_version_sequence = std::string();
  return f;
}

inline pb::Manifest SampleManifestMessage() {
  pb::Manifest m;
  pb::Field parent{0, "s", 0, -1, "struct", true, 0, std::nullopt, "", {}, false, 0};
  pb::Field child{0,        "c",
                  1,        0,
                  "string", false,
                  2,        pb::Dictionary{0, 0},
                  "ext",    {{"ARROW:extension:name", "ext"}, {"", "\xfe"}},
                  true,     4294967295u};
  m.fields = {parent, child};
  m.fragments = {SampleFragment(0), SampleFragment(7)};
  m.version = 3;
  m.version_aux_data = 9;
  m.schema_metadata = {{"bin", std::string("\xff\x00", 2)}};
  m.index_section = 0;
  m.timestamp = pb::Timestamp{1700000000, 123456789};
  m.tag = "t";
  m.reader_feature_flags = 3;
  m.writer_feature_flags = 8;
  m.max_fragment_id = 7;
  m.transaction_file = "2-x.txn";
  m.writer_version = pb::WriterVersion{"quarn", "2.0.0", std::string(), std::nullopt};
  m.next_row_id = 20;
  m.data_format = pb::DataStorageFormat{"quarn", "2.1"};
  m.config = {{"quarn.auto_cleanup.interval", "20"}};
  m.base_paths = {pb::BasePath{1, "b", true, "/x"}};
  m.table_metadata = {{"owner", "me"}};
  m.branch = "dev";
  m.transaction_section = 4;
  return m;
}

}  // namespace vantri::quarn::table_testing
