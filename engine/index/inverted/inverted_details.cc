#include "engine/index/inverted/inverted_details.h"

#include "engine/core/error.h"
#include "engine/table/index_metadata.h"
#include "lib/base/strings.h"
#include "lib/protobuf/decode_error.h"
#include "lib/protobuf/wire.h"

namespace vantri::quarn {

pb::Any InvertedIndexDetailsToAny(const InvertedIndexDetails& d) {
  std::string value;
  protobuf::WireWriter w(&value);
  if (d.base_tokenizer.has_value()) w.WriteString(1, *d.base_tokenizer);
  if (!d.language.empty()) w.WriteString(2, d.language);
  if (d.with_position) w.WriteBool(3, true);
  w.OptionalUInt32(4, d.max_token_length);
  if (d.lower_case) w.WriteBool(5, true);
  if (d.stem) w.WriteBool(6, true);
  if (d.remove_stop_words) w.WriteBool(7, true);
  if (d.ascii_folding) w.WriteBool(8, true);
  if (d.min_ngram_length != 0) w.WriteUInt32(9, d.min_ngram_length);
  if (d.max_ngram_length != 0) w.WriteUInt32(10, d.max_ngram_length);
  if (d.prefix_only) w.WriteBool(11, true);
  return pb::Any{std::string(kInvertedIndexDetailsTypeUrl), std::move(value)};
}

Result<InvertedIndexDetails> InvertedIndexDetailsFromAny(const pb::Any& any) {
  if (!AnyIs(any, kInvertedIndexDetailsTypeUrl)) {
    return Error::Index(
        StrFormat("unexpected type URL.type_url: expected type URL: \"{}\" (got: \"{}\")",
                  kInvertedIndexDetailsTypeUrl, any.type_url));
  }
  InvertedIndexDetails d;
  protobuf::WireReader r(std::string_view(any.value));
  constexpr std::string_view kMsg = "InvertedIndexDetails";
  TRY(r.ReadTopLevel([&](protobuf::FieldKey key, int inner) -> Status {
    switch (key.number) {
      case 1:
        return protobuf::AppendTrail(r.ReadString(key.wire_type, &d.base_tokenizer.emplace()), kMsg,
                                     "base_tokenizer");
      case 2:
        return protobuf::AppendTrail(r.ReadString(key.wire_type, &d.language), kMsg, "language");
      case 3:
        return protobuf::AppendTrail(r.ReadBool(key.wire_type, &d.with_position), kMsg,
                                     "with_position");
      case 4:
        return protobuf::AppendTrail(r.ReadUInt32(key.wire_type, &d.max_token_length.emplace()),
                                     kMsg, "max_token_length");
      case 5:
        return protobuf::AppendTrail(r.ReadBool(key.wire_type, &d.lower_case), kMsg, "lower_case");
      case 6:
        return protobuf::AppendTrail(r.ReadBool(key.wire_type, &d.stem), kMsg, "stem");
      case 7:
        return protobuf::AppendTrail(r.ReadBool(key.wire_type, &d.remove_stop_words), kMsg,
                                     "remove_stop_words");
      case 8:
        return protobuf::AppendTrail(r.ReadBool(key.wire_type, &d.ascii_folding), kMsg,
                                     "ascii_folding");
      case 9:
        return protobuf::AppendTrail(r.ReadUInt32(key.wire_type, &d.min_ngram_length), kMsg,
                                     "min_ngram_length");
      case 10:
        return protobuf::AppendTrail(r.ReadUInt32(key.wire_type, &d.max_ngram_length), kMsg,
                                     "max_ngram_length");
      case 11:
        return protobuf::AppendTrail(r.ReadBool(key.wire_type, &d.prefix_only), kMsg,
                                     "prefix_only");
      default:
        return r.SkipField(key, inner);
    }
  }));
  return d;
}

}  // namespace vantri::quarn
