// Drives the wire reader over arbitrary bytes: every field is read by the
// readers its wire type allows, every length-delimited field is also tried as a
// nested message, map entry, string and packed run; then the same bytes go
// through the typed decoder of the toy schema, whose result must re-encode and
// decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protobuf/decode_error.h"
#include "lib/protobuf/wire.h"
#include "tests/protobuf/toy_message.h"

namespace vantri::protobuf {
namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A failure must be a decode error whose text has the fixed prefix.
void CheckError(const Status& status) {
  if (status.ok()) return;
  Check(status.As<DecodeError>() != nullptr);
  Check(status.ToString().rfind("failed to decode Protobuf message: ", 0) == 0);
}

Status WalkField(WireReader& r, FieldKey key, int budget);

// Walks `bytes` as a message of its own. Recursing on sub-slices keeps the
// harness linear in the input times the depth.
void WalkBytes(std::string_view bytes, int budget) {
  WireReader r(bytes);
  while (!r.at_end()) {
    Result<FieldKey> key = r.ReadKey();
    CheckError(key.status());
    if (!key.ok()) return;
    Status field = WalkField(r, *key, budget);
    CheckError(field);
    if (!field.ok()) return;
  }
}

Status WalkField(WireReader& r, FieldKey key, int budget) {
  if (key.wire_type == WireType::kLengthDelimited) {
    // Probes on copies of the cursor; the real cursor then skips the field.
    WireReader as_message = r;
    CheckError(as_message.ReadMessage(key.wire_type, budget, [&](FieldKey k, int inner) {
      return as_message.SkipField(k, inner);
    }));
    WireReader as_map = r;
    std::map<std::string, std::string> map;
    CheckError(as_map.ReadStringMapEntry(budget, &map, /*bytes_value=*/true));
    WireReader as_string = r;
    std::string text;
    CheckError(as_string.ReadString(key.wire_type, &text));
    WireReader as_packed = r;
    std::vector<int64_t> numbers;
    CheckError(as_packed.ReadRepeatedSInt64(key.wire_type, &numbers));
    WireReader as_doubles = r;
    std::vector<double> doubles;
    CheckError(as_doubles.ReadRepeatedDouble(key.wire_type, &doubles));
    WireReader as_bytes = r;
    Result<std::string_view> inner = as_bytes.ReadLengthDelimited();
    CheckError(inner.status());
    if (inner.ok() && budget > 1) WalkBytes(*inner, budget - 1);
  }
  if (key.wire_type == WireType::kVarint) {
    WireReader probe = r;
    int32_t v = 0;
    CheckError(probe.ReadSInt32(key.wire_type, &v));
  }
  return r.SkipField(key, budget);
}

}  // namespace
}  // namespace vantri::protobuf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantri::protobuf;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  WireReader reader(bytes);
  vantri::Status walked = reader.ReadTopLevel([&](FieldKey key, int budget) {
    return AppendTrail(WalkField(reader, key, budget), "Any", "field");
  });
  CheckError(walked);

  vantri::Result<toy::Outer> decoded = toy::DecodeOuter(bytes);
  CheckError(decoded.status());
  if (decoded.ok()) {
    const std::string again = toy::EncodeOuter(*decoded);
    vantri::Result<toy::Outer> round = toy::DecodeOuter(again);
    Check(round.ok());
    // NaN payloads compare unequal; compare the canonical encodings instead.
    Check(toy::EncodeOuter(*round) == again);
  }
  return 0;
}
