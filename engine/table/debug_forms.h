// Text (debug) forms of the table-format records of a version, by the rules of
// lib/base/debug_format.h. Each prints as a record of its own name showing all
// of its fields in declaration order:
//   Fragment { id, files, deletion_file, row_id_meta, physical_rows,
//              last_updated_at_version_meta, created_at_version_meta }
//   DataFile { path, fields, column_indices, file_major_version,
//              file_minor_version, file_size_bytes, base_id }
//   DeletionFile { read_version, id, file_type, num_deleted_rows, base_id }
//   ExternalFile { path, offset, size }
//   BasePath { id, name, is_dataset_root, path }
//   IndexMetadata { uuid, fields, name, dataset_version, fragment_bitmap,
//                   index_details, index_version, created_at, base_id }
// A per-row sequence prints as Inline([bytes..]) or External(ExternalFile {..});
// a deletion file type as Array or Bitmap; a UUID in its hyphenated text; a
// fragment bitmap as RoaringBitmap<[ids..]>; index details as
// Any { type_url, value }; a creation time as its UTC text
// ("2024-05-01T12:00:00.250Z").
#pragma once

#include "engine/core/debug_forms.h"
#include "engine/table/index_metadata.h"
#include "engine/table/manifest.h"
#include "lib/base/debug_format.h"

namespace vantri::quarn {

Status FormatDebug(DebugFormatter& f, DeletionFileType type);
Status FormatDebug(DebugFormatter& f, const ExternalFile& file);
Status FormatDebug(DebugFormatter& f, const SequenceMeta& meta);
Status FormatDebug(DebugFormatter& f, const DeletionFile& file);
Status FormatDebug(DebugFormatter& f, const DataFile& file);
Status FormatDebug(DebugFormatter& f, const Fragment& fragment);
Status FormatDebug(DebugFormatter& f, const BasePath& base_path);
Status FormatDebug(DebugFormatter& f, const IndexMetadata& index);

// Views that print a UUID in its hyphenated text and an `Any` as
// Any { type_url, value: [bytes..] }, for records of higher layers.
struct DebugUuid {
  const UuidBytes& bytes;
};
Status FormatDebug(DebugFormatter& f, const DebugUuid& uuid);
struct DebugAny {
  const pb::Any& any;
};
Status FormatDebug(DebugFormatter& f, const DebugAny& value);

}  // namespace vantri::quarn
