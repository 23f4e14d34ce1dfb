// `CapturedRowIds`: the row ids a writer has read and will rewrite (update,
// merge-insert, the stream that records `_rowid`), kept for the rest of the
// write in one of two forms chosen by its creator:
// - address style: a row-address map (compressed per fragment) that accepts
//   only values greater than every value it already holds (row addresses
//   come out of a scan in order);
// - sequence style: a `RowIdSequence` keeping ids in capture order, repeats
//   included.
//
// Thread safety: not synchronised; callers that capture from several threads
// keep the collector behind a mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "engine/core/row_addr.h"
#include "engine/table/row_id_segment.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class CapturedRowIds {
 public:
  static CapturedRowIds AddressStyle() { return CapturedRowIds(Addresses()); }
  static CapturedRowIds SequenceStyle() { return CapturedRowIds(RowIdSequence()); }

  // Adds `row_ids`. The address style fails with the query engine's
  // execution error "integers are ordered up to the {}th element" (the count
  // of values of this call that were added) at the first value not greater
  // than the one before it, across all captures; values added before it stay.
  Status Capture(const std::vector<uint64_t>& row_ids);

  bool is_address_style() const { return std::holds_alternative<Addresses>(ids_); }
  // The captured values: ascending for the address style, in capture order
  // for the sequence style.
  std::vector<uint64_t> Values() const;
  // REQUIRES: sequence style.
  const RowIdSequence& sequence() const { return std::get<RowIdSequence>(ids_); }
  // REQUIRES: address style.
  const RowAddrTreeMap& addresses() const { return std::get<Addresses>(ids_).map; }

 private:
  struct Addresses {
    RowAddrTreeMap map;
    std::optional<uint64_t> last;
  };
  explicit CapturedRowIds(std::variant<Addresses, RowIdSequence> ids) : ids_(std::move(ids)) {}

  std::variant<Addresses, RowIdSequence> ids_;
};

}  // namespace vantri::quarn
