// Text (debug) forms of the index layer's records, by the rules of
// lib/base/debug_format.h: the fragment-reuse records and index keys. (Query
// objects and parsers declare theirs beside them: query_parsers.h,
// substring.h.)
//
// Thread safety: reads the records only.
#pragma once

#include "engine/index/scalar/frag_reuse.h"
#include "engine/index/scalar/index_keys.h"
#include "lib/base/debug_format.h"

namespace vantri::quarn {

// FragDigest { id: 3, physical_rows: 100, num_deleted_rows: 0 }.
Status FormatDebug(DebugFormatter& f, const FragDigest& digest);
// changed_row_addrs prints as its list of byte values.
Status FormatDebug(DebugFormatter& f, const FragReuseGroup& group);
Status FormatDebug(DebugFormatter& f, const FragReuseVersion& version);
// FragReuseIndexDetails { versions: [..] }.
Status FormatDebug(DebugFormatter& f, const FragReuseIndexDetails& details);
// FragReuseIndex { uuid, row_id_maps: one map per version (old address to
// Some(new) or None, hash order), details }.
Status FormatDebug(DebugFormatter& f, const FragReuseIndex& index);
// The scalar in its debug form: Int32(5), Utf8("a"), NULL.
Status FormatDebug(DebugFormatter& f, const OrderableScalarValue& value);

}  // namespace vantri::quarn
