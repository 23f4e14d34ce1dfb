// Text forms of transactions, by the rules of lib/base/debug_format.h.
//
// An operation prints as a record of its variant's name showing all of its
// fields in declaration order ("Append { fragments: [] }"); its name form
// is `OperationName`. A transaction prints as
//   Transaction { read_version, uuid, operation, tag, transaction_properties }.
// Auxiliary records print as records of their own names (RewriteGroup,
// RewrittenIndex, MergedGeneration, KeyExistenceFilter, UpdateMap), except
// DataReplacementGroup, a tuple (fragment id, new file); update modes print
// as "RewriteRows" / "RewriteColumns".
#pragma once

#include "engine/dataset/transaction.h"
#include "lib/base/debug_format.h"

namespace vantri::quarn {

Status FormatDebug(DebugFormatter& f, const RewriteGroup& group);
Status FormatDebug(DebugFormatter& f, const RewrittenIndex& index);
Status FormatDebug(DebugFormatter& f, const DataReplacementGroup& group);
Status FormatDebug(DebugFormatter& f, const MergedGeneration& generation);
Status FormatDebug(DebugFormatter& f, const KeyExistenceFilter& filter);
Status FormatDebug(DebugFormatter& f, UpdateMode mode);
// Declared in `op` so that argument-dependent lookup finds it for the variant.
namespace op {
Status FormatDebug(DebugFormatter& f, const Operation& operation);
}  // namespace op
Status FormatDebug(DebugFormatter& f, const Transaction& transaction);

namespace pb {
Status FormatDebug(DebugFormatter& f, const UpdateMapEntry& entry);
Status FormatDebug(DebugFormatter& f, const UpdateMap& map);
}  // namespace pb

}  // namespace vantri::quarn
