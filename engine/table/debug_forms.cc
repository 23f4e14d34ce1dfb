#include "engine/table/debug_forms.h"

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/strings.h"

namespace vantri::quarn {

namespace debug_forms_detail {

// Days since 1970-01-01 to a proleptic Gregorian (year, month, day).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

std::string Pad(int64_t value, size_t width) {
  std::string text = StrCat(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

// "2024-05-01T12:00:00.250Z"; the fraction is left out when it is zero.
std::string UtcText(int64_t ms) {
  constexpr int64_t kMsPerDay = 86400000;
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, &year, &month, &day);
  std::string text = StrCat(year < 0 ? "-" : "", Pad(year < 0 ? -year : year, 4), "-",
                            Pad(month, 2), "-", Pad(day, 2), "T", Pad(rest / 3600000, 2), ":",
                            Pad(rest / 60000 % 60, 2), ":", Pad(rest / 1000 % 60, 2));
  if (rest % 1000 != 0) StrAppend(&text, ".", Pad(rest % 1000, 3));
  text.push_back('Z');
  return text;
}

struct FragmentBitmap {
  const Bitmap& bitmap;
};
Status FormatDebug(DebugFormatter& f, const FragmentBitmap& value) {
  TRY(f.WriteText("RoaringBitmap<"));
  TRY(f.Value(value.bitmap.ToVector()));
  return f.WriteText(">");
}

struct Bytes {
  const std::string& bytes;
};
Status FormatDebug(DebugFormatter& f, const Bytes& value) {
  DebugList list = f.List();
  for (char c : value.bytes) list.Entry(static_cast<uint8_t>(c));
  return list.Finish();
}

struct UtcTime {
  int64_t ms;
};
Status FormatDebug(DebugFormatter& f, const UtcTime& time) { return f.WriteText(UtcText(time.ms)); }

}  // namespace debug_forms_detail

Status FormatDebug(DebugFormatter& f, const DebugUuid& uuid) {
  return f.WriteText(UuidToString(uuid.bytes));
}

Status FormatDebug(DebugFormatter& f, const DebugAny& value) {
  return f.Record("Any")
      .Field("type_url", value.any.type_url)
      .Field("value", debug_forms_detail::Bytes{value.any.value})
      .Finish();
}

Status FormatDebug(DebugFormatter& f, DeletionFileType type) {
  return f.WriteText(type == DeletionFileType::kBitmap ? "Bitmap" : "Array");
}

Status FormatDebug(DebugFormatter& f, const ExternalFile& file) {
  return f.Record("ExternalFile")
      .Field("path", file.path)
      .Field("offset", file.offset)
      .Field("size", file.size)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const SequenceMeta& meta) {
  if (const auto* inline_bytes = std::get_if<std::string>(&meta)) {
    return f.Tuple("Inline").Value(debug_forms_detail::Bytes{*inline_bytes}).Finish();
  }
  return f.Tuple("External").Value(std::get<ExternalFile>(meta)).Finish();
}

Status FormatDebug(DebugFormatter& f, const DeletionFile& file) {
  return f.Record("DeletionFile")
      .Field("read_version", file.read_version)
      .Field("id", file.id)
      .Field("file_type", file.file_type)
      .Field("num_deleted_rows", file.num_deleted_rows)
      .Field("base_id", file.base_id)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const DataFile& file) {
  return f.Record("DataFile")
      .Field("path", file.path)
      .Field("fields", file.fields)
      .Field("column_indices", file.column_indices)
      .Field("file_major_version", file.file_major_version)
      .Field("file_minor_version", file.file_minor_version)
      .Field("file_size_bytes", file.file_size_bytes)
      .Field("base_id", file.base_id)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const Fragment& fragment) {
  return f.Record("Fragment")
      .Field("id", fragment.id)
      .Field("files", fragment.files)
      .Field("deletion_file", fragment.deletion_file)
      .Field("row_id_meta", fragment.row_id_meta)
      .Field("physical_rows", fragment.physical_rows)
      .Field("last_updated_at_version_meta", fragment.last_updated_at_version_meta)
      .Field("created_at_version_meta", fragment.created_at_version_meta)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const BasePath& base_path) {
  return f.Record("BasePath")
      .Field("id", base_path.id)
      .Field("name", base_path.name)
      .Field("is_dataset_root", base_path.is_dataset_root)
      .Field("path", base_path.path)
      .Finish();
}

Status FormatDebug(DebugFormatter& f, const IndexMetadata& index) {
  using namespace debug_forms_detail;  // NOLINT(google-build-using-namespace)
  std::optional<FragmentBitmap> bitmap;
  if (index.fragment_bitmap) bitmap.emplace(FragmentBitmap{*index.fragment_bitmap});
  std::optional<DebugAny> details;
  if (index.index_details) details.emplace(DebugAny{*index.index_details});
  std::optional<UtcTime> created_at;
  if (index.created_at_ms) created_at = UtcTime{*index.created_at_ms};
  return f.Record("IndexMetadata")
      .Field("uuid", DebugUuid{index.uuid})
      .Field("fields", index.fields)
      .Field("name", index.name)
      .Field("dataset_version", index.dataset_version)
      .Field("fragment_bitmap", bitmap)
      .Field("index_details", details)
      .Field("index_version", index.index_version)
      .Field("created_at", created_at)
      .Field("base_id", index.base_id)
      .Finish();
}

}  // namespace vantri::quarn
