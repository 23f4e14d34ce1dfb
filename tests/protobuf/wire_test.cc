#include "lib/protobuf/wire.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "lib/protobuf/decode_error.h"
#include "tests/protobuf/toy_message.h"
#include "tests/testing/testing.h"

namespace vantri::protobuf {
namespace {

using toy::DecodeOuter;
using toy::EncodeOuter;
using toy::Inner;
using toy::Outer;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

TEST(WireVarintTest, RoundTripsBoundaries) {
  struct Case {
    uint64_t value;
    std::string bytes;  // empty: only the size is checked
    size_t size;
  };
  const Case cases[] = {
      {0, Bytes({0x00}), 1},
      {1, Bytes({0x01}), 1},
      {127, Bytes({0x7F}), 1},
      {128, Bytes({0x80, 0x01}), 2},
      {300, Bytes({0xAC, 0x02}), 2},
      {16383, Bytes({0xFF, 0x7F}), 2},
      {16384, Bytes({0x80, 0x80, 0x01}), 3},
      {(uint64_t{1} << 32) - 1, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 5},
      {uint64_t{1} << 32, "", 5},
      {uint64_t{1} << 63, Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), 10},
      {kU64Max, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out;
    WireWriter(&out).WriteVarint(c.value);
    EXPECT_EQ(out.size(), c.size);
    EXPECT_EQ(VarintSize(c.value), c.size);
    if (!c.bytes.empty()) {
      EXPECT_EQ(out, c.bytes);
    }
    WireReader reader(out);
    ASSERT_OK_AND_ASSIGN(uint64_t back, reader.ReadVarint());
    EXPECT_EQ(back, c.value);
    EXPECT_TRUE(reader.at_end());
  }
}

TEST(WireVarintTest, SignedAndZigZag) {
  // Negative int32 and int64 both take ten bytes.
  const std::string minus_one = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  std::string out;
  WireWriter w(&out);
  w.WriteInt32(1, -1);
  w.WriteInt64(2, -1);
  w.WriteInt32(3, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(out.substr(0, 11), Bytes({0x08}) + minus_one);
  EXPECT_EQ(out.substr(11, 11), Bytes({0x10}) + minus_one);
  WireReader r(out);
  int32_t i32 = 0;
  int64_t i64 = 0;
  ASSERT_OK_AND_ASSIGN(FieldKey key, r.ReadKey());
  ASSERT_OK(r.ReadInt32(key.wire_type, &i32));
  EXPECT_EQ(i32, -1);
  ASSERT_OK_AND_ASSIGN(key, r.ReadKey());
  ASSERT_OK(r.ReadInt64(key.wire_type, &i64));
  EXPECT_EQ(i64, -1);
  ASSERT_OK_AND_ASSIGN(key, r.ReadKey());
  ASSERT_OK(r.ReadInt32(key.wire_type, &i32));
  EXPECT_EQ(i32, std::numeric_limits<int32_t>::min());

  struct Zig32 {
    int32_t value;
    uint32_t encoded;
  };
  for (const Zig32& c : {Zig32{0, 0}, Zig32{-1, 1}, Zig32{1, 2}, Zig32{-2, 3},
                         Zig32{std::numeric_limits<int32_t>::max(), 0xFFFFFFFEu},
                         Zig32{std::numeric_limits<int32_t>::min(), 0xFFFFFFFFu}}) {
    EXPECT_EQ(ZigZagEncode32(c.value), c.encoded);
    EXPECT_EQ(ZigZagDecode32(c.encoded), c.value);
  }
  struct Zig64 {
    int64_t value;
    uint64_t encoded;
  };
  for (const Zig64& c : {Zig64{0, 0}, Zig64{-1, 1}, Zig64{1, 2},
                         Zig64{std::numeric_limits<int64_t>::max(), kU64Max - 1},
                         Zig64{std::numeric_limits<int64_t>::min(), kU64Max}}) {
    EXPECT_EQ(ZigZagEncode64(c.value), c.encoded);
    EXPECT_EQ(ZigZagDecode64(c.encoded), c.value);
  }
}

// A table of messages that must come back equal from their encoding.
TEST(WireMessageTest, RoundTrips) {
  std::vector<Outer> cases(8);
  cases[1].id = 1;
  cases[1].small = 0;  // present at its default: still written
  cases[1].choice = uint64_t{0};
  cases[2].id = kU64Max;
  cases[2].small = -1;
  cases[2].delta = std::numeric_limits<int64_t>::min();
  cases[2].neg = std::numeric_limits<int32_t>::min();
  cases[2].sf = -7;
  cases[3].inner = Inner{};  // present and empty
  cases[3].items = {Inner{127, "x"}, Inner{}, Inner{uint64_t{1} << 63, "h\xC3\xA9llo"}};
  cases[3].choice = Inner{128, "o"};
  cases[4].values = {0, 1, 127, 128, 0xFFFFFFFFu};
  cases[4].zz = {0, -1, 1, std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max()};
  cases[4].ds = {0.0, -0.0, 1.5, -1e300};
  cases[5].config = {{"", "empty key"}, {"k", ""}, {"a", "b"}};
  cases[5].meta = {{"bin", Bytes({0x00, 0xFF, 0x80})}};
  cases[6].fx = kU64Max;
  cases[6].d = -0.0;
  cases[6].f = 3.25f;
  cases[6].flag = true;
  cases[6].blob = Bytes({0xFF, 0x00});
  cases[7].inner = Inner{5, std::string(300, 'z')};  // a two-byte length, back-patched
  cases[7].delta = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string bytes = EncodeOuter(cases[i]);
    ASSERT_OK_AND_ASSIGN(Outer back, DecodeOuter(bytes));
    EXPECT_EQ(back, cases[i]);
    testing::WriteFuzzSeed("wire_fuzz", StrCat("roundtrip_", i), bytes);
  }
  // Defaults are not written; an explicitly present zero is.
  EXPECT_EQ(EncodeOuter(cases[0]), "");
  EXPECT_EQ(EncodeOuter(cases[1]), Bytes({0x08, 0x01, 0x10, 0x00, 0x40, 0x00}));
}

TEST(WireMessageTest, PackedAndUnpackedRepeatedNumbersDecodeAlike) {
  const std::vector<uint32_t> values = {3, 270, 86942, 0};
  std::string packed, unpacked, mixed;
  WireWriter(&packed).WritePackedUInt32(5, values);
  for (uint32_t v : values) WireWriter(&unpacked).WriteUInt32(5, v);
  WireWriter(&mixed).WriteUInt32(5, values[0]);
  WireWriter(&mixed).WritePackedUInt32(5, std::span(values).subspan(1));
  EXPECT_EQ(packed, Bytes({0x2A, 0x07, 0x03, 0x8E, 0x02, 0x9E, 0xA7, 0x05, 0x00}));
  for (const std::string& bytes : {packed, unpacked, mixed}) {
    ASSERT_OK_AND_ASSIGN(Outer m, DecodeOuter(bytes));
    EXPECT_EQ(m.values, values);
  }
}

TEST(WireMessageTest, LaterOccurrencesReplaceOrMerge) {
  std::string bytes;
  WireWriter w(&bytes);
  w.WriteUInt64(1, 5);
  w.WriteUInt64(1, 6);
  w.WriteMessage(3, [](WireWriter& n) {
    n.WriteUInt64(1, 1);
    n.WriteString(2, "x");
  });
  w.WriteMessage(3, [](WireWriter& n) { n.WriteString(2, "y"); });
  // A map entry whose key says Varint is still read as an entry; the later value wins;
  // an entry without a value maps to empty, one without a key has the empty key.
  w.WriteKey(6, WireType::kVarint);
  w.WriteVarint(6);
  w.WriteString(1, "k");
  w.WriteString(2, "1");
  w.WriteStringMapEntry(6, "k", "2");
  w.WriteMessage(6, [](WireWriter& n) { n.WriteString(1, "novalue"); });
  w.WriteMessage(6, [](WireWriter& n) { n.WriteString(2, "nokey"); });
  // Oneof: a different member replaces; the same message member merges.
  w.WriteUInt64(8, 9);
  w.WriteMessage(9, [](WireWriter& n) { n.WriteUInt64(1, 4); });
  w.WriteMessage(9, [](WireWriter& n) { n.WriteString(2, "m"); });
  ASSERT_OK_AND_ASSIGN(Outer m, DecodeOuter(bytes));
  EXPECT_EQ(m.id, 6u);
  EXPECT_EQ(m.inner, (Inner{1, "y"}));
  EXPECT_EQ(m.config,
            (std::map<std::string, std::string>{{"k", "2"}, {"novalue", ""}, {"", "nokey"}}));
  EXPECT_EQ(m.choice, (decltype(m.choice){Inner{4, "m"}}));
}

TEST(WireMessageTest, UnknownFieldsOfEveryWireTypeAreSkipped) {
  Outer expected;
  expected.id = 42;
  expected.inner = Inner{7, "in"};
  expected.values = {1, 2};
  std::string bytes;
  WireWriter w(&bytes);
  auto unknowns = [](WireWriter& u) {
    u.WriteUInt64(100, kU64Max);
    u.WriteFixed64(101, 1);
    u.WriteBytes(102, "skipped");
    u.WriteFixed32(103, 2);
    u.WriteKey(104, WireType::kStartGroup);  // a group holding a group and more
    u.WriteUInt64(1, 3);
    u.WriteKey(2, WireType::kStartGroup);
    u.WriteFixed32(3, 4);
    u.WriteKey(2, WireType::kEndGroup);
    u.WriteBytes(5, "g");
    u.WriteKey(104, WireType::kEndGroup);
  };
  unknowns(w);
  w.WriteUInt64(1, 42);
  unknowns(w);
  w.WriteMessage(3, [&](WireWriter& n) {
    unknowns(n);
    n.WriteUInt64(1, 7);
    unknowns(n);
    n.WriteString(2, "in");
  });
  w.WritePackedUInt32(5, std::vector<uint32_t>{1, 2});
  unknowns(w);
  ASSERT_OK_AND_ASSIGN(Outer m, DecodeOuter(bytes));
  EXPECT_EQ(m, expected);
  testing::WriteFuzzSeed("wire_fuzz", "unknown_fields", bytes);
}

struct ErrorCase {
  const char* name;
  std::string bytes;
  DecodeErrorKind kind;
  std::string text;  // after "failed to decode Protobuf message: "
};

TEST(WireDecodeErrorTest, KindsTextsAndTrails) {
  const std::string ten_ff = Repeat("\xFF", 9);
  const ErrorCase cases[] = {
      {"field number 0", Bytes({0x00}), DecodeErrorKind::kInvalidTag, "invalid tag value: 0"},
      {"field number 0, wire type 2", Bytes({0x02, 0x00}), DecodeErrorKind::kInvalidTag,
       "invalid tag value: 0"},
      {"tenth varint byte 2", ten_ff + Bytes({0x02}), DecodeErrorKind::kInvalidVarint,
       "invalid varint"},
      {"varint cut off", Bytes({0x08, 0x80}), DecodeErrorKind::kInvalidVarint,
       "Outer.id: invalid varint"},
      {"key cut off", Bytes({0x80}), DecodeErrorKind::kInvalidVarint, "invalid varint"},
      {"key above 32 bits", Bytes({0x80, 0x80, 0x80, 0x80, 0x10}), DecodeErrorKind::kInvalidKey,
       "invalid key value: 4294967296"},
      {"key above 32 bits with wire type 7", Bytes({0x8F, 0x80, 0x80, 0x80, 0x10}),
       DecodeErrorKind::kInvalidKey, "invalid key value: 4294967311"},
      {"wire type 7", Bytes({0x0F}), DecodeErrorKind::kInvalidWireTypeValue,
       "invalid wire type value: 7"},
      {"wire type 6 of field 0", Bytes({0x06}), DecodeErrorKind::kInvalidWireTypeValue,
       "invalid wire type value: 6"},
      {"known varint as length-delimited", Bytes({0x0A, 0x00}),
       DecodeErrorKind::kUnexpectedWireType,
       "Outer.id: invalid wire type: LengthDelimited (expected Varint)"},
      {"known message as group", Bytes({0x1B, 0x1C}), DecodeErrorKind::kUnexpectedWireType,
       "Outer.inner: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"known fixed64 as varint", Bytes({0x58, 0x01}), DecodeErrorKind::kUnexpectedWireType,
       "Outer.fx: invalid wire type: Varint (expected SixtyFourBit)"},
      {"repeated number as fixed32", Bytes({0x2D, 1, 2, 3, 4}),
       DecodeErrorKind::kUnexpectedWireType,
       "Outer.values: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"unknown end group", Bytes({0xA4, 0x01}), DecodeErrorKind::kUnexpectedEndGroup,
       "unexpected end group tag"},
      {"group closed by another number", Bytes({0xA3, 0x01, 0xAC, 0x01}),
       DecodeErrorKind::kUnexpectedEndGroup, "unexpected end group tag"},
      {"group never closed", Bytes({0xA3, 0x01, 0x08, 0x01}), DecodeErrorKind::kInvalidVarint,
       "invalid varint"},
      {"unknown fixed64 cut off", Bytes({0xA1, 0x01, 1, 2, 3}), DecodeErrorKind::kBufferUnderflow,
       "buffer underflow"},
      {"unknown fixed32 cut off", Bytes({0xA5, 0x01, 1, 2, 3}), DecodeErrorKind::kBufferUnderflow,
       "buffer underflow"},
      {"unknown bytes too long", Bytes({0xA2, 0x01, 0x05, 1}), DecodeErrorKind::kBufferUnderflow,
       "buffer underflow"},
      {"known fixed64 cut off", Bytes({0x59, 1, 2}), DecodeErrorKind::kBufferUnderflow,
       "Outer.fx: buffer underflow"},
      {"message length past the input", Bytes({0x1A, 0x05, 0x08, 0x01}),
       DecodeErrorKind::kBufferUnderflow, "Outer.inner: buffer underflow"},
      {"string in a message past the input", Bytes({0x1A, 0x03, 0x12, 0x10, 0x61}),
       DecodeErrorKind::kBufferUnderflow, "Inner.s: Outer.inner: buffer underflow"},
      {"field ends past its message", Bytes({0x1A, 0x02, 0x08, 0x96, 0x01}),
       DecodeErrorKind::kDelimitedLengthExceeded, "Outer.inner: delimited length exceeded"},
      {"string ends past its message", Bytes({0x1A, 0x02, 0x12, 0x02, 0x61, 0x62}),
       DecodeErrorKind::kDelimitedLengthExceeded, "Outer.inner: delimited length exceeded"},
      {"packed run ends past its length", Bytes({0x2A, 0x01, 0x80, 0x01}),
       DecodeErrorKind::kDelimitedLengthExceeded, "Outer.values: delimited length exceeded"},
      {"packed run past the input", Bytes({0x2A, 0x03, 0x01}), DecodeErrorKind::kBufferUnderflow,
       "Outer.values: buffer underflow"},
      {"string not UTF-8", Bytes({0x22, 0x03, 0x12, 0x01, 0xFF}), DecodeErrorKind::kInvalidString,
       "Inner.s: Outer.items: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in a string", Bytes({0x22, 0x05, 0x12, 0x03, 0xED, 0xA0, 0x80}),
       DecodeErrorKind::kInvalidString,
       "Inner.s: Outer.items: invalid string value: data is not UTF-8 encoded"},
      {"map key not UTF-8", Bytes({0x32, 0x03, 0x0A, 0x01, 0xC0}), DecodeErrorKind::kInvalidString,
       "Outer.config: invalid string value: data is not UTF-8 encoded"},
      {"map entry field ends past the entry", Bytes({0x32, 0x02, 0x0A, 0x01, 0x61}),
       DecodeErrorKind::kDelimitedLengthExceeded, "Outer.config: delimited length exceeded"},
      {"oneof message member", Bytes({0x4A, 0x02, 0x08, 0x80}), DecodeErrorKind::kInvalidVarint,
       "Inner.a: Outer.choice: invalid varint"},
      {"oneof number member", Bytes({0x42, 0x00}), DecodeErrorKind::kUnexpectedWireType,
       "Outer.choice: invalid wire type: LengthDelimited (expected Varint)"},
      {"bad key inside a message", Bytes({0x1A, 0x01, 0x00}), DecodeErrorKind::kInvalidTag,
       "Outer.inner: invalid tag value: 0"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Outer> result = DecodeOuter(c.bytes);
    ASSERT_FALSE(result.ok());
    const Status& st = result.status();
    EXPECT_TRUE(st.Is(c.kind)) << st.ToString();
    EXPECT_EQ(st.ToString(), "failed to decode Protobuf message: " + c.text);
    ASSERT_NE(st.As<DecodeError>(), nullptr);
    EXPECT_EQ(st.As<DecodeError>()->kind(), c.kind);
    testing::WriteFuzzSeed("wire_fuzz", c.name, c.bytes);
  }
}

TEST(WireDecodeErrorTest, TrailIsInnermostFirstAndKeepsKindData) {
  Result<Outer> result = DecodeOuter(Bytes({0x22, 0x02, 0x12, 0x00, 0x1A, 0x02, 0x0A, 0x00}));
  ASSERT_FALSE(result.ok());
  const DecodeError* error = result.status().As<DecodeError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->trail(), (std::vector<TrailEntry>{{"Inner", "a"}, {"Outer", "inner"}}));
  EXPECT_EQ(error->actual_wire_type(), WireType::kLengthDelimited);
  EXPECT_EQ(error->expected_wire_type(), WireType::kVarint);
  EXPECT_EQ(error->KindText(), "invalid wire type: LengthDelimited (expected Varint)");
  EXPECT_STREQ(error->domain().name, "protobuf");
  // Other errors pass through AppendTrail unchanged.
  Status other = AppendTrail(Corruption("x"), "M", "f");
  EXPECT_EQ(other.message(), "x");
}

TEST(WireDecodeErrorTest, TenByteVarintWithTopBitReadsAsLargeValue) {
  ASSERT_OK_AND_ASSIGN(Outer m, DecodeOuter(Bytes({0x08}) + Repeat("\x80", 9) + Bytes({0x01})));
  EXPECT_EQ(m.id, uint64_t{1} << 63);
}

// `depth` nested unknown groups of field 20 around one varint field.
std::string NestedGroups(int depth) {
  std::string out;
  WireWriter w(&out);
  for (int i = 0; i < depth; ++i) w.WriteKey(20, WireType::kStartGroup);
  w.WriteUInt64(1, 1);
  for (int i = 0; i < depth; ++i) w.WriteKey(20, WireType::kEndGroup);
  return out;
}

TEST(WireDecodeErrorTest, NestingBudget) {
  EXPECT_OK(DecodeOuter(NestedGroups(99)));
  Result<Outer> deep = DecodeOuter(NestedGroups(100));
  EXPECT_EQ(deep.status().ToString(), "failed to decode Protobuf message: recursion limit reached");
  EXPECT_TRUE(deep.status().Is(DecodeErrorKind::kRecursionLimit));

  // Inside a nested message one group less is allowed.
  auto in_inner = [](int depth) {
    std::string out;
    WireWriter(&out).WriteBytes(3, NestedGroups(depth));
    return out;
  };
  EXPECT_OK(DecodeOuter(in_inner(98)));
  EXPECT_EQ(DecodeOuter(in_inner(99)).status().ToString(),
            "failed to decode Protobuf message: Outer.inner: recursion limit reached");
  testing::WriteFuzzSeed("wire_fuzz", "groups_99", NestedGroups(99));

  // Skipping with no budget left fails whatever the wire type.
  const std::string one = Bytes({0x01});
  WireReader r(one);
  EXPECT_TRUE(r.SkipField(FieldKey{5, WireType::kVarint}, 0).Is(DecodeErrorKind::kRecursionLimit));
  EXPECT_TRUE(r.ReadMessage(WireType::kLengthDelimited, 0, [](FieldKey, int) {
                 return Status::OK();
               }).Is(DecodeErrorKind::kRecursionLimit));
}

TEST(WireDecodeErrorTest, EveryTruncationFailsCleanly) {
  Outer m;
  m.id = 300;
  m.small = -5;
  m.inner = Inner{1, "abc"};
  m.items = {Inner{2, "d"}};
  m.values = {1, 200};
  m.config = {{"k", "v"}};
  m.choice = Inner{3, "e"};
  m.fx = 7;
  m.d = 2.5;
  m.zz = {-3};
  const std::string full = EncodeOuter(m);
  // Field boundaries: the prefixes that are whole messages.
  std::vector<size_t> boundaries;
  {
    WireReader r(full);
    while (!r.at_end()) {
      ASSERT_OK_AND_ASSIGN(FieldKey key, r.ReadKey());
      ASSERT_OK(r.SkipField(key, kNestingBudget));
      boundaries.push_back(full.size() - r.remaining());
    }
  }
  for (size_t n = 1; n < full.size(); ++n) {
    Result<Outer> result = DecodeOuter(std::string_view(full).substr(0, n));
    const bool whole = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    EXPECT_EQ(result.ok(), whole) << "prefix " << n << ": " << result.status().ToString();
    if (!result.ok()) {
      EXPECT_TRUE(result.status().InDomain<DecodeErrorKind>()) << result.status().ToString();
      EXPECT_TRUE(result.status().Is(DecodeErrorKind::kInvalidVarint) ||
                  result.status().Is(DecodeErrorKind::kBufferUnderflow))
          << "prefix " << n << ": " << result.status().ToString();
    }
  }
  ASSERT_OK_AND_ASSIGN(Outer back, DecodeOuter(full));
  EXPECT_EQ(back, m);
}

TEST(WireWriterTest, ProtoPresenceHelpers) {
  std::string out;
  WireWriter w(&out);
  w.SingularUInt64(1, 0);
  w.SingularString(2, "");
  w.SingularBool(3, false);
  w.SingularDouble(4, 0.0);
  w.SingularEnum(5, WireType::kVarint);
  w.OptionalUInt64(6, std::nullopt);
  w.WritePackedUInt64(7, std::vector<uint64_t>{});
  EXPECT_EQ(out, "");
  w.SingularDouble(4, -0.0);  // not the default bit pattern
  w.OptionalUInt64(6, 0);
  w.SingularEnum(5, WireType::kEndGroup);
  w.WriteMessage(8, [](WireWriter&) {});
  EXPECT_EQ(out, Bytes({0x21, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x30, 0x00, 0x28, 0x04, 0x42, 0x00}));
  const std::string tail = out.substr(9);
  WireReader r(tail);
  ASSERT_OK_AND_ASSIGN(FieldKey key, r.ReadKey());
  std::optional<uint64_t> maybe;
  ASSERT_OK(r.ReadUInt64(key.wire_type, &maybe.emplace()));
  EXPECT_EQ(maybe, 0u);
  ASSERT_OK_AND_ASSIGN(key, r.ReadKey());
  WireType enum_value = WireType::kVarint;
  ASSERT_OK(r.ReadEnum(key.wire_type, &enum_value));
  EXPECT_EQ(enum_value, WireType::kEndGroup);
  EXPECT_EQ(WireTypeName(enum_value), "EndGroup");
}

}  // namespace
}  // namespace vantri::protobuf
