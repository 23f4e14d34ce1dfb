// Object paths of scratch directories and blob files.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/core/temp_dir.h"
#include "engine/io/object_path.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The object path of a temporary directory on the local file system: its
// absolute path with every "\" turned into "/", parsed as an object path (so
// without a leading "/"). InvalidInput when the path is not valid UTF-8 or not
// a valid object path.
Result<ObjectPath> TempDirObjectPath(const TemporaryDirectory& dir,
                                     SourceLocation location = SourceLocation::Current());

// `base` / `segment` / the blob id as 8 lower-case hex digits + ".blob", e.g.
// "data/f1/000000ff.blob". The segment is escaped if it would otherwise change
// the path's meaning.
ObjectPath BlobFilePath(const ObjectPath& base, std::string_view segment, uint32_t blob_id);

}  // namespace vantri::quarn
