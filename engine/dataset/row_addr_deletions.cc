#include "engine/dataset/row_addr_deletions.h"

#include <mutex>
#include <optional>
#include <utility>

#include "engine/dataset/fragment.h"
#include "lib/base/executor.h"
#include "lib/base/parallel.h"

namespace vantri::quarn {

RowAddrsByFragment GroupRowAddrs(const std::vector<uint64_t>& row_addrs) {
  RowAddrsByFragment out;
  for (uint64_t addr : row_addrs) out[RowAddrFragment(addr)].Add(RowAddrOffset(addr));
  return out;
}

RowAddrsByFragment RowAddrsOf(const RowAddrTreeMap& map, const Dataset& dataset) {
  RowAddrsByFragment out;
  for (const auto& [fragment_id, selection] : map.fragments()) {
    if (const Bitmap* offsets = std::get_if<Bitmap>(&selection)) {
      out[fragment_id] = *offsets;
      continue;
    }
    for (const Fragment& f : dataset.fragments()) {
      if (static_cast<uint32_t>(f.id) != fragment_id) continue;
      out[fragment_id] = Bitmap::FromRange(0, f.physical_rows.value_or(0));
      break;
    }
  }
  return out;
}

Result<RowAddrDeletionResult> ApplyRowAddrDeletions(const std::shared_ptr<const Dataset>& dataset,
                                                    const RowAddrsByFragment& rows) {
  // Only fragments holding some of the rows cost a step; the others need no I/O.
  std::vector<std::pair<const Fragment*, const Bitmap*>> touched;
  for (const Fragment& fragment : dataset->fragments()) {
    auto it = rows.find(static_cast<uint32_t>(fragment.id));
    if (it != rows.end()) touched.emplace_back(&fragment, &it->second);
  }
  RowAddrDeletionResult result;
  if (touched.empty()) return result;

  ASSIGN_OR_RETURN(uint64_t parallelism, dataset->object_store()->io_parallelism());
  std::mutex mu;
  auto step = [&](size_t i) -> Status {
    const auto& [fragment, offsets] = touched[i];
    FileFragment handle(dataset, *fragment);
    ASSIGN_OR_RETURN(std::optional<Fragment> updated, handle.ExtendDeletions(*offsets));
    std::lock_guard<std::mutex> lock(mu);
    if (updated.has_value()) {
      result.updated_fragments.push_back(std::move(*updated));
    } else {
      result.removed_fragment_ids.push_back(fragment->id);
    }
    return Status::OK();
  };
  // The steps may wait on scheduled reads, which threads of the I/O pool must
  // not do; on a pool thread they run inline rather than wait on their own pool.
  if (CurrentPool() != nullptr || touched.size() == 1) {
    for (size_t i = 0; i < touched.size(); ++i) TRY(step(i));
    return result;
  }
  TRY(ParallelFor(CpuPool(), touched.size(), step, static_cast<size_t>(parallelism)));
  return result;
}

}  // namespace vantri::quarn
