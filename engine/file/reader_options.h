// Options of the data file reader, kept apart from the reader so that the
// dataset handle can carry them without pulling in the reader.
#pragma once

#include <cstdint>

#include "engine/encoding/column_info.h"

namespace vantri::quarn {

struct FileReaderOptions {
  DecoderConfig decoder_config;
  // Reads longer than this are cut into nearly equal chunks. REQUIRES: >= 1.
  uint64_t read_chunk_size = 8ull << 20;
  friend bool operator==(const FileReaderOptions&, const FileReaderOptions&) = default;
};

}  // namespace vantri::quarn
