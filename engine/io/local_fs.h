// Local file-system helpers shared by the local store, the local file reader
// and the local file-system operations of the object store. Errors are base
// errors (`BaseCode`): kNotFound for a missing file, kAlreadyExists for an
// existing target, kIo otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/io/bytes.h"
#include "engine/io/object_path.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// The file-system path of an object of the store rooted at "/".
std::string LocalPathOf(const ObjectPath& path);

// Writes all `size` bytes, repeating short and interrupted writes.
Status WriteAllFd(int fd, const void* data, size_t size);
// Reads exactly `length` bytes at `offset` with positioned reads; a file that
// ends first is the error "failed to fill whole buffer. Expected {} bytes, got {}".
Result<ByteBuffer> PreadExact(int fd, uint64_t offset, uint64_t length);
// Reads from offset 0 to the end; `size_hint` reserves the buffer.
Result<ByteBuffer> ReadToEndFd(int fd, uint64_t size_hint);
// Creates `dir` and every missing ancestor.
Status CreateDirAll(const std::string& dir);
// Renames `from` to `to` unless `to` exists (kAlreadyExists then); atomic.
Status RenameNoReplaceFs(const std::string& from, const std::string& to);
// Removes `dir` and everything below it without following symbolic links.
Status RemoveTree(const std::string& dir);
// Copies the contents of `from` over `to`.
Status CopyFileContents(const std::string& from, const std::string& to);

}  // namespace vantri::quarn
