#include "backend/payload.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/error.h"
#include "tests/backend/backend_test_util.h"
#include "tests/testing/testing.h"

namespace vantri::backend {
namespace {

using testing::At;

MemoryRecord Sample() {
  MemoryRecord r;
  r.id = "m-1";
  r.scope_id = "repo";
  r.kind = MemoryKind::kSummary;
  r.title = "Title \"quoted\"";
  r.summary = "line\nbreak \x01 ctl";
  r.detail = "détail ✓";
  r.fts_text = "title summary detail";
  r.importance = 80;
  r.confidence = 0;
  r.created_at = At(1, 500000000);
  r.updated_at = At(1700000000, 123456789);
  r.source_tool = "editor";
  r.tags = {"b", "a"};
  r.entities = {"E"};
  r.pin_state = PinState{true, ""};
  r.metadata = {{"z", "1"}, {"a", "2"}};
  return r;
}

// A document with member `key` replaced by `value` (the raw JSON text).
std::string With(std::string_view key, std::string_view value) {
  std::string doc = *EncodeMemoryPayload(Sample());
  std::string needle = "\"" + std::string(key) + "\":";
  size_t start = doc.find(needle) + needle.size();
  // The value ends at the next top-level comma or the closing brace.
  int depth = 0;
  bool in_string = false;
  size_t end = start;
  for (; end < doc.size(); ++end) {
    char c = doc[end];
    if (in_string) {
      if (c == '\\')
        ++end;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0)
      break;
  }
  return doc.substr(0, start) + std::string(value) + doc.substr(end);
}

std::string Without(std::string_view key) {
  std::string doc = With(key, "0");
  std::string member = "\"" + std::string(key) + "\":0";
  size_t at = doc.find(member);
  if (doc[at + member.size()] == ',') return doc.erase(at, member.size() + 1);
  return doc.erase(at - 1, member.size() + 1);
}

TEST(MemoryPayloadTest, WritesTheCompactDocumentAndReadsItBack) {
  MemoryRecord r = Sample();
  ASSERT_OK_AND_ASSIGN(std::string doc, EncodeMemoryPayload(r));
  EXPECT_EQ(doc,
            "{\"id\":\"m-1\",\"scope_id\":\"repo\",\"kind\":\"Summary\",\"title\":\"Title "
            "\\\"quoted\\\"\",\"summary\":\"line\\nbreak \\u0001 ctl\",\"detail\":\"détail "
            "✓\",\"fts_text\":\"title summary detail\",\"importance\":80,\"confidence\":0,"
            "\"created_at\":{\"secs_since_epoch\":1,\"nanos_since_epoch\":500000000},"
            "\"updated_at\":{\"secs_since_epoch\":1700000000,\"nanos_since_epoch\":123456789},"
            "\"source_session_id\":null,\"source_tool\":\"editor\",\"source_ref\":null,"
            "\"tags\":[\"a\",\"b\"],\"entities\":[\"E\"],\"pin_state\":{\"Pinned\":{\"reason\":"
            "\"\"}},\"metadata\":{\"a\":\"2\",\"z\":\"1\"}}");
  ASSERT_OK_AND_ASSIGN(MemoryRecord back, DecodeMemoryPayload(doc));
  EXPECT_EQ(back, r);
  ASSERT_OK_AND_ASSIGN(std::string again, EncodeMemoryPayload(back));
  EXPECT_EQ(again, doc);
  vantri::testing::WriteFuzzSeed("memory_payload_fuzz", "sample", doc);

  MemoryRecord empty;
  empty.created_at = empty.updated_at = At(0);
  ASSERT_OK_AND_ASSIGN(std::string plain, EncodeMemoryPayload(empty));
  EXPECT_NE(plain.find("\"tags\":[],\"entities\":[],\"pin_state\":\"NotPinned\",\"metadata\":{}"),
            std::string::npos);
  EXPECT_NE(plain.find("\"source_session_id\":null,\"source_tool\":null,\"source_ref\":null"),
            std::string::npos);
}

TEST(MemoryPayloadTest, WritingATimeBeforeTheEpochFails) {
  MemoryRecord r = Sample();
  r.updated_at = At(-1);
  EXPECT_FALSE(EncodeMemoryPayload(r).ok());
}

TEST(MemoryPayloadTest, ReadsTheToleratedForms) {
  MemoryRecord expected = Sample();
  struct Case {
    std::string doc;
    std::function<void(MemoryRecord*)> change;
  };
  std::string reordered = *EncodeMemoryPayload(Sample());
  reordered = "{\"extra\":{\"deep\":[1,{\"x\":null}]}," + reordered.substr(1);
  std::vector<Case> cases = {
      {reordered, nullptr},
      {Without("source_tool"), [](MemoryRecord* r) { r->source_tool.reset(); }},
      {With("kind", "{\"Fact\":null}"), [](MemoryRecord* r) { r->kind = MemoryKind::kFact; }},
      {With("tags", "[\"b\",\"a\",\"b\"]"), nullptr},
      {With("metadata", "{\"k\":\"1\",\"k\":\"2\"}"),
       [](MemoryRecord* r) {
         r->metadata = {{"k", "2"}};
       }},
      {With("pin_state", "{\"Pinned\":{\"reason\":\"r\",\"x\":1}}"),
       [](MemoryRecord* r) {
         r->pin_state = {true, "r"};
       }},
      {With("pin_state", "{\"Pinned\":[\"r\"]}"),
       [](MemoryRecord* r) {
         r->pin_state = {true, "r"};
       }},
      {With("pin_state", "{\"NotPinned\":null}"), [](MemoryRecord* r) { r->pin_state = {}; }},
      {With("created_at", "{\"nanos_since_epoch\":1500000000,\"secs_since_epoch\":10}"),
       [](MemoryRecord* r) { r->created_at = At(11, 500000000); }},
      {With("created_at", "[3,4]"), [](MemoryRecord* r) { r->created_at = At(3, 4); }},
      {" \t" + *EncodeMemoryPayload(Sample()) + " \n\r", nullptr},
  };
  for (const Case& c : cases) {
    MemoryRecord want = expected;
    if (c.change) c.change(&want);
    auto got = DecodeMemoryPayload(c.doc);
    ASSERT_TRUE(got.ok()) << c.doc << "\n" << got.status().ToString();
    EXPECT_EQ(*got, want) << c.doc;
  }
  // The array form: the eighteen values in declaration order.
  std::string array =
      "[\"m-1\",\"repo\",\"Summary\",\"Title \\\"quoted\\\"\",\"line\\nbreak \\u0001 ctl\","
      "\"détail ✓\",\"title summary detail\",80,0,[1,500000000],{\"secs_since_epoch\":"
      "1700000000,\"nanos_since_epoch\":123456789},null,\"editor\",null,[\"a\",\"b\"],[\"E\"],"
      "{\"Pinned\":{\"reason\":\"\"}},{\"a\":\"2\",\"z\":\"1\"}]";
  ASSERT_OK_AND_ASSIGN(MemoryRecord from_array, DecodeMemoryPayload(array));
  EXPECT_EQ(from_array, expected);
  vantri::testing::WriteFuzzSeed("memory_payload_fuzz", "array", array);
}

TEST(MemoryPayloadTest, RefusesBadDocumentsWithThePositionedMessage) {
  std::string doc = *EncodeMemoryPayload(Sample());
  std::string array17 =
      "[\"a\",\"s\",\"Fact\",\"t\",\"s\",\"d\",\"f\",1,1,[0,0],[0,0],null,"
      "null,null,[],[],\"NotPinned\"]";
  std::string array19 = array17.substr(0, array17.size() - 1) + ",{},1]";
  struct Case {
    std::string doc;
    std::string message_start;
  };
  std::vector<Case> cases = {
      {doc + ",", "trailing characters"},
      {doc + doc, "trailing characters"},
      {doc.substr(0, doc.size() - 1), "EOF while parsing an object"},
      {"5", "invalid type: integer `5`, expected struct MemoryRecord"},
      {Without("detail"), "missing field `detail`"},
      {With("tags", "0"), "invalid type: integer `0`, expected a sequence"},
      {With("title", "\"a\",\"title\":\"a\""), "duplicate field `title`"},
      {With("source_ref", "null,\"source_ref\":null"), "duplicate field `source_ref`"},
      {With("kind", "\"observation\""),
       "unknown variant `observation`, expected one of `Observation`, `Decision`, "
       "`Preference`, `Summary`, `Fact`, `Procedure`, `Warning`"},
      {With("kind", "null"), "expected value"},
      {With("kind", "{\"Fact\":null,\"Summary\":null}"), "expected value"},
      {With("importance", "100"), ""},
      {With("importance", "101"),
       "field `importance` must be between 0 and 100 inclusive (actual: 101)"},
      {With("confidence", "256"), "invalid value: integer `256`, expected u8"},
      {With("importance", "-1"), "invalid value: integer `-1`, expected u8"},
      {With("importance", "50.0"), "invalid type: floating point `50.0`, expected u8"},
      {With("pin_state", "\"Pinned\""), "invalid type: unit variant"},
      {With("pin_state", "{\"Pinned\":{}}"), "missing field `reason`"},
      {With("pin_state", "{\"Pinned\":[]}"), "invalid length 0"},
      {With("pin_state", "\"Stuck\""), "unknown variant `Stuck`, expected `NotPinned` or `Pinned`"},
      {With("created_at", "{\"secs_since_epoch\":1}"), "missing field `nanos_since_epoch`"},
      {With("created_at", "{\"secs\":1}"),
       "unknown field `secs`, expected `secs_since_epoch` or `nanos_since_epoch`"},
      {With("created_at", "[1]"), "invalid length 1, expected struct SystemTime with 2 elements"},
      {With("created_at", "[18446744073709551615,4294967295]"),
       "overflow deserializing SystemTime epoch offset"},
      {With("created_at", "[18446744073709551614,0]"), "overflow deserializing SystemTime"},
      {With("metadata", "{\"k\":1}"), "invalid type: integer `1`, expected a string"},
      {With("metadata", "[]"), "invalid type: sequence, expected a map"},
      {array17, "invalid length 17, expected struct MemoryRecord with 18 elements"},
      {array19, "trailing characters"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    auto got = DecodeMemoryPayload(c.doc);
    if (c.message_start.empty()) {
      EXPECT_TRUE(got.ok()) << c.doc;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.doc;
    std::string text = got.status().ToString();
    EXPECT_EQ(text.rfind(c.message_start, 0), 0U) << c.doc << "\n" << text;
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  }
}

TEST(MemoryPayloadTest, AListStopsAtTheFirstBadTextAsAJsonBackendError) {
  std::string good = *EncodeMemoryPayload(Sample());
  ASSERT_OK_AND_ASSIGN(auto none, MemoriesFromPayloads({}));
  EXPECT_TRUE(none.empty());
  auto bad = MemoriesFromPayloads({good, "]", "also not"});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().Is(BackendErrorCode::kJson));
  EXPECT_EQ(bad.status().message().rfind("expected value at line 1 column", 0), 0U)
      << bad.status().message();
}

TEST(CheckpointPayloadTest, WritesReadsAndRefuses) {
  Checkpoint c{"nightly", 7, At(1, 500000000), std::nullopt};
  ASSERT_OK_AND_ASSIGN(std::string doc, EncodeCheckpointPayload(c));
  EXPECT_EQ(doc,
            "{\"name\":\"nightly\",\"version\":7,\"created_at\":{\"secs_since_epoch\":1,"
            "\"nanos_since_epoch\":500000000},\"description\":null}");
  EXPECT_EQ(*DecodeCheckpointPayload(doc), c);
  c.description = "say \"hi\"\n";
  ASSERT_OK_AND_ASSIGN(doc, EncodeCheckpointPayload(c));
  EXPECT_NE(doc.find("\"say \\\"hi\\\"\\n\""), std::string::npos);
  EXPECT_EQ(*DecodeCheckpointPayload(doc), c);
  vantri::testing::WriteFuzzSeed("memory_payload_fuzz", "sample", doc);

  const std::string time = "\"created_at\":{\"secs_since_epoch\":1,\"nanos_since_epoch\":0}";
  struct Case {
    std::string doc;
    std::string message_start;  // empty: decodes
  };
  std::vector<Case> cases = {
      {"{\"name\":\"n\",\"version\":1," + time + "}", ""},
      {"{\"extra\":[1],\"name\":\"n\",\"version\":1," + time + "}", ""},
      {"[\"n\",1,[1,0],null]", ""},
      {"{\"name\":\"n\"," + time + "}", "missing field `version`"},
      {"{\"name\":\"n\",\"name\":\"m\",\"version\":1," + time + "}", "duplicate field `name`"},
      {"[\"n\",1,[1,0]]", "invalid length 3, expected struct Checkpoint with 4 elements"},
      {"{\"name\":\"n\",\"version\":1," + time + "} x", "trailing characters"},
  };
  for (const Case& k : cases) {
    auto got = DecodeCheckpointPayload(k.doc);
    if (k.message_start.empty()) {
      EXPECT_TRUE(got.ok()) << k.doc << " " << got.status().ToString();
      continue;
    }
    ASSERT_FALSE(got.ok()) << k.doc;
    EXPECT_EQ(got.status().ToString().rfind(k.message_start, 0), 0U) << got.status().ToString();
  }
}

}  // namespace
}  // namespace vantri::backend
