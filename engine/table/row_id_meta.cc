#include "engine/table/row_id_meta.h"

namespace vantri::quarn {
namespace row_id_meta_detail {

const DeletionVector* EffectiveDeletions(const RowMetaConfig& config) {
  const DeletionVector* dv = config.deletion_vector.get();
  if (dv == nullptr || dv->kind() == DeletionVector::Kind::kNoDeletions) return nullptr;
  return dv;
}

Result<std::vector<std::pair<uint64_t, uint64_t>>> SelectedRanges(
    const ReadBatchParams& selection) {
  ASSIGN_OR_RETURN(std::vector<RowRange> ranges, selection.to_ranges());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(ranges.size());
  for (const RowRange& r : ranges) out.emplace_back(r.start, r.end);
  return out;
}

std::vector<uint64_t> VersionsOrOne(const RowDatasetVersionSequence* sequence, uint32_t num_rows,
                                    const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  if (sequence == nullptr) return std::vector<uint64_t>(num_rows, 1);
  return sequence->VersionsInRanges(ranges);
}

}  // namespace row_id_meta_detail

bool RowMetaIsNoOp(const RowMetaConfig& config) {
  return !config.with_row_id && !config.with_row_addr && !config.with_row_last_updated_at_version &&
         !config.with_row_created_at_version &&
         row_id_meta_detail::EffectiveDeletions(config) == nullptr;
}

Result<RowMetaValues> ComputeRowMetaValues(uint32_t num_rows, uint32_t batch_offset,
                                           uint32_t fragment_id, const RowMetaConfig& config) {
  using namespace row_id_meta_detail;  // NOLINT(google-build-using-namespace)
  RowMetaValues out;
  const DeletionVector* deletions = EffectiveDeletions(config);
  const bool need_addrs = config.with_row_addr ||
                          (config.with_row_id && config.row_id_sequence == nullptr) ||
                          deletions != nullptr;
  const bool need_selection = need_addrs || config.with_row_id ||
                              config.with_row_last_updated_at_version ||
                              config.with_row_created_at_version;
  if (!need_selection) return out;

  ASSIGN_OR_RETURN(ReadBatchParams selection, config.params.slice(batch_offset, num_rows));
  std::vector<uint64_t> addrs;
  if (need_addrs) {
    ASSIGN_OR_RETURN(std::vector<RowRange> offset_ranges, selection.iter_offset_ranges());
    addrs.reserve(num_rows);
    const uint64_t high = uint64_t{fragment_id} << 32;
    for (const RowRange& r : offset_ranges) {
      for (uint64_t o = r.start; o < r.end; ++o) addrs.push_back(high + o);
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (config.with_row_id || config.with_row_last_updated_at_version ||
      config.with_row_created_at_version) {
    ASSIGN_OR_RETURN(ranges, SelectedRanges(selection));
  }
  if (config.with_row_id) {
    if (config.row_id_sequence == nullptr) {
      out.row_ids = addrs;
      out.row_ids_are_row_addrs = true;
    } else {
      ASSIGN_OR_RETURN(out.row_ids, config.row_id_sequence->IdsAtRanges(ranges));
    }
  }
  if (deletions != nullptr) {
    std::vector<bool> keep(addrs.size());
    for (size_t i = 0; i < addrs.size(); ++i) {
      keep[i] = !deletions->Contains(static_cast<uint32_t>(addrs[i]));
    }
    out.keep_mask = std::move(keep);
  }
  if (config.with_row_last_updated_at_version) {
    out.last_updated_at_versions =
        VersionsOrOne(config.last_updated_at_sequence.get(), num_rows, ranges);
  }
  if (config.with_row_created_at_version) {
    out.created_at_versions = VersionsOrOne(config.created_at_sequence.get(), num_rows, ranges);
  }
  if (config.with_row_addr) out.row_addrs = std::move(addrs);
  return out;
}

}  // namespace vantri::quarn
