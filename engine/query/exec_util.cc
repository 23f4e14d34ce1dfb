#include <algorithm>

#include "engine/core/settings.h"
#include "engine/dataset/scan_defaults.h"
#include "engine/query/exec_util_internal.h"
#include "engine/table/manifest.h"
#include "lib/base/env.h"
#include "lib/base/log.h"

namespace vantri::quarn::exec_util {

namespace exec_util_detail {

constexpr uint32_t kMinDefaultBatchSize = 8192;
constexpr uint64_t kBlockSizeDivisor = 4;

std::optional<uint64_t> ReadUnsignedEnv(const char* name, std::string_view default_text) {
  return quarn::ReadUnsignedEnv(name, UINT64_MAX, default_text);
}

}  // namespace exec_util_detail

uint64_t ComputeThreads() {
  Result<uint64_t> cpus = NumComputeIntensiveCpus();
  return cpus.ok() ? std::max<uint64_t>(*cpus, 1) : 1;
}

uint64_t IoParallelism(const Dataset& dataset) {
  Result<uint64_t> parallelism = dataset.object_store()->io_parallelism();
  return parallelism.ok() ? std::max<uint64_t>(*parallelism, 1) : 1;
}

std::optional<uint64_t> DefaultFragmentReadahead() {
  static const std::optional<uint64_t> value =
      exec_util_detail::ReadUnsignedEnv("QUARN_DEFAULT_FRAGMENT_READAHEAD", "4");
  return value;
}

uint64_t FragmentReadahead(std::optional<uint64_t> option, const Dataset& dataset) {
  uint64_t readahead = 0;
  if (option.has_value()) {
    readahead = *option;
  } else if (auto env = DefaultFragmentReadahead(); env.has_value()) {
    readahead = *env;
  } else {
    readahead = 2 * IoParallelism(dataset);
  }
  return std::max<uint64_t>(readahead, 1);
}

uint32_t DefaultBatchSize(const Dataset& dataset) {
  std::optional<uint64_t> env =
      exec_util_detail::ReadUnsignedEnv("QUARN_DEFAULT_BATCH_SIZE", "8192");
  if (env.has_value() && *env > 0) {
    return static_cast<uint32_t>(std::min<uint64_t>(*env, UINT32_MAX));
  }
  uint64_t from_block = dataset.object_store()->block_size / exec_util_detail::kBlockSizeDivisor;
  return static_cast<uint32_t>(std::min<uint64_t>(
      std::max<uint64_t>(exec_util_detail::kMinDefaultBatchSize, from_block), UINT32_MAX));
}

bool UsesStableRowIds(const Dataset& dataset) {
  return (dataset.manifest()->reader_feature_flags & kFlagStableRowIds) != 0;
}

}  // namespace vantri::quarn::exec_util
