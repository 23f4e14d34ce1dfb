#include "engine/table/row_version.h"

#include <limits>
#include <utility>

#include "engine/core/error.h"
#include "engine/table/row_id_codec.h"
#include "engine/table/row_id_split_internal.h"
#include "lib/base/strings.h"
#include "lib/protobuf/wire.h"

namespace vantri::quarn {

RowDatasetVersionSequence RowDatasetVersionSequence::Uniform(uint64_t n, uint64_t version) {
  RowDatasetVersionSequence s;
  s.runs.push_back(RowDatasetVersionRun{U64Segment::Range{0, n}, version});
  return s;
}

uint64_t RowDatasetVersionSequence::Len() const {
  uint64_t n = 0;
  for (const RowDatasetVersionRun& run : runs) n += run.span.Len();
  return n;
}

std::vector<uint64_t> RowDatasetVersionSequence::Versions() const {
  std::vector<uint64_t> out;
  for (const RowDatasetVersionRun& run : runs) out.insert(out.end(), run.span.Len(), run.version);
  return out;
}

std::vector<uint64_t> RowDatasetVersionSequence::VersionsInRanges(
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges) const {
  std::vector<uint64_t> out;
  for (const auto& [start, end] : ranges) {
    if (end <= start) continue;
    // Each range restarts the walk; whole runs are skipped at once.
    uint64_t row = 0;
    uint64_t wanted = end - start;
    for (const RowDatasetVersionRun& run : runs) {
      if (wanted == 0) break;
      const uint64_t len = run.span.Len();
      const uint64_t run_end = row + len;
      if (run_end <= start) {
        row = run_end;
        continue;
      }
      const uint64_t from = start > row ? start - row : 0;
      const uint64_t take = std::min(len - from, wanted);
      out.insert(out.end(), take, run.version);
      wanted -= take;
      row = run_end;
    }
  }
  return out;
}

void RowDatasetVersionSequence::DeletePositions(const std::vector<uint32_t>& positions) {
  size_t cursor = 0;
  uint64_t start = 0;
  for (RowDatasetVersionRun& run : runs) {
    const uint64_t len = run.span.Len();
    const uint64_t end = start + len;
    std::vector<uint32_t> local;
    while (cursor < positions.size() && positions[cursor] < end) {
      if (positions[cursor] >= start)
        local.push_back(static_cast<uint32_t>(positions[cursor] - start));
      ++cursor;
    }
    if (!local.empty()) run.span.Delete(local);
    start = end;
  }
  std::erase_if(runs, [](const RowDatasetVersionRun& run) { return run.span.empty(); });
}

std::string WriteDatasetVersionSequence(const RowDatasetVersionSequence& sequence) {
  std::string out;
  protobuf::WireWriter w(&out);
  for (const RowDatasetVersionRun& run : sequence.runs) {
    w.WriteMessage(1, [&](protobuf::WireWriter& m) {
      m.WriteMessage(1, [&](protobuf::WireWriter& s) {
        row_id_codec_internal::WriteSegmentBody(s, run.span);
      });
      m.SingularUInt64(2, run.version);
    });
  }
  return out;
}

Result<RowDatasetVersionSequence> ReadDatasetVersionSequence(std::string_view bytes) {
  using protobuf::AppendTrail;
  using row_id_codec_internal::SegmentMessage;
  struct RunMessage {
    std::optional<SegmentMessage> span;
    uint64_t version = 0;
  };
  std::vector<RunMessage> messages;
  protobuf::WireReader r(bytes);
  Status parsed = r.ReadTopLevel([&](protobuf::FieldKey key, int budget) -> Status {
    if (key.number != 1) return r.SkipField(key, budget);
    messages.emplace_back();
    RunMessage& run = messages.back();
    return AppendTrail(
        r.ReadMessage(
            key.wire_type, budget,
            [&](protobuf::FieldKey k, int inner) -> Status {
              if (k.number == 1) {
                if (k.wire_type != protobuf::WireType::kLengthDelimited) {
                  return AppendTrail(protobuf::UnexpectedWireType(
                                         k.wire_type, protobuf::WireType::kLengthDelimited),
                                     "RowDatasetVersionRun", "span");
                }
                if (!run.span) run.span.emplace();
                return AppendTrail(row_id_codec_internal::ReadSegmentMessage(r, inner, &*run.span),
                                   "RowDatasetVersionRun", "span");
              }
              if (k.number == 2) {
                return AppendTrail(r.ReadUInt64(k.wire_type, &run.version), "RowDatasetVersionRun",
                                   "version");
              }
              return r.SkipField(k, inner);
            }),
        "RowDatasetVersionSequence", "runs");
  });
  if (!parsed.ok()) {
    return Error::Internal(
        StrCat("Failed to decode RowDatasetVersionSequence: ", parsed.error().Display()));
  }
  RowDatasetVersionSequence sequence;
  sequence.runs.reserve(messages.size());
  for (RunMessage& m : messages) {
    if (!m.span) return Error::Internal("Missing positions in RowDatasetVersionRun");
    ASSIGN_OR_RETURN(U64Segment span,
                     row_id_codec_internal::SegmentFromMessage(std::move(*m.span)));
    sequence.runs.push_back(RowDatasetVersionRun{std::move(span), m.version});
  }
  return sequence;
}

Result<std::vector<RowDatasetVersionSequence>> SplitVersionSequences(
    std::vector<RowDatasetVersionSequence> sequences, const std::vector<uint64_t>& chunk_sizes) {
  std::vector<RowDatasetVersionRun> runs;
  for (RowDatasetVersionSequence& s : sequences) {
    for (RowDatasetVersionRun& run : s.runs) runs.push_back(std::move(run));
  }
  return row_id_split_internal::Split<RowDatasetVersionSequence>(
      runs, chunk_sizes, "version runs",
      [](const RowDatasetVersionRun& run) { return run.span.Len(); },
      [](RowDatasetVersionSequence& out, const RowDatasetVersionRun& run, uint64_t offset,
         uint64_t length) {
        out.runs.push_back(RowDatasetVersionRun{run.span.Slice(offset, length), run.version});
      });
}

}  // namespace vantri::quarn
