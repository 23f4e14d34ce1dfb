// Three-valued row sets: the answer of a filter over nullable columns, where
// each row is true, false or null (unknown). `NullableRowAddrSet` holds the
// true rows (`selected`) and the null rows (`nulls`); every other row is false.
// `NullableRowAddrMask` turns such a set into a row filter (allow or block
// list), combined with three-valued AND and OR.
//
// Thread safety: plain values.
#pragma once

#include <vector>

#include "engine/core/row_addr.h"

namespace vantri::quarn {

class NullableRowAddrSet {
 public:
  NullableRowAddrSet() = default;
  NullableRowAddrSet(RowAddrTreeMap selected, RowAddrTreeMap nulls)
      : selected_(std::move(selected)), nulls_(std::move(nulls)) {}

  const RowAddrTreeMap& selected() const { return selected_; }
  const RowAddrTreeMap& nulls() const { return nulls_; }

  // `selected` minus `nulls`: a row in both counts as null.
  RowAddrTreeMap TrueRows() const;
  // Three-valued OR / AND with `other`, in place.
  void OrWith(const NullableRowAddrSet& other);
  void AndWith(const NullableRowAddrSet& other);
  // Three-valued OR of all sets; empty for an empty list.
  static NullableRowAddrSet UnionAll(const std::vector<NullableRowAddrSet>& sets);

 private:
  RowAddrTreeMap selected_;
  RowAddrTreeMap nulls_;
};

class NullableRowAddrMask {
 public:
  enum class Kind { kAllowList, kBlockList };
  static NullableRowAddrMask AllowList(NullableRowAddrSet set) {
    return NullableRowAddrMask(Kind::kAllowList, std::move(set));
  }
  static NullableRowAddrMask BlockList(NullableRowAddrSet set) {
    return NullableRowAddrMask(Kind::kBlockList, std::move(set));
  }

  Kind kind() const { return kind_; }
  const NullableRowAddrSet& set() const { return set_; }

  static NullableRowAddrMask Or(NullableRowAddrMask a, NullableRowAddrMask b);
  static NullableRowAddrMask And(NullableRowAddrMask a, NullableRowAddrMask b);

 private:
  NullableRowAddrMask(Kind kind, NullableRowAddrSet set) : kind_(kind), set_(std::move(set)) {}
  Kind kind_;
  NullableRowAddrSet set_;
};

}  // namespace vantri::quarn
