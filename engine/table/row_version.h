// Per-row table versions of a fragment (created at / last updated at), run-length
// encoded: run k covers as many rows as its span has values, after the rows of
// the runs before it. Stored as message `RowDatasetVersionSequence` (field 1:
// repeated `RowDatasetVersionRun` {1: span `U64Segment`, 2: version}).
//
// Thread safety: plain values; shared read-only once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/table/row_id_segment.h"
#include "lib/base/status.h"

namespace vantri::quarn {

struct RowDatasetVersionRun {
  U64Segment span;
  uint64_t version = 0;
  bool operator==(const RowDatasetVersionRun&) const = default;
};

struct RowDatasetVersionSequence {
  std::vector<RowDatasetVersionRun> runs;
  bool operator==(const RowDatasetVersionSequence&) const = default;

  // One run covering rows 0..n at `version`.
  static RowDatasetVersionSequence Uniform(uint64_t n, uint64_t version);
  // Rows covered by all runs.
  uint64_t Len() const;
  // The version of every row, in order.
  std::vector<uint64_t> Versions() const;
  // For each half-open range, the versions of its rows while the runs last;
  // ranges may repeat or overlap.
  std::vector<uint64_t> VersionsInRanges(
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges) const;
  // Removes the rows at `positions` (ascending, distinct, counted before any
  // removal) from the spans and drops runs left empty.
  void DeletePositions(const std::vector<uint32_t>& positions);
};

std::string WriteDatasetVersionSequence(const RowDatasetVersionSequence& sequence);
// Internal "Failed to decode RowDatasetVersionSequence: {}" for malformed bytes,
// Internal "Missing positions in RowDatasetVersionRun" for a run without span,
// and the span conversion errors of ReadRowIdSequence.
Result<RowDatasetVersionSequence> ReadDatasetVersionSequence(std::string_view bytes);

// Concatenates the runs of `sequences` and cuts them into sequences of
// `chunk_sizes` rows. InvalidInput "Got too few version runs for chunk {}.
// Expected chunk size: {}, remaining needed: {}" / "Got too many version runs
// for the provided chunk lengths. Processed {} chunks out of {} expected".
Result<std::vector<RowDatasetVersionSequence>> SplitVersionSequences(
    std::vector<RowDatasetVersionSequence> sequences, const std::vector<uint64_t>& chunk_sizes);

}  // namespace vantri::quarn
