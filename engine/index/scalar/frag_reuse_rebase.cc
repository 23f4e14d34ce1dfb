#include "engine/index/scalar/frag_reuse_rebase.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "engine/index/scalar/index_types.h"

namespace vantri::quarn {

namespace frag_reuse_rebase_detail {

// The versions of `record`, taken out of a freshly loaded copy.
Result<std::vector<FragReuseVersion>> LoadVersions(const Dataset& dataset,
                                                   const IndexMetadata& record) {
  ASSIGN_OR_RETURN(std::shared_ptr<const FragReuseIndexDetails> details,
                   LoadFragReuseIndexDetails(dataset, record));
  return details->versions;
}

// REQUIRES: `versions` is not empty. Of equal highest versions, the last.
const FragReuseVersion& Newest(const std::vector<FragReuseVersion>& versions) {
  const FragReuseVersion* newest = &versions.front();
  for (const FragReuseVersion& v : versions) {
    if (v.dataset_version >= newest->dataset_version) newest = &v;
  }
  return *newest;
}

uint64_t LowestVersion(const std::vector<FragReuseVersion>& versions) {
  uint64_t lowest = versions.front().dataset_version;
  for (const FragReuseVersion& v : versions) lowest = std::min(lowest, v.dataset_version);
  return lowest;
}

uint64_t HighestVersion(const std::vector<FragReuseVersion>& versions) {
  uint64_t highest = versions.front().dataset_version;
  for (const FragReuseVersion& v : versions) highest = std::max(highest, v.dataset_version);
  return highest;
}

}  // namespace frag_reuse_rebase_detail

Bitmap FragReuseNewFragmentBitmap(const std::vector<FragReuseVersion>& versions) {
  Bitmap bitmap;
  for (const FragReuseVersion& version : versions) {
    for (const FragReuseGroup& group : version.groups) {
      for (const FragDigest& digest : group.new_frags) {
        bitmap.Add(static_cast<uint32_t>(digest.id));
      }
    }
  }
  return bitmap;
}

Status RebaseFragReuseForCreateIndex(const Dataset& dataset,
                                     std::vector<IndexMetadata>& new_indices,
                                     const std::vector<IndexMetadata>& concurrent) {
  using frag_reuse_rebase_detail::LoadVersions;
  const auto is_reuse = [](const IndexMetadata& i) { return i.name == kFragReuseIndexRecordName; };
  auto own = std::find_if(new_indices.begin(), new_indices.end(), is_reuse);
  if (own == new_indices.end() || concurrent.empty()) return Status::OK();

  std::vector<FragReuseVersion> carried;
  for (const IndexMetadata& record : concurrent) {
    ASSIGN_OR_RETURN(std::vector<FragReuseVersion> versions, LoadVersions(dataset, record));
    // A concurrent compaction always records its own version; an entry without
    // any has nothing to carry over.
    if (versions.empty()) continue;
    carried.push_back(frag_reuse_rebase_detail::Newest(versions));
  }
  // The conflict check collects concurrent entries only when this entry is the
  // transaction's single new index, so the first one is the one to extend.
  const IndexMetadata replaced = *own;
  ASSIGN_OR_RETURN(std::vector<FragReuseVersion> combined, LoadVersions(dataset, replaced));
  for (FragReuseVersion& v : carried) combined.push_back(std::move(v));
  Bitmap fragments = FragReuseNewFragmentBitmap(combined);
  ASSIGN_OR_RETURN(
      IndexMetadata record,
      NewFragReuseIndexRecord(dataset, replaced, std::move(combined), std::move(fragments)));
  new_indices.erase(std::remove_if(new_indices.begin(), new_indices.end(), is_reuse),
                    new_indices.end());
  new_indices.push_back(std::move(record));
  return Status::OK();
}

Status RebaseFragReuseForRewrite(const Dataset& dataset, IndexMetadata& frag_reuse_index,
                                 const std::vector<IndexMetadata>& concurrent) {
  using frag_reuse_rebase_detail::LoadVersions;
  if (concurrent.empty()) return Status::OK();
  ASSIGN_OR_RETURN(std::vector<FragReuseVersion> own, LoadVersions(dataset, frag_reuse_index));
  std::vector<FragReuseVersion> kept;
  // Own versions none: nothing to keep whatever the threshold.
  if (!own.empty()) {
    uint64_t threshold = frag_reuse_rebase_detail::LowestVersion(own);
    for (const IndexMetadata& record : concurrent) {
      ASSIGN_OR_RETURN(std::vector<FragReuseVersion> theirs, LoadVersions(dataset, record));
      if (theirs.empty()) {
        // An index transaction that cleared every version keeps only the
        // newest compaction's; this replaces the threshold reached so far.
        threshold = frag_reuse_rebase_detail::HighestVersion(own);
      } else {
        threshold = std::max(threshold, frag_reuse_rebase_detail::LowestVersion(theirs));
      }
    }
    for (FragReuseVersion& v : own) {
      if (v.dataset_version >= threshold) kept.push_back(std::move(v));
    }
  }
  Bitmap fragments = FragReuseNewFragmentBitmap(kept);
  ASSIGN_OR_RETURN(
      IndexMetadata record,
      NewFragReuseIndexRecord(dataset, frag_reuse_index, std::move(kept), std::move(fragments)));
  frag_reuse_index = std::move(record);
  return Status::OK();
}

}  // namespace vantri::quarn
