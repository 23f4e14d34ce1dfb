// A small message schema with every kind of field, decoded and encoded the way
// the engine's message codecs are, for the wire tests and the fuzz target.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/protobuf/wire.h"

namespace vantri::protobuf::toy {

// message Inner { uint64 a = 1; string s = 2; }
struct Inner {
  uint64_t a = 0;
  std::string s;
  bool operator==(const Inner&) const = default;
};

// message Outer {
//   uint64 id = 1; optional int32 small = 2; Inner inner = 3; repeated Inner items = 4;
//   repeated uint32 values = 5; map<string, string> config = 6; map<string, bytes> meta = 7;
//   oneof choice { uint64 number = 8; Inner message = 9; }
//   sint64 delta = 10; fixed64 fx = 11; double d = 12; bool flag = 13; bytes blob = 14;
//   repeated sint32 zz = 15; repeated double ds = 16; int32 neg = 17; sfixed32 sf = 18;
//   float f = 19;
// }
struct Outer {
  uint64_t id = 0;
  std::optional<int32_t> small;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  std::vector<uint32_t> values;
  std::map<std::string, std::string> config;
  std::map<std::string, std::string> meta;
  std::variant<std::monostate, uint64_t, Inner> choice;
  int64_t delta = 0;
  uint64_t fx = 0;
  double d = 0;
  bool flag = false;
  std::string blob;
  std::vector<int32_t> zz;
  std::vector<double> ds;
  int32_t neg = 0;
  int32_t sf = 0;
  float f = 0;
  bool operator==(const Outer&) const = default;
};

inline Status MergeInner(WireReader& r, WireType wire_type, int budget, Inner* m) {
  return r.ReadMessage(wire_type, budget, [&](FieldKey key, int inner) -> Status {
    switch (key.number) {
      case 1:
        return AppendTrail(r.ReadUInt64(key.wire_type, &m->a), "Inner", "a");
      case 2:
        return AppendTrail(r.ReadString(key.wire_type, &m->s), "Inner", "s");
      default:
        return r.SkipField(key, inner);
    }
  });
}

inline Status ReadOuterField(WireReader& r, FieldKey key, int budget, Outer* m) {
  const WireType wt = key.wire_type;
  switch (key.number) {
    case 1:
      return AppendTrail(r.ReadUInt64(wt, &m->id), "Outer", "id");
    case 2:
      return AppendTrail(r.ReadInt32(wt, &m->small.emplace()), "Outer", "small");
    case 3:
      if (!m->inner) m->inner.emplace();
      return AppendTrail(MergeInner(r, wt, budget, &*m->inner), "Outer", "inner");
    case 4: {
      Inner item;
      TRY_WITH(MergeInner(r, wt, budget, &item), Trail("Outer", "items"));
      m->items.push_back(std::move(item));
      return Status::OK();
    }
    case 5:
      return AppendTrail(r.ReadRepeatedUInt32(wt, &m->values), "Outer", "values");
    case 6:
      return AppendTrail(r.ReadStringMapEntry(budget, &m->config), "Outer", "config");
    case 7:
      return AppendTrail(r.ReadStringMapEntry(budget, &m->meta, /*bytes_value=*/true), "Outer",
                         "meta");
    case 8:
      return AppendTrail(
          ReadOneofMember<1>(&m->choice, [&](uint64_t* v) { return r.ReadUInt64(wt, v); }), "Outer",
          "choice");
    case 9:
      return AppendTrail(
          ReadOneofMember<2>(&m->choice, [&](Inner* v) { return MergeInner(r, wt, budget, v); }),
          "Outer", "choice");
    case 10:
      return AppendTrail(r.ReadSInt64(wt, &m->delta), "Outer", "delta");
    case 11:
      return AppendTrail(r.ReadFixed64(wt, &m->fx), "Outer", "fx");
    case 12:
      return AppendTrail(r.ReadDouble(wt, &m->d), "Outer", "d");
    case 13:
      return AppendTrail(r.ReadBool(wt, &m->flag), "Outer", "flag");
    case 14:
      return AppendTrail(r.ReadBytes(wt, &m->blob), "Outer", "blob");
    case 15:
      return AppendTrail(r.ReadRepeatedSInt32(wt, &m->zz), "Outer", "zz");
    case 16:
      return AppendTrail(r.ReadRepeatedDouble(wt, &m->ds), "Outer", "ds");
    case 17:
      return AppendTrail(r.ReadInt32(wt, &m->neg), "Outer", "neg");
    case 18:
      return AppendTrail(r.ReadSFixed32(wt, &m->sf), "Outer", "sf");
    case 19:
      return AppendTrail(r.ReadFloat(wt, &m->f), "Outer", "f");
    default:
      return r.SkipField(key, budget);
  }
}

inline Result<Outer> DecodeOuter(std::string_view bytes) {
  Outer m;
  WireReader r(bytes);
  TRY(r.ReadTopLevel([&](FieldKey key, int budget) { return ReadOuterField(r, key, budget, &m); }));
  return m;
}

inline void WriteInner(WireWriter& w, const Inner& m) {
  w.SingularUInt64(1, m.a);
  w.SingularString(2, m.s);
}

inline std::string EncodeOuter(const Outer& m) {
  std::string out;
  WireWriter w(&out);
  w.SingularUInt64(1, m.id);
  w.OptionalInt32(2, m.small);
  if (m.inner) w.WriteMessage(3, [&](WireWriter& n) { WriteInner(n, *m.inner); });
  for (const Inner& item : m.items) w.WriteMessage(4, [&](WireWriter& n) { WriteInner(n, item); });
  w.WritePackedUInt32(5, m.values);
  for (const auto& [k, v] : m.config) w.WriteStringMapEntry(6, k, v);
  for (const auto& [k, v] : m.meta) w.WriteStringMapEntry(7, k, v);
  if (const auto* number = std::get_if<1>(&m.choice)) w.WriteUInt64(8, *number);
  if (const auto* message = std::get_if<2>(&m.choice)) {
    w.WriteMessage(9, [&](WireWriter& n) { WriteInner(n, *message); });
  }
  w.SingularSInt64(10, m.delta);
  w.SingularFixed64(11, m.fx);
  w.SingularDouble(12, m.d);
  w.SingularBool(13, m.flag);
  w.SingularBytes(14, m.blob);
  w.WritePackedSInt32(15, m.zz);
  w.WritePackedDouble(16, m.ds);
  w.SingularInt32(17, m.neg);
  if (m.sf != 0) w.WriteSFixed32(18, m.sf);
  w.SingularFloat(19, m.f);
  return out;
}

}  // namespace vantri::protobuf::toy
