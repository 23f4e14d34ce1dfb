// The MemWAL index: a system index record named "__quarn_mem_wal" that covers
// no column and no fragment and whose details hold the state of the dataset's
// MemWAL (region specs, region count, maintained indexes, the generation of
// each region already merged into the table, per-index catch-up progress and
// an optional inline snapshot).
//
// The record is never edited in place: every update replaces it by a new
// record (new uuid, new creation time, the version being built) at the end of
// the index list, carrying the details over. Only `merged_generations` is
// ever changed here; every other detail is stored and carried unchanged.
//
// Stored form: the proto3 message `quarn.table.MemWalIndexDetails` packed as
// "/quarn.table.MemWalIndexDetails"; see docs/mem_wal_index.md.
//
// Thread safety: pure functions over values the caller owns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dataset/transaction.h"
#include "engine/table/index_metadata.h"
#include "engine/table/messages.h"
#include "lib/base/status.h"

namespace vantri::quarn {

inline constexpr std::string_view kMemWalIndexDetailsMessage = "quarn.table.MemWalIndexDetails";

struct RegionField {
  std::string field_id;
  std::vector<int32_t> source_ids;
  std::optional<std::string> transform;
  std::optional<std::string> expression;
  std::string result_type;
  std::map<std::string, std::string> parameters;
  bool operator==(const RegionField&) const = default;
};

struct RegionSpec {
  uint32_t spec_id = 0;
  std::vector<RegionField> fields;
  bool operator==(const RegionSpec&) const = default;
};

struct IndexCatchupProgress {
  std::string index_name;
  std::vector<MergedGeneration> caught_up_generations;
  bool operator==(const IndexCatchupProgress&) const = default;
};

struct MemWalIndexDetails {
  int64_t snapshot_ts_millis = 0;
  uint32_t num_regions = 0;
  std::optional<std::string> inline_snapshots;
  std::vector<RegionSpec> region_specs;
  std::vector<std::string> maintained_indexes;
  std::vector<MergedGeneration> merged_generations;
  std::vector<IndexCatchupProgress> index_catchup;
  bool operator==(const MemWalIndexDetails&) const = default;
};

// The encoded stored message: fields in ascending number, defaults left out;
// details at their defaults encode to no bytes.
std::string EncodeMemWalIndexDetails(const MemWalIndexDetails& details);
// Reads the stored message (fields in any order, unknown ones skipped, ids
// packed or not). IO carrying the protobuf decode error for damaged bytes;
// InvalidInput "Missing region_id in MergedGeneration" or "Protobuf UUID is
// malformed" for the first bad merged generation, those of
// `merged_generations` checked before those of `index_catchup`.
Result<MemWalIndexDetails> DecodeMemWalIndexDetails(std::string_view bytes);

// A stored merged generation as a record. InvalidInput "Missing region_id in
// MergedGeneration" without a region, "Protobuf UUID is malformed" for a
// region that is not 16 bytes.
Result<MergedGeneration> MergedGenerationFromProto(const pb::MergedGeneration& message);

// A fresh MemWAL record for `version`: random version-4 uuid, no fields, no
// fragment bitmap, index version 0, created now, the encoded details.
Result<IndexMetadata> NewMemWalIndexMeta(uint64_t version, MemWalIndexDetails details);

// The details of a MemWAL record (its name is not looked at). Index "Index
// details not found for the MemWAL index" without details; Index "Index
// details is not for the MemWAL index, but {}" when the type URL does not end
// with "MemWalIndexDetails"; IO when the type is not exactly
// "quarn.table.MemWalIndexDetails" or the bytes do not decode; the
// conversion errors of `DecodeMemWalIndexDetails`.
Result<MemWalIndexDetails> LoadMemWalIndexDetails(const IndexMetadata& record);

// Records `merged` in the index list of the manifest being built for
// `version`. Nothing happens for an empty list. Otherwise the first record
// named "__quarn_mem_wal" is removed and its details taken (a new record's
// details are `merged` alone, duplicates kept); each given generation raises
// the generation of the entry of the same region to the larger of the two, or
// is appended; the new record goes at the end of the list. On error the list
// may have lost the old record: the caller abandons the manifest.
Status UpdateMemWalIndexMergedGenerations(std::vector<IndexMetadata>& indices, uint64_t version,
                                          std::vector<MergedGeneration> merged);

// The statistics of a MemWAL index as compact JSON, keys in ascending order:
// "num_index_catchup_entries", "num_maintained_indexes",
// "num_merged_generations", "num_region_specs", "num_regions".
std::string MemWalIndexStatistics(const MemWalIndexDetails& details);

}  // namespace vantri::quarn
