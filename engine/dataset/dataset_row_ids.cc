#include "engine/dataset/dataset_row_ids.h"

#include <variant>

#include "engine/core/cache_keys.h"
#include "engine/core/error.h"
#include "engine/dataset/fragment.h"
#include "engine/table/deletion_file.h"
#include "engine/table/row_id_codec.h"

namespace vantri::quarn {
namespace row_ids_detail {

// The cached forms, weighed by what they hold.
struct CachedRowIdSequence {
  RowIdSequence sequence;
  uint64_t weight = 0;
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const { return weight; }
};
struct CachedRowIdIndex {
  RowIdIndex index;
  uint64_t DeepSizeOfChildren(DeepSizeContext& context) const { return index.DeepSize(); }
};

Result<CachedRowIdSequence> DecodeSequence(std::string_view bytes) {
  ASSIGN_OR_RETURN(RowIdSequence sequence, ReadRowIdSequence(bytes));
  const uint64_t weight = sequence.segments.capacity() * sizeof(U64Segment) + bytes.size();
  return CachedRowIdSequence{std::move(sequence), weight};
}

}  // namespace row_ids_detail

Result<std::shared_ptr<const RowIdSequence>> LoadRowIdSequence(const Dataset& dataset,
                                                               const Fragment& fragment) {
  if (!fragment.row_id_meta.has_value()) return Error::Internal("Missing row id meta");
  const SequenceMeta& meta = *fragment.row_id_meta;
  auto loader = [&]() -> Result<row_ids_detail::CachedRowIdSequence> {
    if (const std::string* inline_bytes = std::get_if<std::string>(&meta)) {
      return row_ids_detail::DecodeSequence(*inline_bytes);
    }
    const ExternalFile& file = std::get<ExternalFile>(meta);
    ASSIGN_OR_RETURN(std::unique_ptr<Reader> reader,
                     dataset.object_store()->open(dataset.base().ChildEscaped(file.path)));
    if (file.size == 0) return row_ids_detail::DecodeSequence("");
    if (file.offset > UINT64_MAX - file.size) {
      return Error::IOMessage("Row id sequence range overflows");
    }
    Result<ByteBuffer> bytes = reader->GetRange(file.offset, file.offset + file.size);
    if (!bytes.ok()) return Error::IO(bytes.status());
    return row_ids_detail::DecodeSequence(bytes->view());
  };
  ASSIGN_OR_RETURN(std::shared_ptr<const row_ids_detail::CachedRowIdSequence> cached,
                   dataset.metadata_cache().GetOrInsert<row_ids_detail::CachedRowIdSequence>(
                       RowIdSequenceKeyText(fragment.id), loader));
  return std::shared_ptr<const RowIdSequence>(cached, &cached->sequence);
}

Result<FragmentRowIdEntry> RowIdIndexEntry(const std::shared_ptr<const Dataset>& dataset,
                                           const Fragment& fragment,
                                           std::shared_ptr<const RowIdSequence> sequence) {
  // An unreadable deletion vector fails the entry: indexing the fragment as
  // if nothing were deleted would bring deleted rows back to life.
  ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> deletions,
                   FileFragment(dataset, fragment).GetDeletionVector());
  return FragmentRowIdEntry{std::move(sequence), std::move(deletions),
                            static_cast<uint32_t>(fragment.id)};
}

Result<std::shared_ptr<const RowIdIndex>> GetRowIdIndex(const Dataset& dataset) {
  if ((dataset.manifest()->reader_feature_flags & kFlagStableRowIds) == 0) {
    return std::shared_ptr<const RowIdIndex>();
  }
  auto loader = [&]() -> Result<row_ids_detail::CachedRowIdIndex> {
    auto shared = std::make_shared<const Dataset>(dataset);
    std::vector<FragmentRowIdEntry> entries;
    entries.reserve(dataset.fragments().size());
    for (const Fragment& fragment : dataset.fragments()) {
      ASSIGN_OR_RETURN(std::shared_ptr<const RowIdSequence> sequence,
                       LoadRowIdSequence(dataset, fragment));
      ASSIGN_OR_RETURN(FragmentRowIdEntry entry, RowIdIndexEntry(shared, fragment, sequence));
      entries.push_back(std::move(entry));
    }
    ASSIGN_OR_RETURN(RowIdIndex index, RowIdIndex::New(entries));
    return row_ids_detail::CachedRowIdIndex{std::move(index)};
  };
  ASSIGN_OR_RETURN(std::shared_ptr<const row_ids_detail::CachedRowIdIndex> cached,
                   dataset.metadata_cache().GetOrInsert<row_ids_detail::CachedRowIdIndex>(
                       RowIdIndexKeyText(dataset.version_number()), loader));
  return std::shared_ptr<const RowIdIndex>(cached, &cached->index);
}

}  // namespace vantri::quarn
