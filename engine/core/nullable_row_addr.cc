#include "engine/core/nullable_row_addr.h"

#include <utility>

namespace vantri::quarn {

namespace nullable_detail {

RowAddrTreeMap Union(RowAddrTreeMap a, const RowAddrTreeMap& b) {
  a.UnionWith(b);
  return a;
}
RowAddrTreeMap Intersect(RowAddrTreeMap a, const RowAddrTreeMap& b) {
  a.IntersectWith(b);
  return a;
}
RowAddrTreeMap Minus(RowAddrTreeMap a, const RowAddrTreeMap& b) {
  a.DifferenceWith(b);
  return a;
}

}  // namespace nullable_detail

using nullable_detail::Intersect;
using nullable_detail::Minus;
using nullable_detail::Union;

RowAddrTreeMap NullableRowAddrSet::TrueRows() const { return Minus(selected_, nulls_); }

void NullableRowAddrSet::OrWith(const NullableRowAddrSet& other) {
  if (!nulls_.IsEmpty() || !other.nulls_.IsEmpty()) {
    RowAddrTreeMap true_rows = Union(TrueRows(), other.TrueRows());
    nulls_ = Minus(Union(nulls_, other.nulls_), true_rows);
  }
  selected_.UnionWith(other.selected_);
}

void NullableRowAddrSet::AndWith(const NullableRowAddrSet& other) {
  if (!nulls_.IsEmpty() || !other.nulls_.IsEmpty()) {
    RowAddrTreeMap n = Intersect(nulls_, other.nulls_);
    n.UnionWith(Intersect(nulls_, other.selected_));
    n.UnionWith(Intersect(other.nulls_, selected_));
    nulls_ = std::move(n);
  }
  selected_.IntersectWith(other.selected_);
}

NullableRowAddrSet NullableRowAddrSet::UnionAll(const std::vector<NullableRowAddrSet>& sets) {
  RowAddrTreeMap t;
  RowAddrTreeMap n;
  for (const NullableRowAddrSet& s : sets) {
    t.UnionWith(s.TrueRows());
    n.UnionWith(s.nulls_);
  }
  n.DifferenceWith(t);
  return NullableRowAddrSet(std::move(t), std::move(n));
}

NullableRowAddrMask NullableRowAddrMask::Or(NullableRowAddrMask a, NullableRowAddrMask b) {
  const NullableRowAddrSet& A = a.set_;
  const NullableRowAddrSet& B = b.set_;
  const bool no_nulls = A.nulls().IsEmpty() && B.nulls().IsEmpty();
  if (a.kind_ == Kind::kAllowList && b.kind_ == Kind::kAllowList) {
    RowAddrTreeMap n;
    if (!no_nulls) n = Minus(Union(A.nulls(), B.nulls()), Union(A.TrueRows(), B.TrueRows()));
    RowAddrTreeMap s = Union(Union(A.selected(), B.selected()), n);
    return AllowList(NullableRowAddrSet(std::move(s), std::move(n)));
  }
  if (a.kind_ == Kind::kBlockList && b.kind_ == Kind::kBlockList) {
    RowAddrTreeMap n;
    if (!no_nulls) {
      // A row is true under a block list when it is neither blocked nor null,
      // so the OR is null exactly for the null rows that neither side makes
      // true: those inside (S ∪ N) of both sides.
      n = Intersect(Intersect(Union(A.nulls(), B.nulls()), Union(A.selected(), A.nulls())),
                    Union(B.selected(), B.nulls()));
    }
    RowAddrTreeMap s = Union(Intersect(A.selected(), B.selected()), n);
    return BlockList(NullableRowAddrSet(std::move(s), std::move(n)));
  }
  const NullableRowAddrSet& P = a.kind_ == Kind::kAllowList ? A : B;
  const NullableRowAddrSet& Q = a.kind_ == Kind::kAllowList ? B : A;
  RowAddrTreeMap n;
  if (!no_nulls) n = Minus(Intersect(Union(P.nulls(), Q.nulls()), Q.selected()), P.TrueRows());
  RowAddrTreeMap s = Union(Minus(Q.selected(), P.selected()), n);
  return BlockList(NullableRowAddrSet(std::move(s), std::move(n)));
}

NullableRowAddrMask NullableRowAddrMask::And(NullableRowAddrMask a, NullableRowAddrMask b) {
  const NullableRowAddrSet& A = a.set_;
  const NullableRowAddrSet& B = b.set_;
  const bool no_nulls = A.nulls().IsEmpty() && B.nulls().IsEmpty();
  if (a.kind_ == Kind::kAllowList && b.kind_ == Kind::kAllowList) {
    RowAddrTreeMap n;
    if (!no_nulls) {
      n = Union(Union(Intersect(A.nulls(), B.nulls()), Intersect(A.nulls(), B.selected())),
                Intersect(B.nulls(), A.selected()));
    }
    return AllowList(NullableRowAddrSet(Intersect(A.selected(), B.selected()), std::move(n)));
  }
  if (a.kind_ == Kind::kBlockList && b.kind_ == Kind::kBlockList) {
    RowAddrTreeMap n;
    if (!no_nulls) {
      n = Union(Union(Intersect(A.nulls(), B.nulls()), Minus(A.nulls(), B.selected())),
                Minus(B.nulls(), A.selected()));
    }
    return BlockList(NullableRowAddrSet(Union(A.selected(), B.selected()), std::move(n)));
  }
  const NullableRowAddrSet& P = a.kind_ == Kind::kAllowList ? A : B;
  const NullableRowAddrSet& Q = a.kind_ == Kind::kAllowList ? B : A;
  RowAddrTreeMap n;
  if (!no_nulls) {
    n = Union(Union(Intersect(P.nulls(), Q.nulls()), Minus(P.nulls(), Q.selected())),
              Intersect(Q.nulls(), P.selected()));
  }
  return AllowList(NullableRowAddrSet(Minus(P.selected(), Q.selected()), std::move(n)));
}

}  // namespace vantri::quarn
