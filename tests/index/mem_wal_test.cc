#include "engine/index/scalar/mem_wal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/index/scalar/index_types.h"
#include "lib/protobuf/wire.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn {
namespace mem_wal_test {

using testing::ErrorText;
using testing::KindOf;

UuidBytes Region(uint8_t b) {
  UuidBytes r;
  r.fill(b);
  return r;
}

MergedGeneration Gen(uint8_t region, uint64_t generation) {
  return MergedGeneration{Region(region), generation};
}

IndexMetadata Plain(std::string name, uint8_t uuid) {
  IndexMetadata r;
  r.uuid.fill(uuid);
  r.name = std::move(name);
  r.fields = {0};
  return r;
}

MemWalIndexDetails FullDetails() {
  MemWalIndexDetails d;
  d.snapshot_ts_millis = 1234567;
  d.num_regions = 3;
  d.inline_snapshots = std::string("\0snap", 5);
  RegionField field{"f", {-1, 0, 7}, "bucket", std::nullopt, "int64", {{"n", "4"}, {"", "x"}}};
  d.region_specs = {RegionSpec{2, {field, RegionField{}}}, RegionSpec{}};
  d.maintained_indexes = {"a_idx", ""};
  d.merged_generations = {Gen(1, 5), Gen(2, 0)};
  d.index_catchup = {IndexCatchupProgress{"a_idx", {Gen(1, 4)}}, IndexCatchupProgress{}};
  return d;
}

TEST(MemWalDetailsTest, EncodingMatchesTheStoredFormAndRoundTrips) {
  EXPECT_EQ(EncodeMemWalIndexDetails(MemWalIndexDetails{}), "");
  MemWalIndexDetails one;
  one.merged_generations = {Gen(0xab, 5)};
  std::string expected = "\x4a\x16\x0a\x12\x0a\x10";
  expected += std::string(16, '\xab');
  expected += "\x10\x05";
  EXPECT_EQ(EncodeMemWalIndexDetails(one), expected);

  // A negative source id takes ten bytes inside the packed run.
  MemWalIndexDetails negative;
  negative.region_specs = {RegionSpec{0, {RegionField{"", {-1}, {}, {}, "", {}}}}};
  const std::string packed = EncodeMemWalIndexDetails(negative);
  EXPECT_NE(packed.find(std::string("\x12\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)),
            std::string::npos);

  for (const MemWalIndexDetails& d : {MemWalIndexDetails{}, one, negative, FullDetails()}) {
    const std::string bytes = EncodeMemWalIndexDetails(d);
    ASSERT_OK_AND_ASSIGN(MemWalIndexDetails back, DecodeMemWalIndexDetails(bytes));
    EXPECT_EQ(back, d);
  }
  ::vantri::testing::WriteFuzzSeed("mem_wal_details_fuzz", "full",
                                   EncodeMemWalIndexDetails(FullDetails()));
  ::vantri::testing::WriteFuzzSeed("mem_wal_details_fuzz", "one", expected);
}

TEST(MemWalDetailsTest, ReaderAcceptsUnpackedIdsUnknownFieldsAndLaterValues) {
  std::string bytes;
  protobuf::WireWriter w(&bytes);
  w.WriteUInt32(2, 1);
  w.WriteUInt64(99, 7);  // unknown
  w.WriteUInt32(2, 9);   // a later singular value wins
  w.WriteMessage(7, [](protobuf::WireWriter& spec) {
    spec.WriteMessage(2, [](protobuf::WireWriter& f) {
      f.WriteInt32(2, -3);
      f.WriteInt32(2, 4);
    });
  });
  ASSERT_OK_AND_ASSIGN(MemWalIndexDetails d, DecodeMemWalIndexDetails(bytes));
  EXPECT_EQ(d.num_regions, 9u);
  ASSERT_EQ(d.region_specs.size(), 1u);
  ASSERT_EQ(d.region_specs[0].fields.size(), 1u);
  EXPECT_EQ(d.region_specs[0].fields[0].source_ids, (std::vector<int32_t>{-3, 4}));
}

TEST(MemWalDetailsTest, BadBytesAndBadGenerationsAreErrors) {
  auto generation = [](protobuf::WireWriter& w, uint32_t number, std::string uuid, bool region) {
    w.WriteMessage(number, [&](protobuf::WireWriter& g) {
      if (region) g.WriteMessage(1, [&](protobuf::WireWriter& u) { u.SingularBytes(1, uuid); });
      g.WriteUInt64(2, 1);
    });
  };
  std::string missing;
  {
    protobuf::WireWriter w(&missing);
    generation(w, 9, std::string(16, 'a'), false);
  }
  std::string short_in_catchup;
  {
    protobuf::WireWriter w(&short_in_catchup);
    generation(w, 9, std::string(16, 'a'), true);
    w.WriteMessage(10, [&](protobuf::WireWriter& c) {
      c.WriteString(1, "idx");
      generation(c, 2, std::string(15, 'a'), true);
    });
  }
  // The first bad entry in reading order decides, merged generations first.
  std::string both;
  {
    protobuf::WireWriter w(&both);
    w.WriteMessage(10,
                   [&](protobuf::WireWriter& c) { generation(c, 2, std::string(17, 'a'), true); });
    generation(w, 9, "", false);
  }
  struct Case {
    std::string bytes;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {missing, ErrorKind::kInvalidInput, "Missing region_id in MergedGeneration"},
      {short_in_catchup, ErrorKind::kInvalidInput, "Protobuf UUID is malformed"},
      {both, ErrorKind::kInvalidInput, "Missing region_id in MergedGeneration"},
      {std::string("\x4a\x05\x0a", 3), ErrorKind::kIO, "buffer underflow"},
      {std::string("\x0a\x01\x00", 3), ErrorKind::kIO, "invalid wire type"},
      {std::string("\x42\x02\xc3\x28", 4), ErrorKind::kIO, "UTF-8"},
  };
  for (const Case& c : cases) {
    Result<MemWalIndexDetails> d = DecodeMemWalIndexDetails(c.bytes);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(KindOf(d.status()), c.kind) << d.status().ToString();
    EXPECT_NE(d.status().ToString().find(c.text), std::string::npos) << d.status().ToString();
  }
}

TEST(MemWalDetailsTest, MergedGenerationConversion) {
  pb::MergedGeneration max{pb::Uuid{std::string(16, 'r')}, UINT64_MAX};
  ASSERT_OK_AND_ASSIGN(MergedGeneration g, MergedGenerationFromProto(max));
  EXPECT_EQ(g.generation, UINT64_MAX);
  EXPECT_EQ(g.region_id[0], 'r');
  ASSERT_OK_AND_ASSIGN(MergedGeneration zero,
                       MergedGenerationFromProto({pb::Uuid{std::string(16, 'r')}, 0}));
  EXPECT_EQ(zero.generation, 0u);
  for (const auto& [message, text] : std::vector<std::pair<pb::MergedGeneration, std::string>>{
           {{std::nullopt, 3}, "Missing region_id in MergedGeneration"},
           {{pb::Uuid{std::string(15, 'r')}, 3}, "Protobuf UUID is malformed"},
           {{pb::Uuid{std::string(17, 'r')}, 3}, "Protobuf UUID is malformed"}}) {
    Result<MergedGeneration> bad = MergedGenerationFromProto(message);
    EXPECT_EQ(KindOf(bad.status()), ErrorKind::kInvalidInput);
    EXPECT_EQ(ErrorText(bad.status()), text);
  }
}

TEST(MemWalRecordTest, NewRecordAndLoadingItsDetails) {
  ASSERT_OK_AND_ASSIGN(IndexMetadata record, NewMemWalIndexMeta(7, FullDetails()));
  EXPECT_EQ(record.name, "__quarn_mem_wal");
  EXPECT_TRUE(record.fields.empty());
  EXPECT_FALSE(record.fragment_bitmap.has_value());
  EXPECT_EQ(record.dataset_version, 7u);
  EXPECT_EQ(record.index_version, 0);
  EXPECT_TRUE(record.created_at_ms.has_value());
  EXPECT_FALSE(record.base_id.has_value());
  EXPECT_EQ(record.uuid[6] >> 4, 4);
  EXPECT_EQ(record.uuid[8] & 0xc0, 0x80);
  ASSERT_NE(record.index_details, nullptr);
  EXPECT_EQ(record.index_details->type_url, "/quarn.table.MemWalIndexDetails");
  ASSERT_OK_AND_ASSIGN(MemWalIndexDetails back, LoadMemWalIndexDetails(record));
  EXPECT_EQ(back, FullDetails());
  ASSERT_OK_AND_ASSIGN(IndexMetadata other, NewMemWalIndexMeta(7, FullDetails()));
  EXPECT_NE(other.uuid, record.uuid);

  ASSERT_OK_AND_ASSIGN(IndexMetadata empty, NewMemWalIndexMeta(1, MemWalIndexDetails{}));
  EXPECT_EQ(empty.index_details->value, "");
  ASSERT_OK_AND_ASSIGN(MemWalIndexDetails empty_back, LoadMemWalIndexDetails(empty));
  EXPECT_EQ(empty_back, MemWalIndexDetails{});

  struct Case {
    std::optional<std::string> url;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, ErrorKind::kIndex, "Index details not found for the MemWAL index"},
      {"/quarn.table.BTreeIndexDetails", ErrorKind::kIndex,
       "Index details is not for the MemWAL index, but /quarn.table.BTreeIndexDetails"},
      {"emWalIndexDetails", ErrorKind::kIndex, "Index details is not for the MemWAL index"},
      {"MemWalIndexDetails", ErrorKind::kIO, ""},
      {"/other.MemWalIndexDetails", ErrorKind::kIO, ""},
      {"/.quarn.table.MemWalIndexDetails", ErrorKind::kIO, ""},
  };
  for (const Case& c : cases) {
    IndexMetadata r = Plain("__quarn_mem_wal", 1);
    if (c.url.has_value()) r.index_details = std::make_shared<const pb::Any>(pb::Any{*c.url, ""});
    Status s = LoadMemWalIndexDetails(r).status();
    EXPECT_EQ(KindOf(s), c.kind) << c.url.value_or("none");
    EXPECT_NE(ErrorText(s).find(c.text), std::string::npos) << ErrorText(s);
  }
  // Any prefix before the last "/" is accepted.
  IndexMetadata hosted = record;
  hosted.index_details = std::make_shared<const pb::Any>(
      pb::Any{"type.example.com/quarn.table.MemWalIndexDetails", record.index_details->value});
  EXPECT_OK(LoadMemWalIndexDetails(hosted).status());
}

std::vector<std::string> RecordNames(const std::vector<IndexMetadata>& list) {
  std::vector<std::string> names;
  for (const IndexMetadata& r : list) names.push_back(r.name);
  return names;
}

TEST(MemWalRecordTest, UpdatingMergedGenerations) {
  // Nothing to merge: the list stays identical, and no record is created.
  std::vector<IndexMetadata> plain = {Plain("a", 1)};
  ASSERT_OK(UpdateMemWalIndexMergedGenerations(plain, 3, {}));
  EXPECT_EQ(RecordNames(plain), (std::vector<std::string>{"a"}));

  // No record yet: one appears at the end with the given entries, duplicates
  // included.
  ASSERT_OK(UpdateMemWalIndexMergedGenerations(plain, 3, {Gen(1, 4), Gen(1, 2)}));
  ASSERT_EQ(RecordNames(plain), (std::vector<std::string>{"a", "__quarn_mem_wal"}));
  ASSERT_OK_AND_ASSIGN(MemWalIndexDetails created, LoadMemWalIndexDetails(plain[1]));
  EXPECT_EQ(created.merged_generations, (std::vector<MergedGeneration>{Gen(1, 4), Gen(1, 2)}));
  EXPECT_EQ(plain[1].dataset_version, 3u);

  // An existing record that is not last moves to the end with new identity,
  // merged entries and every other detail kept.
  MemWalIndexDetails held = FullDetails();
  held.merged_generations = {Gen(7, 7), Gen(8, 1)};
  ASSERT_OK_AND_ASSIGN(IndexMetadata old, NewMemWalIndexMeta(2, held));
  old.created_at_ms = 1;
  IndexMetadata second_wal = old;
  second_wal.uuid.fill(0x55);
  std::vector<IndexMetadata> list = {Plain("a", 1), old, Plain("b", 2), second_wal};
  ASSERT_OK(
      UpdateMemWalIndexMergedGenerations(list, 9, {Gen(7, 3), Gen(9, 1), Gen(8, 6), Gen(9, 4)}));
  ASSERT_EQ(RecordNames(list),
            (std::vector<std::string>{"a", "b", "__quarn_mem_wal", "__quarn_mem_wal"}));
  EXPECT_EQ(list[2].uuid, second_wal.uuid);  // only the first record is replaced
  const IndexMetadata& fresh = list[3];
  EXPECT_NE(fresh.uuid, old.uuid);
  EXPECT_NE(fresh.created_at_ms, old.created_at_ms);
  EXPECT_EQ(fresh.dataset_version, 9u);
  ASSERT_OK_AND_ASSIGN(MemWalIndexDetails merged, LoadMemWalIndexDetails(fresh));
  MemWalIndexDetails expected = held;
  expected.merged_generations = {Gen(7, 7), Gen(8, 6), Gen(9, 4)};
  EXPECT_EQ(merged, expected);

  // A record whose details cannot be read fails the update.
  std::vector<IndexMetadata> broken = {Plain("__quarn_mem_wal", 3)};
  Status s = UpdateMemWalIndexMergedGenerations(broken, 4, {Gen(1, 1)});
  EXPECT_EQ(KindOf(s), ErrorKind::kIndex);
}

TEST(MemWalRecordTest, Statistics) {
  EXPECT_EQ(MemWalIndexStatistics(FullDetails()),
            "{\"num_index_catchup_entries\":2,\"num_maintained_indexes\":2,"
            "\"num_merged_generations\":2,\"num_region_specs\":2,\"num_regions\":3}");
}

}  // namespace mem_wal_test
}  // namespace vantri::quarn
