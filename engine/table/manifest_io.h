// Manifest files: writing a version's manifest file and reading it back.
//
// Layout (all integers little-endian), regions with no gaps:
//   [dictionary values]    one value array per dictionary field  (legacy "0.1" manifests)
//   [index section]        u32 length + IndexSection message   (when entries were given)
//   [transaction section]  u32 length + Transaction message     (when one was given)
//   manifest               u32 length + Manifest message
//   footer                 u64 manifest position, u16 major 0, u16 minor 2, "QRNX"
// The manifest records the positions of the two sections it points at.
//
// Thread safety: free functions; they share nothing but the store handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/object_store.h"
#include "engine/io/writer.h"
#include "engine/table/index_metadata.h"
#include "engine/table/manifest.h"
#include "engine/table/messages.h"
#include "engine/table/naming.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr std::string_view kManifestMagic = "QRNX";
inline constexpr uint16_t kManifestMajorVersion = 0;
inline constexpr uint16_t kManifestMinorVersion = 2;
inline constexpr size_t kManifestFooterSize = 16;
inline constexpr uint64_t kManifestTailRead = 64 * 1024;

// What a finished manifest object reports.
struct WrittenObject {
  uint64_t size = 0;
  std::optional<std::string> e_tag;
};

// InvalidInput when a message of `length` bytes cannot be framed by a 32-bit
// length word; such a message is refused, never written truncated.
Status CheckFramedLength(uint64_t length);

// Writes the sections and the framed manifest at the writer's position;
// returns the manifest message's position. Sets `manifest.index_section` when
// `indices` is given (an empty list too) and `manifest.transaction_section`
// when `transaction` is given.
Result<uint64_t> WriteManifestRegions(Writer& writer, Manifest& manifest,
                                      const std::optional<std::vector<IndexMetadata>>& indices,
                                      const std::optional<pb::Transaction>& transaction);

// Writes a whole manifest file at `path` and finishes the object. A manifest
// of the legacy storage format ("0.1") first stores the value array of each
// dictionary field, in ascending field id (fixed-width numbers as a plain
// page, binary and string values as a binary page whose position is that of
// its value positions), and records its position and value count in the
// field's dictionary record. Errors of that step: IO "Quarn field {} misses
// dictionary info", IO "Quarn field {}: is dictionary type, but misses the
// dictionary value array", Schema "Does not support {} as dictionary value
// type"; nothing is stored at `path` then.
Result<WrittenObject> WriteManifestObject(const ObjectStore& store, Manifest& manifest,
                                          const std::optional<std::vector<IndexMetadata>>& indices,
                                          const ObjectPath& path,
                                          const std::optional<pb::Transaction>& transaction);

// The footer check every reader of a manifest applies to the last bytes of
// the file at `path` (`tail`, the whole file when shorter): CorruptFile
// "Invalid format: file size is smaller than 16 bytes" / "Invalid format:
// magic number does not match".
Status CheckManifestFooter(const ObjectPath& path, std::string_view tail);

// Reads the manifest file at `path`. `known_size`, when given, saves the size
// request; a tail that then lacks the footer is read once more with the size
// asked of the store. Errors: IO for store failures and undecodable messages;
// CorruptFile "Invalid format: file size is smaller than 16 bytes" / "Invalid
// format: magic number does not match"; InvalidInput "Invalid format: manifest
// length does not match. Expected {}, got {}" (also for a footer position
// outside the file); the conversion's errors.
Result<Manifest> ReadManifest(const ObjectStore& store, const ObjectPath& path,
                              std::optional<uint64_t> known_size);

// Loads the dictionary values of a legacy manifest's dictionary fields back
// from the manifest file at `location` (which `manifest` was read from); a
// manifest of another storage format, or without dictionary fields, reads
// nothing. Errors: those of `LoadFieldDictionary` (stored positions that do
// not fit the file are IO errors).
Status LoadManifestDictionaries(const ObjectStore& store, const ManifestLocation& location,
                                Manifest& manifest);

// The index entries of the manifest at `location`, in stored order; empty
// without reading anything when the manifest has no index section.
Result<std::vector<IndexMetadata>> ReadManifestIndexes(const ObjectStore& store,
                                                       const ManifestLocation& location,
                                                       const Manifest& manifest);

// The decoded transaction section of the manifest at `location`, or nullopt
// when the manifest carries none.
Result<std::optional<pb::Transaction>> ReadManifestTransaction(const ObjectStore& store,
                                                               const ManifestLocation& location,
                                                               const Manifest& manifest);

// The size of a data file: its recorded size, else the size of
// `base`/data/`path` in the store. Internal "File {} has size 0" for an empty
// object.
Result<uint64_t> DataFileSize(const ObjectStore& store, const ObjectPath& base,
                              const DataFile& file);

}  // namespace vantri::quarn
