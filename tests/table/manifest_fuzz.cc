// Drives the manifest decoders over arbitrary bytes: as a `Manifest` message,
// an index section and a transaction (each must fail cleanly or re-encode to a
// fixed point), through the record conversions, and as a whole manifest file
// read from an in-memory store, with its sections and dictionary values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/io/object_store.h"
#include "engine/table/index_metadata.h"
#include "engine/table/manifest.h"
#include "engine/table/manifest_io.h"
#include "engine/table/messages.h"

namespace vantri::quarn {
namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename M, typename Decode, typename Encode>
void CheckFixedPoint(const M& message, Decode decode, Encode encode) {
  const std::string once = encode(message);
  Result<M> again = decode(once);
  Check(again.ok());
  Check(encode(*again) == once);
}

void FuzzOne(std::string_view bytes) {
  Result<pb::Manifest> manifest = pb::DecodeManifest(bytes);
  if (manifest.ok()) {
    CheckFixedPoint(*manifest, pb::DecodeManifest,
                    [](const pb::Manifest& m) { return pb::EncodeManifest(m); });
    Result<Manifest> record = Manifest::FromProtobuf(*manifest);
    if (record.ok()) {
      static_cast<void>(record->Summary());
      static_cast<void>(record->MaxFieldId());
      Check(pb::DecodeManifest(pb::EncodeManifest(record->ToProtobuf())).ok());
    }
  }
  Result<std::vector<pb::IndexMetadata>> section = pb::DecodeIndexSection(bytes);
  if (section.ok()) {
    auto encode = [](const std::vector<pb::IndexMetadata>& s) {
      std::string out;
      pb::EncodeIndexSection(s, &out);
      return out;
    };
    CheckFixedPoint(*section, pb::DecodeIndexSection, encode);
    Result<std::vector<IndexMetadata>> records = IndexMetadataFromProtobuf(*section);
    if (records.ok()) {
      for (const IndexMetadata& r : *records) static_cast<void>(r.ToProtobuf());
    }
  }
  Result<pb::Transaction> transaction = pb::DecodeTransaction(bytes);
  if (transaction.ok()) {
    CheckFixedPoint(*transaction, pb::DecodeTransaction,
                    [](const pb::Transaction& t) { return pb::EncodeTransaction(t); });
  }

  Result<pb::Metadata> legacy = pb::DecodeLegacyFileMetadata(bytes);
  if (legacy.ok()) {
    CheckFixedPoint(*legacy, pb::DecodeLegacyFileMetadata, [](const pb::Metadata& m) {
      std::string out;
      pb::EncodeLegacyFileMetadata(m, &out);
      return out;
    });
  }

  // The bytes as a whole manifest file.
  static const std::shared_ptr<ObjectStore> store = ObjectStore::Memory();
  const ObjectPath path = ObjectPath::FromLoose("fuzz/_versions/1.manifest");
  if (!store->inner->Put(path, ByteBuffer::CopyOf(bytes)).ok()) return;
  Result<Manifest> read = ReadManifest(*store, path, bytes.size());
  if (read.ok()) {
    const ManifestLocation location{1, path, bytes.size(), ManifestNamingScheme::kV1, {}};
    static_cast<void>(ReadManifestIndexes(*store, location, *read).ok());
    static_cast<void>(ReadManifestTransaction(*store, location, *read).ok());
    Manifest loaded = *read;
    static_cast<void>(LoadManifestDictionaries(*store, location, loaded).ok());
  }
}

}  // namespace
}  // namespace vantri::quarn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantri::quarn::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
