// The rows of `memory_embeddings`: one fixed-size vector per embedded memory,
// keyed by the memory's id.
#pragma once

#include <string_view>

#include "backend/records.h"
#include "engine/api/table.h"
#include "lib/base/status.h"

namespace vantri::backend {

// Replaces the row of `memory_id` in the `memory_embeddings` table
// `embeddings`: the rows of that id are deleted, then the new one appended;
// two commits. An embedding the table cannot hold (a vector whose length is
// not its dimension count, or a dimension count other than the table's list
// length) is refused before the delete, with the `Database` error the append
// would give for the latter, so a refused write keeps the row the memory had.
Status WriteMemoryEmbedding(quarn::api::Table& embeddings, std::string_view memory_id,
                            const EmbeddingRecord& embedding);

}  // namespace vantri::backend
