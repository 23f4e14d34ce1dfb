// Columnar forms of row-address masks and deletion predicates.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/deletion_vector.h"
#include "engine/core/row_addr.h"
#include "lib/arrow/array.h"
#include "lib/base/status.h"

namespace vantri::quarn {

// A two-element Binary array: [block list bytes, allow list bytes], the one
// the mask does not have null and empty.
Result<arrow::ArrayPtr> RowAddrMaskIntoArrow(const RowAddrMask& mask);
// Reads that array back; malformed bytes or shape fail (never crash).
Result<RowAddrMask> RowAddrMaskFromArrow(const arrow::Array& array);

// None for no deletions; otherwise a Boolean array, true where the low 32 bits
// of the row address are not a deleted offset.
std::optional<arrow::ArrayPtr> BuildDeletionPredicate(const DeletionVector& deletions,
                                                      const std::vector<uint64_t>& row_addrs);

}  // namespace vantri::quarn
