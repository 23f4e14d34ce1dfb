// Reads arbitrary bytes as a deletion file of either kind, as a fragment's
// reader would find it in the store, and queries the vector it gives. Any
// outcome but an error or a vector is a fault.
//
// Input: byte 0 picks the kind (even: IPC file of row offsets, odd: bitmap);
// the rest is the file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/io/object_store.h"
#include "engine/table/deletion_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace q = vantri::quarn;
  if (size < 1) return 0;
  static const std::shared_ptr<q::ObjectStore> store = q::ObjectStore::Memory();
  static const q::ObjectPath base = q::ObjectPath::FromLoose("fuzz.quarn");
  q::DeletionFile file;
  file.read_version = 1;
  file.id = 1;
  file.file_type =
      (data[0] & 1) != 0 ? q::DeletionFileType::kBitmap : q::DeletionFileType::kArrowArray;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Straight into the store's client: a whole upload buffer per input would
  // slow every run down.
  if (!store->inner->Put(q::DeletionFilePath(base, 0, file), q::ByteBuffer::CopyOf(bytes)).ok()) {
    return 0;
  }
  vantri::Result<q::DeletionVector> deletions = q::ReadDeletionFile(0, file, *store, base);
  if (!deletions.ok()) return 0;
  static_cast<void>(deletions->Count());
  static_cast<void>(deletions->Contains(7));
  static_cast<void>(deletions->ContainsRange(0, 64));
  static_cast<void>(deletions->Rank(1000));
  static_cast<void>(deletions->BuildPredicate({0, 1, (uint64_t{3} << 32) | 5}));
  return 0;
}
