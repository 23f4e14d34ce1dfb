#include "engine/table/row_version_meta.h"

#include <string>
#include <utility>

#include "engine/core/error.h"
#include "engine/table/row_id_codec.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace row_version_meta_detail {

constexpr std::string_view kExternalNotImplemented = "External file loading not yet implemented";
// Row offsets are 32-bit: no fragment holds more rows than this.
constexpr uint64_t kMaxFragmentRows = uint64_t{1} << 32;

Status ExternalNotImplemented(SourceLocation location = SourceLocation::Current()) {
  return Error::NotSupported(TextError::Box(std::string(kExternalNotImplemented)), location);
}

// Row count of a fragment: physical rows, else the length of its inline row-id
// sequence; none when neither is known.
Result<std::optional<uint64_t>> FragmentRowCount(const Fragment& fragment) {
  if (fragment.physical_rows) return std::optional<uint64_t>(*fragment.physical_rows);
  if (fragment.row_id_meta) {
    if (const auto* inline_bytes = std::get_if<std::string>(&*fragment.row_id_meta)) {
      ASSIGN_OR_RETURN(RowIdSequence sequence, ReadRowIdSequence(*inline_bytes));
      return std::optional<uint64_t>(sequence.Len());
    }
  }
  return std::optional<uint64_t>();
}

RowDatasetVersionSequence Compress(const std::vector<uint64_t>& per_row) {
  RowDatasetVersionSequence out;
  size_t begin = 0;
  for (size_t i = 1; i <= per_row.size(); ++i) {
    if (i == per_row.size() || per_row[i] != per_row[begin]) {
      out.runs.push_back(RowDatasetVersionRun{U64Segment::Range{begin, i}, per_row[begin]});
      begin = i;
    }
  }
  return out;
}

}  // namespace row_version_meta_detail

Result<RowDatasetVersionSequence> LoadVersionSequence(const SequenceMeta& meta) {
  if (const auto* inline_bytes = std::get_if<std::string>(&meta)) {
    return ReadDatasetVersionSequence(*inline_bytes);
  }
  return row_version_meta_detail::ExternalNotImplemented();
}

Result<std::optional<SequenceMeta>> UniformVersionMeta(const Fragment& fragment, uint64_t version) {
  if (!fragment.physical_rows || *fragment.physical_rows == 0) {
    return std::optional<SequenceMeta>();
  }
  if (!fragment.row_id_meta) {
    return Error::InvalidInputMessage(
        "Can not find row id meta, please make sure you have enabled stable row id.");
  }
  return std::optional<SequenceMeta>(SequenceMeta(WriteDatasetVersionSequence(
      RowDatasetVersionSequence::Uniform(*fragment.physical_rows, version))));
}

Status SetLastUpdatedVersion(Fragment* fragment, uint64_t version) {
  ASSIGN_OR_RETURN(std::optional<uint64_t> n, row_version_meta_detail::FragmentRowCount(*fragment));
  if (!n || *n == 0) return Status::OK();
  fragment->last_updated_at_version_meta =
      SequenceMeta(WriteDatasetVersionSequence(RowDatasetVersionSequence::Uniform(*n, version)));
  return Status::OK();
}

Status UpdateLastUpdatedVersions(Fragment* fragment, const std::vector<uint64_t>& offsets,
                                 uint64_t version, uint64_t fallback) {
  if (!fragment->physical_rows && fragment->row_id_meta &&
      std::holds_alternative<ExternalFile>(*fragment->row_id_meta)) {
    return row_version_meta_detail::ExternalNotImplemented();
  }
  ASSIGN_OR_RETURN(std::optional<uint64_t> count,
                   row_version_meta_detail::FragmentRowCount(*fragment));
  if (!count || *count == 0) return Status::OK();
  const uint64_t n = *count;
  if (n > row_version_meta_detail::kMaxFragmentRows) {
    return Error::InvalidInputMessage(
        StrFormat("Fragment {} claims {} rows, more than a fragment can hold", fragment->id, n));
  }
  std::vector<uint64_t> per_row(n, fallback);
  if (fragment->last_updated_at_version_meta) {
    if (std::holds_alternative<ExternalFile>(*fragment->last_updated_at_version_meta)) {
      return row_version_meta_detail::ExternalNotImplemented();
    }
    Result<RowDatasetVersionSequence> current =
        ReadDatasetVersionSequence(std::get<std::string>(*fragment->last_updated_at_version_meta));
    // Undecodable metadata is replaced: every row starts from the fallback.
    if (current.ok()) {
      uint64_t row = 0;
      for (const RowDatasetVersionRun& run : current->runs) {
        const uint64_t len = run.span.Len();
        for (uint64_t i = 0; i < len && row < n; ++i) per_row[row++] = run.version;
        if (row >= n) break;
      }
    }
  }
  for (uint64_t offset : offsets) {
    if (offset < n) per_row[offset] = version;
  }
  fragment->last_updated_at_version_meta =
      SequenceMeta(WriteDatasetVersionSequence(row_version_meta_detail::Compress(per_row)));
  return Status::OK();
}

}  // namespace vantri::quarn
