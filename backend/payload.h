// The JSON documents kept in `payload_json`: the memory payload document, from
// which every memory is read back, and the checkpoint document.
//
// Writers produce one compact object with the members in declaration order.
// Readers accept the written form and the tolerated variants (members in any
// order, unknown members skipped, the array form of all fields in order) and
// fail with one message ending " at line {} column {}". Payload bytes come from
// disk and are hostile: every reader fails cleanly, never asserts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/records.h"
#include "lib/base/status.h"

namespace vantri::backend {

// The memory payload document. Fails (a JSON writer error) only when a time
// point lies before the Unix epoch.
Result<std::string> EncodeMemoryPayload(const MemoryRecord& record);
// One whole document; only JSON white space may surround it. Errors are JSON
// errors (code `json::JsonCode`), not yet wrapped as backend errors.
Result<MemoryRecord> DecodeMemoryPayload(std::string_view text);
// Decodes every text in order; the first failure, as a backend `Json` error,
// ends the list and nothing partial is returned.
Result<std::vector<MemoryRecord>> MemoriesFromPayloads(const std::vector<std::string>& texts);

// The checkpoint document: name, version, created_at, description.
Result<std::string> EncodeCheckpointPayload(const Checkpoint& checkpoint);
Result<Checkpoint> DecodeCheckpointPayload(std::string_view text);
Result<std::vector<Checkpoint>> CheckpointsFromPayloads(const std::vector<std::string>& texts);

}  // namespace vantri::backend
