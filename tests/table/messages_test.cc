#include "engine/table/messages.h"

#include <cmath>
#include <limits>

#include "lib/base/strings.h"
#include "lib/protobuf/decode_error.h"
#include "tests/table/table_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::pb {
namespace {

using table_testing::Bytes;
using table_testing::SampleFragment;
using table_testing::SampleManifestMessage;

std::string EncodeOp(const Operation& op) {
  std::string out;
  EncodeTransactionOperation(op, &out);
  return out;
}

// Byte vectors of the stored operation encoding.
TEST(TransactionOperationEncodingTest, ByteVectors) {
  UpdateConfig legacy_field;
  legacy_field.field_metadata[0] = FieldMetadataUpdate{};
  UpdateConfig signed_key;
  signed_key.field_metadata_updates[-1] = UpdateMap{};
  Update exact;
  exact.inserted_rows = KeyExistenceFilter{{}, ExactKeySetFilter{}};
  Update bloom_zero;
  bloom_zero.inserted_rows = KeyExistenceFilter{{}, BloomFilter{}};
  UpdateConfig empty_key;
  empty_key.delete_keys = {""};
  struct Case {
    const char* name;
    Operation op;
    std::string bytes;
  } cases[] = {
      {"append without fragments", Append{}, Bytes({0xA2, 0x06, 0x00})},
      {"restore 5", Restore{5}, Bytes({0xD2, 0x06, 0x02, 0x08, 0x05})},
      {"restore 0", Restore{0}, Bytes({0xD2, 0x06, 0x00})},
      {"shallow clone, empty branch", Clone{true, std::nullopt, 0, "", std::string()},
       Bytes({0x8A, 0x07, 0x04, 0x08, 0x01, 0x2A, 0x00})},
      {"clone with empty ref name", Clone{false, std::string(), 0, "", std::nullopt},
       Bytes({0x8A, 0x07, 0x02, 0x12, 0x00})},
      {"replacement without file", DataReplacement{{DataReplacementGroup{}}},
       Bytes({0xFA, 0x06, 0x02, 0x0A, 0x00})},
      {"legacy field metadata key 0", legacy_field, Bytes({0xF2, 0x06, 0x02, 0x22, 0x00})},
      {"field metadata update key -1", signed_key,
       Bytes({0xF2, 0x06, 0x0D, 0x4A, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0xFF, 0x01})},
      {"delete key empty text", empty_key, Bytes({0xF2, 0x06, 0x02, 0x12, 0x00})},
      {"empty exact key set", exact, Bytes({0xE2, 0x06, 0x04, 0x42, 0x02, 0x12, 0x00})},
      {"bloom filter with zero probability", bloom_zero,
       Bytes({0xE2, 0x06, 0x04, 0x42, 0x02, 0x1A, 0x00})},
      {"empty mem wal state", UpdateMemWalState{}, Bytes({0x82, 0x07, 0x00})},
      {"update bases", UpdateBases{{BasePath{0, std::string(), false, "p"}}},
       Bytes({0x92, 0x07, 0x07, 0x0A, 0x05, 0x12, 0x00, 0x22, 0x01, 'p'})},
      {"reserve fragments", ReserveFragments{300}, Bytes({0xDA, 0x06, 0x03, 0x08, 0xAC, 0x02})},
      {"no operation", std::monostate{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeOp(c.op), c.bytes) << c.name;
    Transaction t;
    t.operation = c.op;
    ASSERT_OK_AND_ASSIGN(Transaction back, DecodeTransaction(EncodeTransaction(t)));
    EXPECT_EQ(back, t) << c.name;
  }
}

TEST(TransactionOperationEncodingTest, NanProbabilityIsWrittenMinusZeroIsNot) {
  Update nan;
  nan.inserted_rows =
      KeyExistenceFilter{{}, BloomFilter{"", 0, 0, std::numeric_limits<double>::quiet_NaN()}};
  const std::string bytes = EncodeOp(nan);
  ASSERT_EQ(bytes.size(), 3u + 2 + 2 + 9);
  EXPECT_EQ(static_cast<uint8_t>(bytes[7]), 0x21);
  Update minus_zero;
  minus_zero.inserted_rows = KeyExistenceFilter{{}, BloomFilter{"", 0, 0, -0.0}};
  EXPECT_EQ(EncodeOp(minus_zero), Bytes({0xE2, 0x06, 0x04, 0x42, 0x02, 0x1A, 0x00}));
}

// decode(encode(x)) == x for every operation kind with every field set.
TEST(TransactionRoundTripTest, EveryOperation) {
  const DataFragment frag = SampleFragment(3);
  const Field field{0, "a", 1, -1, "int32", true, 0, std::nullopt, "", {{"k", "v"}}, false, 0};
  IndexMetadata index;
  index.uuid = Uuid{std::string(16, 'u')};
  index.fields = {1, -2};
  index.name = "idx";
  index.index_version = 0;
  const Uuid id{std::string(16, 'x')};
  const std::vector<Operation> ops = {
      Append{{frag, frag}},
      Delete{{frag}, {1, 2, 300}, "a = 'x\"y'"},
      Overwrite{{frag}, {field}, {{"s", "\xff"}}, {{"c", "d"}}, {BasePath{3, "n", true, "/p"}}},
      CreateIndex{{index}, {index, index}},
      Rewrite{{frag},
              {frag},
              {RewriteGroup{{frag}, {}}},
              {RewrittenIndex{id, id, Any{"/quarn.X", "v"}, 7}}},
      Merge{{frag}, {field, field}, {{"m", ""}}},
      Restore{9},
      ReserveFragments{4},
      Update{{1, 5},
             {frag},
             {frag},
             {2, 4294967295u},
             {MergedGeneration{id, 3}},
             {6},
             1,
             KeyExistenceFilter{{-1, 2}, BloomFilter{"bits", 64, 100, 0.01}}},
      Project{{field}},
      UpdateConfig{{{"u", "v"}},
                   {"gone", ""},
                   {{"sm", "x"}},
                   {{7, FieldMetadataUpdate{{{"a", "b"}}}}},
                   UpdateMap{{UpdateMapEntry{"k", std::nullopt}, UpdateMapEntry{"e", ""}}, false},
                   UpdateMap{{}, true},
                   UpdateMap{},
                   {{-1, UpdateMap{{UpdateMapEntry{"f", "g"}}, true}}}},
      DataReplacement{{DataReplacementGroup{5, frag.files[0]}}},
      UpdateMemWalState{{MergedGeneration{id, 0}, MergedGeneration{std::nullopt, 8}}},
      Clone{true, "ref", 12, "/src", "main"},
      UpdateBases{{BasePath{0, std::nullopt, false, ""}}},
  };
  ASSERT_EQ(ops.size(), 15u);
  for (const Operation& op : ops) {
    Transaction t{41, "0b0e2f7c-3d6a-4c59-9d1e-6f3b2a1c0d9e", "tag", {{"p", "q"}}, op};
    const std::string bytes = EncodeTransaction(t);
    ASSERT_OK_AND_ASSIGN(Transaction back, DecodeTransaction(bytes));
    EXPECT_EQ(back, t) << OperationName(op);
    table_testing::WriteSeed("manifest_fuzz", StrCat("txn_", OperationName(op)), bytes);
  }
}

TEST(TransactionDecodingTest, OneofMergeAndReplace) {
  Transaction a;
  a.operation = Append{{SampleFragment(1)}};
  Transaction b;
  b.operation = Append{{SampleFragment(2)}};
  Transaction d;
  d.operation = Delete{{}, {4}, ""};
  ASSERT_OK_AND_ASSIGN(Transaction merged,
                       DecodeTransaction(EncodeTransaction(a) + EncodeTransaction(b)));
  EXPECT_EQ(merged.operation, Operation(Append{{SampleFragment(1), SampleFragment(2)}}));
  ASSERT_OK_AND_ASSIGN(Transaction replaced,
                       DecodeTransaction(EncodeTransaction(a) + EncodeTransaction(d)));
  EXPECT_EQ(replaced.operation, d.operation);
  // Unknown numbers 5..99 and above 114 are skipped, any wire type.
  ASSERT_OK_AND_ASSIGN(Transaction skipped,
                       DecodeTransaction(Bytes({0x28, 0x01, 0x9A, 0x07, 0x00, 0x08, 0x07})));
  EXPECT_EQ(skipped, (Transaction{7, "", "", {}, std::monostate{}}));
  // Deleted ids packed and unpacked in one message.
  ASSERT_OK_AND_ASSIGN(
      Transaction ids,
      DecodeTransaction(Bytes({0xAA, 0x06, 0x06, 0x12, 0x02, 0x01, 0x02, 0x10, 0x03})));
  EXPECT_EQ(std::get<Delete>(ids.operation).deleted_fragment_ids, (std::vector<uint64_t>{1, 2, 3}));
}

// A manifest with fragments, fields, config and every optional survives.
TEST(ManifestMessageTest, RoundTrip) {
  const Manifest m = SampleManifestMessage();
  const std::string bytes = EncodeManifest(m);
  ASSERT_OK_AND_ASSIGN(Manifest back, DecodeManifest(bytes));
  EXPECT_EQ(back, m);
  table_testing::WriteSeed("manifest_fuzz", "rich_message", bytes);
}

TEST(ManifestMessageTest, PresenceRules) {
  Manifest m;
  m.index_section = 0;
  m.max_fragment_id = 0;
  m.branch = "";
  m.timestamp = Timestamp{};
  // Field 6 = 0, field 7 empty, field 11 = 0, field 20 empty.
  EXPECT_EQ(EncodeManifest(m), Bytes({0x30, 0x00, 0x3A, 0x00, 0x58, 0x00, 0xA2, 0x01, 0x00}));
  ASSERT_OK_AND_ASSIGN(Manifest back, DecodeManifest(EncodeManifest(m)));
  EXPECT_EQ(back, m);
  EXPECT_EQ(EncodeManifest(Manifest{}), "");

  // The field example: name "a", parent -1, nullable.
  Manifest with_field;
  with_field.fields.push_back(Field{});
  with_field.fields[0].name = "a";
  with_field.fields[0].parent_id = -1;
  with_field.fields[0].nullable = true;
  EXPECT_EQ(EncodeManifest(with_field),
            Bytes({0x0A, 0x10, 0x12, 0x01, 0x61, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 0x01, 0x30, 0x01}));

  // Index entry: index_version 0 written, a negative field id takes ten bytes.
  IndexMetadata entry;
  entry.fields = {-1};
  entry.index_version = 0;
  std::string section;
  EncodeIndexSection({entry}, &section);
  EXPECT_EQ(section, Bytes({0x0A, 0x0E, 0x12, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0x01, 0x38, 0x00}));
}

TEST(ManifestMessageTest, MergeAndSkipRules) {
  // Two writer_version occurrences merge; config repeats keep the later value;
  // field 17 and 99 are skipped; max_fragment_id keeps the low 32 bits.
  const std::string bytes =
      Bytes({0x6A, 0x03, 0x0A, 0x01, 'q',  0x6A, 0x03, 0x12, 0x01, '2',  0x82, 0x01, 0x03,
             0x0A, 0x01, 'k',  0x88, 0x01, 0x05, 0x82, 0x01, 0x06, 0x0A, 0x01, 'k',  0x12,
             0x01, 'v',  0x98, 0x06, 0x01, 0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F});
  ASSERT_OK_AND_ASSIGN(Manifest m, DecodeManifest(bytes));
  ASSERT_TRUE(m.writer_version.has_value());
  EXPECT_EQ(m.writer_version->library, "q");
  EXPECT_EQ(m.writer_version->version, "2");
  EXPECT_EQ(m.config, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(m.max_fragment_id, 0xFFFFFFFFu);

  // Oneof members: inline then external keeps external, and the reverse.
  DataFragment f;
  f.row_id_sequence = std::string();
  Manifest inline_then_external;
  inline_then_external.fragments = {f};
  std::string two = EncodeManifest(inline_then_external);
  f.row_id_sequence = ExternalFile{"x", 1, 2};
  Manifest external;
  external.fragments = {f};
  ASSERT_OK_AND_ASSIGN(Manifest a, DecodeManifest(EncodeManifest(external)));
  EXPECT_EQ(a.fragments[0].row_id_sequence, f.row_id_sequence);
  // Two deletion_file occurrences in one fragment merge field by field.
  const std::string merged = Bytes({0x12, 0x08, 0x1A, 0x02, 0x10, 0x05, 0x1A, 0x02, 0x20, 0x09});
  ASSERT_OK_AND_ASSIGN(Manifest d, DecodeManifest(merged));
  ASSERT_TRUE(d.fragments[0].deletion_file.has_value());
  EXPECT_EQ(d.fragments[0].deletion_file->read_version, 5u);
  EXPECT_EQ(d.fragments[0].deletion_file->num_deleted_rows, 9u);
  // An empty inline row-id sequence is a chosen member.
  ASSERT_OK_AND_ASSIGN(Manifest e, DecodeManifest(two));
  EXPECT_EQ(e.fragments[0].row_id_sequence, Sequence(std::string()));
  // Non-UTF-8 bytes are fine in schema metadata values, not in config values.
  EXPECT_OK(DecodeManifest(Bytes({0x2A, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 0xFF})).status());
  EXPECT_EQ(DecodeManifest(Bytes({0x82, 0x01, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 0xFF}))
                .status()
                .ToString(),
            "failed to decode Protobuf message: Manifest.config: invalid string value: data is "
            "not UTF-8 encoded");
}

// Every decode error kind, with its text and trail.
TEST(ManifestDecodeErrorTest, KindsTextsAndTrails) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += Bytes({0x8B, 0x01});
  deep += Bytes({0x88, 0x01, 0x00});
  for (int i = 0; i < 100; ++i) deep += Bytes({0x8C, 0x01});
  const std::string prefix = "failed to decode Protobuf message: ";
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {Bytes({0x00}), "invalid tag value: 0"},
      {Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       "Manifest.version: invalid varint"},
      {Bytes({0x18, 0x80}), "Manifest.version: invalid varint"},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296"},
      {Bytes({0x0F}), "invalid wire type value: 7"},
      {Bytes({0x1A, 0x00}),
       "Manifest.version: invalid wire type: LengthDelimited (expected Varint)"},
      {Bytes({0x42, 0x05, 'a'}), "Manifest.tag: buffer underflow"},
      {Bytes({0x12, 0x02, 0x08, 0x96, 0x01}), "Manifest.fragments: delimited length exceeded"},
      {Bytes({0x8C, 0x01}), "unexpected end group tag"},
      {Bytes({0x8B, 0x01, 0x94, 0x01}), "unexpected end group tag"},
      {deep, "recursion limit reached"},
      {Bytes({0x42, 0x01, 0xFF}), "Manifest.tag: invalid string value: data is not UTF-8 encoded"},
      {Bytes({0x12, 0x05, 0x12, 0x03, 0x0A, 0x01, 0xC0}),
       "DataFile.path: DataFragment.files: Manifest.fragments: invalid string value: data is not "
       "UTF-8 encoded"},
      {Bytes({0x0A, 0x04, 0x42, 0x02, 0x08, 0x80}),
       "Dictionary.offset: Field.dictionary: Manifest.fields: invalid varint"},
      {Bytes({0x12, 0x02, 0x2A, 0x05}),
       "DataFragment.row_id_sequence: Manifest.fragments: buffer underflow"},
  };
  for (const Case& c : cases) {
    Result<Manifest> decoded = DecodeManifest(c.input);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_NE(decoded.status().As<protobuf::DecodeError>(), nullptr);
    EXPECT_EQ(decoded.status().ToString(), prefix + c.text);
    table_testing::WriteSeed("manifest_fuzz", c.text.substr(0, 20), c.input);
  }
  // One group less deep is skipped.
  std::string shallow;
  for (int i = 0; i < 99; ++i) shallow += Bytes({0x8B, 0x01});
  shallow += Bytes({0x88, 0x01, 0x00});
  for (int i = 0; i < 99; ++i) shallow += Bytes({0x8C, 0x01});
  EXPECT_OK(DecodeManifest(shallow).status());
}

TEST(TransactionDecodeErrorTest, TrailThroughOperations) {
  struct Case {
    std::string input;
    std::string trail;
  } cases[] = {
      // Rewrite{rewritten_indices: [{new_id: {uuid: <1 byte, declared 2>}}]}
      {Bytes({0xC2, 0x06, 0x06, 0x22, 0x04, 0x12, 0x02, 0x0A, 0x02}),
       "Uuid.uuid: RewrittenIndex.new_id: Rewrite.rewritten_indices: Transaction.operation: "
       "buffer underflow"},
      // Update{inserted_rows: {bloom: {probability as varint}}}
      {Bytes({0xE2, 0x06, 0x06, 0x42, 0x04, 0x1A, 0x02, 0x20, 0x00}),
       "BloomFilter.probability: KeyExistenceFilter.data: Update.inserted_rows: "
       "Transaction.operation: invalid wire type: Varint (expected SixtyFourBit)"},
      // UpdateConfig{config_updates: {update_entries: [{value: bad UTF-8}]}}
      {Bytes({0xF2, 0x06, 0x07, 0x32, 0x05, 0x0A, 0x03, 0x12, 0x01, 0xFF}),
       "UpdateMapEntry.value: UpdateMap.update_entries: UpdateConfig.config_updates: "
       "Transaction.operation: invalid string value: data is not UTF-8 encoded"},
      // UpdateConfig{field_metadata: {1: {metadata: bad key}}}
      {Bytes({0xF2, 0x06, 0x0A, 0x22, 0x08, 0x08, 0x01, 0x12, 0x04, 0x2A, 0x02, 0x0A, 0x05}),
       "FieldMetadataUpdate.metadata: UpdateConfig.field_metadata: Transaction.operation: "
       "buffer underflow"},
      {Bytes({0xA0, 0x06, 0x00}),
       "Transaction.operation: invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const Case& c : cases) {
    Result<Transaction> decoded = DecodeTransaction(c.input);
    ASSERT_FALSE(decoded.ok()) << c.trail;
    EXPECT_EQ(decoded.status().ToString(), "failed to decode Protobuf message: " + c.trail);
  }
}

}  // namespace
}  // namespace vantri::quarn::pb

namespace vantri::quarn::pb {
namespace {

using table_testing::Bytes;

TEST(DataFileMetadataTest, LegacyMetadataAndEncoding) {
  Metadata plain{7, {1, -1}, 9, std::nullopt};
  std::string bytes;
  EncodeLegacyFileMetadata(plain, &bytes);
  EXPECT_EQ(bytes, Bytes({0x08, 0x07, 0x12, 0x0B, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0x01, 0x18, 0x09}));
  ASSERT_OK_AND_ASSIGN(Metadata back, DecodeLegacyFileMetadata(bytes));
  EXPECT_EQ(back, plain);
  Metadata with_stats = plain;
  with_stats.statistics = StatisticsMetadata{};
  bytes.clear();
  EncodeLegacyFileMetadata(with_stats, &bytes);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), Bytes({0x2A, 0x00}));
  ASSERT_OK_AND_ASSIGN(back, DecodeLegacyFileMetadata(bytes));
  EXPECT_EQ(back, with_stats);
  // A statistics field name that is not UTF-8.
  Result<Metadata> bad =
      DecodeLegacyFileMetadata(Bytes({0x2A, 0x05, 0x0A, 0x03, 0x12, 0x01, 0xFF}));
  EXPECT_EQ(bad.status().ToString(),
            "failed to decode Protobuf message: Field.name: StatisticsMetadata.schema: "
            "Metadata.statistics: invalid string value: data is not UTF-8 encoded");
  Result<Metadata> bad_type = DecodeLegacyFileMetadata(Bytes({0x2A, 0x04, 0x0A, 0x02, 0x08, 0x80}));
  EXPECT_EQ(bad_type.status().ToString(),
            "failed to decode Protobuf message: Field.r#type: StatisticsMetadata.schema: "
            "Metadata.statistics: invalid varint");

  struct Case {
    std::optional<Encoding> encoding;
    std::string bytes;
  } cases[] = {
      {std::nullopt, ""},
      {Encoding{}, Bytes({0x0A, 0x00})},
      {Encoding{DirectEncoding{}}, Bytes({0x0A, 0x02, 0x12, 0x00})},
      {Encoding{NoEncoding{}}, Bytes({0x0A, 0x02, 0x1A, 0x00})},
      {Encoding{DeferredEncoding{5, 0}}, Bytes({0x0A, 0x04, 0x0A, 0x02, 0x08, 0x05})},
  };
  for (const Case& c : cases) {
    std::string out;
    EncodeEncodingField(1, c.encoding, &out);
    EXPECT_EQ(out, c.bytes);
    if (c.encoding) {
      ASSERT_OK_AND_ASSIGN(Encoding e, DecodeEncoding(out.substr(2)));
      EXPECT_EQ(e, *c.encoding);
    }
  }
}

}  // namespace
}  // namespace vantri::quarn::pb
