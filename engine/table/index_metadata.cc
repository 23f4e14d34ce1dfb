#include "engine/table/index_metadata.h"

#include <cstring>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace index_metadata_detail {

constexpr int64_t kMillisPerDay = 86'400'000;

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The proleptic Gregorian year of a day count since 1970-01-01.
int64_t YearOfDay(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

}  // namespace index_metadata_detail

Result<UuidBytes> UuidFromProtobuf(const pb::Uuid& message) {
  UuidBytes out{};
  if (message.uuid.size() != out.size()) {
    return Error::InvalidInputMessage("Protobuf UUID is malformed");
  }
  std::memcpy(out.data(), message.uuid.data(), out.size());
  return out;
}

std::string UuidToString(const UuidBytes& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[uuid[i] >> 4]);
    text.push_back(kHex[uuid[i] & 0xF]);
  }
  return text;
}

Result<IndexMetadata> IndexMetadata::FromProtobuf(pb::IndexMetadata m) {
  using namespace index_metadata_detail;
  IndexMetadata out;
  if (!m.fragment_bitmap.empty()) {
    size_t consumed = 0;
    Result<Bitmap> bitmap = Bitmap::DeserializePortable(m.fragment_bitmap, &consumed);
    if (!bitmap.ok()) return Error::IO(bitmap.status());
    out.fragment_bitmap = std::move(bitmap).value();
  }
  if (!m.uuid) return Error::InvalidInputMessage("uuid field does not exist in Index metadata");
  ASSIGN_OR_RETURN(out.uuid, UuidFromProtobuf(*m.uuid));
  out.fields = std::move(m.fields);
  out.name = std::move(m.name);
  out.dataset_version = m.dataset_version;
  if (m.index_details)
    out.index_details = std::make_shared<const pb::Any>(std::move(*m.index_details));
  out.index_version = m.index_version.value_or(0);
  out.base_id = m.base_id;
  if (m.created_at) {
    const auto millis = static_cast<int64_t>(*m.created_at);
    const int64_t year = YearOfDay(FloorDiv(millis, kMillisPerDay));
    if (year < kMinYear || year > kMaxYear) {
      return Error::InvalidInputMessage("Invalid timestamp in index metadata");
    }
    out.created_at_ms = millis;
  }
  return out;
}

pb::IndexMetadata IndexMetadata::ToProtobuf() const {
  pb::IndexMetadata m;
  m.uuid = pb::Uuid{std::string(reinterpret_cast<const char*>(uuid.data()), uuid.size())};
  m.fields = fields;
  m.name = name;
  m.dataset_version = dataset_version;
  if (fragment_bitmap) fragment_bitmap->SerializePortable(&m.fragment_bitmap);
  if (index_details) m.index_details = *index_details;
  m.index_version = index_version;
  if (created_at_ms) m.created_at = static_cast<uint64_t>(*created_at_ms);
  m.base_id = base_id;
  return m;
}

Result<std::vector<IndexMetadata>> IndexMetadataFromProtobuf(
    std::vector<pb::IndexMetadata> messages) {
  std::vector<IndexMetadata> out;
  out.reserve(messages.size());
  for (pb::IndexMetadata& m : messages) {
    ASSIGN_OR_RETURN(IndexMetadata entry, IndexMetadata::FromProtobuf(std::move(m)));
    out.push_back(std::move(entry));
  }
  return out;
}

bool AnyIs(const pb::Any& any, std::string_view type_url) {
  const size_t stored_slash = any.type_url.rfind('/');
  if (stored_slash == std::string::npos) return false;
  const std::string_view stored = std::string_view(any.type_url).substr(stored_slash + 1);
  if (!stored.empty() && stored[0] == '.') return false;
  const size_t expected_slash = type_url.rfind('/');
  const std::string_view expected =
      expected_slash == std::string_view::npos ? type_url : type_url.substr(expected_slash + 1);
  return stored == expected;
}

std::vector<IndexMetadata> IndexesByName(const std::vector<IndexMetadata>& indices,
                                         std::string_view name) {
  std::vector<IndexMetadata> out;
  for (const IndexMetadata& entry : indices) {
    if (entry.name == name) out.push_back(entry);
  }
  return out;
}

}  // namespace vantri::quarn
