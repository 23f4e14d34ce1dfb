// The fragment-reuse index: for each compaction, which old row address became
// which new row address and which old addresses no longer exist. Indexes built
// before a compaction keep answering in terms of the current fragments by
// translating the addresses they read through it.
//
// A dataset has at most one, an index record named "__quarn_frag_reuse" with
// no fields whose details ("/quarn.table.FragmentReuseIndexDetails") hold the
// versions inline, or name the file "details.binpb" of the record's index
// directory when they are large.
//
// Thread safety: details and indexes are immutable once built and shared.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/bitmap.h"
#include "engine/core/deep_size.h"
#include "engine/core/row_addr.h"
#include "engine/dataset/dataset.h"
#include "engine/table/index_metadata.h"
#include "lib/arrow/record_batch.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct FragDigest {
  uint64_t id = 0;
  // Rows stored in the fragment's files, deleted ones included.
  uint64_t physical_rows = 0;
  uint64_t num_deleted_rows = 0;
  bool operator==(const FragDigest&) const = default;
};

struct FragReuseGroup {
  // The old addresses of the rows copied into `new_frags`, in the treemap
  // form of `RowAddrTreeMap::SerializeTreemap`.
  std::string changed_row_addrs;
  // The rewritten fragments, ascending by id, each with at least one row.
  std::vector<FragDigest> old_frags;
  std::vector<FragDigest> new_frags;
  bool operator==(const FragReuseGroup&) const = default;
};

struct FragReuseVersion {
  uint64_t dataset_version = 0;
  std::vector<FragReuseGroup> groups;
  bool operator==(const FragReuseVersion&) const = default;
};

struct FragReuseIndexDetails {
  // Ascending `dataset_version`.
  std::vector<FragReuseVersion> versions;
  bool operator==(const FragReuseIndexDetails&) const = default;
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const;
};

// The stored forms. `EncodeInlineContent` writes the versions as the
// `InlineContent` message; the details message holds it as field 1 or an
// external file reference as field 2.
std::string EncodeInlineContent(const std::vector<FragReuseVersion>& versions);
Result<std::vector<FragReuseVersion>> DecodeInlineContent(std::string_view bytes);
// Details in the inline form, packed.
pb::Any InlineFragReuseDetailsAny(const std::vector<FragReuseVersion>& versions);

// "[FragDigest { id: 1, physical_rows: 4, num_deleted_rows: 1 }, ...]".
std::string FragDigestListText(const std::vector<FragDigest>& digests);

using RowAddrMapping = std::unordered_map<uint64_t, std::optional<uint64_t>>;

// The digest of a fragment record. Internal "Fragment doesn't have physical
// rows recorded" for a record without the count.
Result<FragDigest> DigestFragment(const Fragment& fragment);

// The digests of `fragments`, in their order; fails as `DigestFragment` does.
Result<std::vector<FragDigest>> DigestFragments(const std::vector<Fragment>& fragments);

// The old-to-new map of one rewrite: the k-th smallest address of `moved`
// (the old rows the rewrite copied, in the order they were read) went to the
// k-th row of `new_frags` (rows 0 to physical rows - 1 of each, in list
// order); every other address of `old_frags` maps to no address. The map is
// sized once for the moved and the recorded deleted rows, at most
// `max_reserved` entries. `*unmatched`, when given, receives the number of
// moved addresses that lie in no old fragment. Internal for an empty
// `old_frags` or a map selecting a whole fragment.
Result<RowAddrMapping> TransposeRowAddrs(
    const RowAddrTreeMap& moved, const std::vector<FragDigest>& old_frags,
    const std::vector<FragDigest>& new_frags, uint64_t* unmatched = nullptr,
    uint64_t max_reserved = std::numeric_limits<uint64_t>::max());

// The old-to-new map of one stored rewrite group (`TransposeRowAddrs` of its
// changed addresses, in the treemap form of `RowAddrTreeMap`). Corruption for
// addresses that do not parse or lie outside the old fragments, and for a
// group breaking the stored invariants.
Result<RowAddrMapping> MapRewrittenRowAddrs(const FragReuseGroup& group);

class FragReuseIndex {
 public:
  // Builds one map per version; no I/O. Corruption for details whose groups
  // break the stored invariants (no old fragment, an old fragment without
  // rows, a changed address outside the old fragments, a map that does not
  // parse).
  static Result<FragReuseIndex> FromDetails(UuidBytes uuid, FragReuseIndexDetails details);

  // The address after every version, or none when some version removed it.
  std::optional<uint64_t> RemapRowId(uint64_t row_addr) const;
  // Every address moved; removed rows dropped. InvalidInput for a map that
  // selects a fragment whole.
  Result<RowAddrTreeMap> RemapRowAddrsTreeMap(const RowAddrTreeMap& map) const;
  // A two-column batch whose column `row_id_position` (0 or 1) holds UInt64
  // row ids: ids moved, rows whose id was removed dropped, columns kept in
  // place. InvalidInput for any other shape.
  Result<arrow::RecordBatchPtr> RemapRowIdsRecordBatch(const arrow::RecordBatch& batch,
                                                       int row_id_position) const;
  // For each group of each version: when all its old fragments are in
  // `bitmap`, they are replaced by its new fragments; when none are, nothing
  // changes; when some are, InvalidInput "The compaction plan included a
  // rewrite group that was a split of indexed and non-indexed data: {}".
  Status UpdateFragmentBitmap(Bitmap& bitmap) const;

  // {"num_versions": n}.
  std::string Statistics() const;

  const UuidBytes& uuid() const { return uuid_; }
  const FragReuseIndexDetails& details() const { return details_; }
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const;

 private:
  UuidBytes uuid_{};
  std::vector<RowAddrMapping> row_id_maps_;
  FragReuseIndexDetails details_;
};

// Reads the details of a fragment-reuse record (inline, or from the external
// file of the record's index directory).
Result<std::shared_ptr<const FragReuseIndexDetails>> LoadFragReuseIndexDetails(
    const Dataset& dataset, const IndexMetadata& record);

// Inline details of at most this many encoded bytes; larger ones go to
// "details.binpb".
inline constexpr uint64_t kFragReuseInlineLimit = 200 * 1024;

// The record of a new fragment-reuse index over `versions` (sorted by
// dataset version, stable): a new uuid, the details inline or written to the
// new index directory, `index_version` taken from `replaced`.
Result<IndexMetadata> NewFragReuseIndexRecord(const Dataset& dataset,
                                              const std::optional<IndexMetadata>& replaced,
                                              std::vector<FragReuseVersion> versions,
                                              std::optional<Bitmap> fragment_bitmap);

}  // namespace vantri::quarn
