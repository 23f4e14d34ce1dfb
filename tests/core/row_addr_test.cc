#include "engine/core/row_addr.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/nullable_row_addr.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace {

std::string U32s(std::initializer_list<uint32_t> values) {
  std::string out;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}
std::string U16s(std::initializer_list<uint16_t> values) {
  std::string out;
  for (uint16_t v : values) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

std::vector<uint64_t> Rows(const RowAddrTreeMap& map) {
  std::vector<uint64_t> out;
  std::optional<RowAddrTreeMapIter> it = map.RowAddrs();
  if (!it.has_value()) return out;
  while (std::optional<uint64_t> v = it->Next()) out.push_back(*v);
  return out;
}

TEST(RowAddrTreeMapTest, ByteFormsAreExact) {
  RowAddrTreeMap empty;
  EXPECT_EQ(empty.Serialize(), U32s({0}));

  RowAddrTreeMap whole;
  whole.InsertFullFragment(3);
  EXPECT_EQ(whole.Serialize(), U32s({1, 3, 0}));

  RowAddrTreeMap one;
  one.Insert(RowAddress(0, 5));
  const std::string expected =
      U32s({1, 0, 18}) + U32s({12346, 1}) + U16s({0, 0}) + U32s({16}) + U16s({5});
  EXPECT_EQ(one.Serialize(), expected);
  EXPECT_EQ(one.SerializedSize(), 30u);

  // A container of more than 4,096 offsets is a 8,192-byte bitmap container,
  // whatever form the library holds it in (a range is a run in memory).
  RowAddrTreeMap dense =
      RowAddrTreeMap::FromRange(RowAddress(2, 65536), RowAddress(2, 65536 + 5000));
  dense.Insert(RowAddress(2, 7));
  const std::string bytes = dense.Serialize();
  ASSERT_EQ(bytes.size(), dense.SerializedSize());
  const size_t bitmap_size = 8 + 2 * 8 + 2 + 8192;
  ASSERT_EQ(bytes.size(), 4 + 8 + bitmap_size);
  EXPECT_EQ(bytes.substr(0, 12), U32s({1, 2, static_cast<uint32_t>(bitmap_size)}));
  EXPECT_EQ(bytes.substr(12, 24), U32s({12346, 2}) + U16s({0, 0, 1, 4999}) + U32s({24, 26}));
  EXPECT_EQ(bytes.substr(36, 2), U16s({7}));
  // Word 0 of the second container holds offsets 0-63, all set.
  EXPECT_EQ(bytes.substr(38, 8), std::string(8, '\xFF'));

  for (const RowAddrTreeMap* m : {&empty, &whole, &one, &dense}) {
    ASSERT_OK_AND_ASSIGN(RowAddrTreeMap back, RowAddrTreeMap::Deserialize(m->Serialize()));
    EXPECT_TRUE(back == *m);
    vantri::testing::WriteFuzzSeed("row_addr_fuzz", "seed" + std::to_string(m->SerializedSize()),
                                   m->Serialize());
  }
}

TEST(RowAddrTreeMapTest, ReadsRunContainers) {
  // Fragment 1 with offsets 10-19 and 70000 as run containers: cookie 12347
  // with 2 containers, run flags 0b11, no offset header (fewer than 4).
  std::string bitmap = U32s({12347 | (1u << 16)}) + std::string(1, '\x03') + U16s({0, 9, 1, 0}) +
                       U16s({1, 10, 9}) + U16s({1, 4464, 0});
  std::string bytes = U32s({1, 1, static_cast<uint32_t>(bitmap.size())}) + bitmap;
  ASSERT_OK_AND_ASSIGN(RowAddrTreeMap map, RowAddrTreeMap::Deserialize(bytes));
  RowAddrTreeMap expected = RowAddrTreeMap::FromRange(RowAddress(1, 10), RowAddress(1, 20));
  expected.Insert(RowAddress(1, 70000));
  EXPECT_TRUE(map == expected);
  vantri::testing::WriteFuzzSeed("row_addr_fuzz", "runs", bytes);
}

TEST(RowAddrTreeMapTest, TreemapFormRoundTripsAndRefusesWhatItCannotSay) {
  RowAddrTreeMap empty;
  ASSERT_OK_AND_ASSIGN(std::string empty_bytes, empty.SerializeTreemap());
  EXPECT_EQ(empty_bytes, std::string(8, '\0'));

  RowAddrTreeMap map;
  for (uint64_t a : {RowAddress(1, 0), RowAddress(1, 2), RowAddress(7, 70000)}) map.Insert(a);
  ASSERT_OK_AND_ASSIGN(std::string bytes, map.SerializeTreemap());
  // u64 count, then per fragment its u32 id and its portable bitmap.
  EXPECT_EQ(bytes.substr(0, 12), U32s({2, 0, 1}));
  EXPECT_EQ(bytes.substr(12, 4), U32s({12346}));
  ASSERT_OK_AND_ASSIGN(RowAddrTreeMap back, RowAddrTreeMap::DeserializeTreemap(bytes));
  EXPECT_TRUE(back == map);
  vantri::testing::WriteFuzzSeed("row_addr_fuzz", "treemap", bytes);

  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_TRUE(RowAddrTreeMap::DeserializeTreemap(bytes.substr(0, n)).status().Is(ErrorKind::kIO))
        << n;
  }
  EXPECT_TRUE(RowAddrTreeMap::DeserializeTreemap(bytes + "x").status().Is(ErrorKind::kIO));
  // Fragment ids must ascend.
  ASSERT_OK_AND_ASSIGN(std::string seven, [] {
    RowAddrTreeMap m;
    m.Insert(RowAddress(7, 1));
    return m.SerializeTreemap();
  }());
  std::string twice = U32s({2, 0}) + seven.substr(8) + seven.substr(8);
  EXPECT_TRUE(RowAddrTreeMap::DeserializeTreemap(twice).status().Is(ErrorKind::kIO));

  RowAddrTreeMap whole;
  whole.InsertFullFragment(3);
  EXPECT_TRUE(whole.SerializeTreemap().status().Is(ErrorKind::kInvalidInput));
}

TEST(RowAddrTreeMapTest, RefusesMalformedBytes) {
  RowAddrTreeMap map = RowAddrTreeMap::FromRange(RowAddress(0, 0), RowAddress(0, 5000));
  map.Insert(RowAddress(4, 1));
  map.InsertFullFragment(9);
  const std::string good = map.Serialize();
  // Every truncation fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    Result<RowAddrTreeMap> r = RowAddrTreeMap::Deserialize(good.substr(0, n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_TRUE(r.status().Is(ErrorKind::kIO));
  }
  // Trailing bytes are ignored.
  EXPECT_OK(RowAddrTreeMap::Deserialize(good + "xyz"));

  struct Case {
    std::string bitmap;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::string("\x3a\x30", 2), "failed to fill whole buffer"},  // a B below 4 bytes
      {U32s({9999, 0}), "unknown cookie value"},
      {U32s({12346, 65537}), "size is greater than supported"},
      {U32s({12346, 1}) + U16s({0, 1}) + U32s({16}) + U16s({5, 5}),
       "array container values are not strictly ascending"},
      {U32s({12346, 1}) + U16s({0, 4999}) + U32s({16}) + std::string(8192, '\0'),
       "bitmap container cardinality does not match its header"},
      {U32s({12347}) + std::string(1, '\x01') + U16s({0, 0}) + U16s({1, 65535, 1}),
       "run container passes the end of its container"},
  };
  for (const Case& c : cases) {
    std::string bytes = U32s({1, 0, static_cast<uint32_t>(c.bitmap.size())}) + c.bitmap;
    Result<RowAddrTreeMap> r = RowAddrTreeMap::Deserialize(bytes);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_TRUE(r.status().Is(ErrorKind::kIO));
    EXPECT_EQ(AsQuarnError(r.status())->source().message(), c.message);
  }

  std::string buffer(good.size() - 1, '\0');
  Status short_write = map.SerializeInto(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
  EXPECT_TRUE(short_write.Is(ErrorKind::kIO));
  EXPECT_EQ(buffer, good.substr(0, buffer.size()));
}

TEST(RowAddrTreeMapTest, InsertIterateAndRanges) {
  RowAddrTreeMap map;
  EXPECT_TRUE(map.Insert(RowAddress(2, 5)));
  EXPECT_FALSE(map.Insert(RowAddress(2, 5)));
  map.Insert(RowAddress(2, 1));
  map.Insert(RowAddress(1, 7));
  EXPECT_EQ(Rows(map), (std::vector<uint64_t>{4294967303ULL, 8589934593ULL, 8589934597ULL}));
  RowAddrTreeMapIter it = *map.RowAddrs();
  EXPECT_EQ(it.SizeHint().first, 0u);
  it.Skip(1);
  EXPECT_EQ(it.Next(), 8589934593ULL);
  EXPECT_EQ(it.SizeHint(), (std::pair<uint64_t, std::optional<uint64_t>>{1, 1}));

  map.InsertFullFragment(1);
  EXPECT_FALSE(map.Insert(RowAddress(1, 99)));
  EXPECT_FALSE(map.RowAddrs().has_value());
  EXPECT_FALSE(map.Len().has_value());

  RowAddrTreeMap range = RowAddrTreeMap::FromRange(RowAddress(3, 0xFFFFFFFE), RowAddress(4, 2));
  EXPECT_EQ(Rows(range),
            (std::vector<uint64_t>{RowAddress(3, 0xFFFFFFFE), RowAddress(3, 0xFFFFFFFF),
                                   RowAddress(4, 0), RowAddress(4, 1)}));
  EXPECT_TRUE(RowAddrTreeMap::FromRange(10, 10).IsEmpty());

  ASSERT_OK_AND_ASSIGN(
      RowAddrTreeMap sorted,
      RowAddrTreeMap::FromSortedIter({RowAddress(1, 1), RowAddress(1, 3), RowAddress(5, 0)}));
  EXPECT_EQ(*sorted.Len(), 3u);
  const uint32_t line = __LINE__ + 1;
  Result<RowAddrTreeMap> bad = RowAddrTreeMap::FromSortedIter({RowAddress(1, 3), RowAddress(1, 3)});
  EXPECT_TRUE(bad.status().Is(ErrorKind::kInternal));
  EXPECT_EQ(bad.status().error().location().line, line);
  EXPECT_EQ(bad.status().message(),
            "RowAddrTreeMap::from_sorted_iter called with non-sorted input");
}

// Reference model: a map is a set of rows over a small universe, with "whole"
// fragments standing for all of their (small) universe of offsets plus one
// row beyond it that bitmaps of the model never hold.
constexpr uint32_t kFragments = 3;
constexpr uint32_t kOffsets = 6;
constexpr uint32_t kBeyond = 1000;

RowAddrTreeMap RandomMap(std::mt19937& rng) {
  RowAddrTreeMap map;
  for (uint32_t f = 0; f < kFragments; ++f) {
    switch (rng() % 3) {
      case 0:
        break;
      case 1:
        map.InsertFullFragment(f);
        break;
      default: {
        Bitmap b;
        for (uint32_t o = 0; o < kOffsets; ++o) {
          if (rng() % 2) b.Add(o);
        }
        map.InsertFragment(f, std::move(b));
      }
    }
  }
  return map;
}

std::set<uint64_t> Model(const RowAddrTreeMap& map) {
  std::set<uint64_t> out;
  for (uint32_t f = 0; f < kFragments; ++f) {
    for (uint32_t o = 0; o < kOffsets; ++o) {
      if (map.Contains(RowAddress(f, o))) out.insert(RowAddress(f, o));
    }
    if (map.Contains(RowAddress(f, kBeyond))) out.insert(RowAddress(f, kBeyond));
  }
  return out;
}

Result<RowAddrMask> ViaByteForms(const RowAddrMask& mask) {
  auto forms = mask.ToByteForms();
  std::optional<std::string_view> block, allow;
  if (forms.first) block = *forms.first;
  if (forms.second) allow = *forms.second;
  return RowAddrMask::FromByteForms(block, allow);
}

TEST(RowAddrTreeMapTest, SetAlgebraMatchesModel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 120; ++round) {
    const RowAddrTreeMap a = RandomMap(rng);
    const RowAddrTreeMap b = RandomMap(rng);
    const std::set<uint64_t> ma = Model(a), mb = Model(b);
    std::set<uint64_t> u, i, d;
    for (uint64_t r : ma) (mb.count(r) ? i : d).insert(r);
    u = ma;
    u.insert(mb.begin(), mb.end());

    RowAddrTreeMap x = a;
    x.UnionWith(b);
    EXPECT_EQ(Model(x), u);
    x = a;
    x.IntersectWith(b);
    EXPECT_EQ(Model(x), i);
    for (const auto& [f, sel] : x.fragments()) {
      const auto* bm = std::get_if<Bitmap>(&sel);
      EXPECT_TRUE(bm == nullptr || !bm->IsEmpty());
    }
    x = a;
    x.DifferenceWith(b);
    EXPECT_EQ(Model(x), d);

    ASSERT_OK_AND_ASSIGN(RowAddrTreeMap back, RowAddrTreeMap::Deserialize(a.Serialize()));
    EXPECT_TRUE(back == a);

    // Masks: a row passes And exactly when it passes both.
    for (int ka = 0; ka < 2; ++ka) {
      for (int kb = 0; kb < 2; ++kb) {
        RowAddrMask p = ka ? RowAddrMask::BlockList(a) : RowAddrMask::AllowList(a);
        RowAddrMask q = kb ? RowAddrMask::BlockList(b) : RowAddrMask::AllowList(b);
        RowAddrMask r = p.And(q);
        // The complement of a bitmap within a whole fragment is a near-full
        // bitmap of 2^32 offsets: too large to round-trip in a test.
        bool huge = false;
        for (const auto& [f, sel] : r.map().fragments()) {
          const auto* bm = std::get_if<Bitmap>(&sel);
          huge = huge || (bm != nullptr && bm->Cardinality() > 1000);
        }
        if (huge) continue;
        ASSERT_OK_AND_ASSIGN(RowAddrMask r2, ViaByteForms(r));
        for (uint32_t f = 0; f < kFragments + 1; ++f) {
          for (uint32_t o : {0u, 1u, 2u, 5u, kBeyond}) {
            const uint64_t row = RowAddress(f, o);
            EXPECT_EQ(r.Selected(row), p.Selected(row) && q.Selected(row));
            EXPECT_EQ(r2.Selected(row), r.Selected(row));
          }
        }
      }
    }
  }
}

TEST(RowAddrMaskTest, EdgeCases) {
  RowAddrTreeMap blocked;
  blocked.Insert(RowAddress(1, 1));
  RowAddrMask all = RowAddrMask::AllRows();
  EXPECT_TRUE(all.Selected(RowAddress(9, 9)));
  RowAddrMask m = std::move(all).AlsoBlock(blocked);
  EXPECT_EQ(m.kind(), RowAddrMask::Kind::kBlockList);
  EXPECT_TRUE(m.map() == blocked);
  EXPECT_FALSE(m.Selected(RowAddress(1, 1)));

  ASSERT_OK_AND_ASSIGN(RowAddrMask none, RowAddrMask::FromByteForms(std::nullopt, std::nullopt));
  EXPECT_TRUE(none.Selected(RowAddress(3, 3)));
  RowAddrTreeMap allow = RowAddrTreeMap::FromRange(RowAddress(1, 0), RowAddress(1, 3));
  const std::string block_bytes = blocked.Serialize();
  const std::string allow_bytes = allow.Serialize();
  ASSERT_OK_AND_ASSIGN(RowAddrMask both, RowAddrMask::FromByteForms(block_bytes, allow_bytes));
  EXPECT_EQ(both.kind(), RowAddrMask::Kind::kAllowList);
  EXPECT_TRUE(both.Selected(RowAddress(1, 0)));
  EXPECT_FALSE(both.Selected(RowAddress(1, 1)));
  EXPECT_FALSE(RowAddrMask::FromByteForms(std::string_view("\x01", 1), std::nullopt).ok());
}

// Three-valued reference: each row is T, F or N (null).
enum class TV { kT, kF, kN };
TV Or(TV a, TV b) {
  if (a == TV::kT || b == TV::kT) return TV::kT;
  if (a == TV::kN || b == TV::kN) return TV::kN;
  return TV::kF;
}
TV And(TV a, TV b) {
  if (a == TV::kF || b == TV::kF) return TV::kF;
  if (a == TV::kN || b == TV::kN) return TV::kN;
  return TV::kT;
}
TV ValueOf(const NullableRowAddrMask& m, uint64_t row) {
  if (m.set().nulls().Contains(row)) return TV::kN;
  const bool in = m.set().selected().Contains(row);
  if (m.kind() == NullableRowAddrMask::Kind::kAllowList) return in ? TV::kT : TV::kF;
  return in ? TV::kF : TV::kT;
}

TEST(NullableRowAddrTest, MasksFollowThreeValuedLogic) {
  constexpr uint32_t kRows = 6;
  std::mt19937 rng(11);
  auto random_mask = [&](bool allow) {
    RowAddrTreeMap sel, nulls;
    for (uint32_t o = 0; o < kRows; ++o) {
      switch (rng() % 3) {
        case 0:
          sel.Insert(RowAddress(0, o));
          break;
        case 1:
          nulls.Insert(RowAddress(0, o));
          // Block lists keep their null rows inside `selected` (every
          // operation producing one does); allow lists need not.
          if (!allow || rng() % 2) sel.Insert(RowAddress(0, o));
          break;
        default:
          break;
      }
    }
    NullableRowAddrSet set(std::move(sel), std::move(nulls));
    return allow ? NullableRowAddrMask::AllowList(std::move(set))
                 : NullableRowAddrMask::BlockList(std::move(set));
  };
  for (int round = 0; round < 400; ++round) {
    const bool aa = rng() % 2, ba = rng() % 2;
    NullableRowAddrMask a = random_mask(aa), b = random_mask(ba);
    NullableRowAddrMask o = NullableRowAddrMask::Or(a, b);
    NullableRowAddrMask n = NullableRowAddrMask::And(a, b);
    for (uint32_t r = 0; r < kRows; ++r) {
      const uint64_t row = RowAddress(0, r);
      EXPECT_EQ(ValueOf(o, row), Or(ValueOf(a, row), ValueOf(b, row))) << aa << ba << r;
      EXPECT_EQ(ValueOf(n, row), And(ValueOf(a, row), ValueOf(b, row))) << aa << ba << r;
    }
  }
}

TEST(NullableRowAddrTest, SetsFollowThreeValuedLogic) {
  // Sets: selected = true rows, nulls = null rows, disjoint.
  std::mt19937 rng(5);
  constexpr uint32_t kRows = 6;
  auto random_set = [&](std::vector<TV>* values) {
    RowAddrTreeMap sel, nulls;
    values->assign(kRows, TV::kF);
    for (uint32_t o = 0; o < kRows; ++o) {
      const int v = static_cast<int>(rng() % 3);
      if (v == 0) {
        sel.Insert(RowAddress(0, o));
        (*values)[o] = TV::kT;
      } else if (v == 1) {
        nulls.Insert(RowAddress(0, o));
        (*values)[o] = TV::kN;
      }
    }
    return NullableRowAddrSet(std::move(sel), std::move(nulls));
  };
  auto value = [](const NullableRowAddrSet& s, uint32_t o) {
    if (s.nulls().Contains(RowAddress(0, o))) return TV::kN;
    return s.selected().Contains(RowAddress(0, o)) ? TV::kT : TV::kF;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<TV> va, vb, vc;
    NullableRowAddrSet a = random_set(&va), b = random_set(&vb), c = random_set(&vc);
    NullableRowAddrSet o = a, n = a;
    o.OrWith(b);
    n.AndWith(b);
    NullableRowAddrSet all = NullableRowAddrSet::UnionAll({a, b, c});
    for (uint32_t r = 0; r < kRows; ++r) {
      EXPECT_EQ(value(o, r), Or(va[r], vb[r]));
      EXPECT_EQ(value(n, r), And(va[r], vb[r]));
      EXPECT_EQ(value(all, r), Or(Or(va[r], vb[r]), vc[r]));
    }
  }
  // Overlapping input: selected minus nulls are the true rows.
  RowAddrTreeMap both;
  both.Insert(RowAddress(0, 1));
  NullableRowAddrSet overlap(both, both);
  NullableRowAddrSet u = NullableRowAddrSet::UnionAll({overlap});
  EXPECT_TRUE(u.selected().IsEmpty());
  EXPECT_TRUE(u.nulls() == both);
  RowAddrTreeMap whole_nulls;
  whole_nulls.InsertFullFragment(0);
  EXPECT_TRUE(NullableRowAddrSet(both, whole_nulls).TrueRows().IsEmpty());
}

}  // namespace
}  // namespace vantri::quarn
