#include "engine/table/manifest.h"

#include <algorithm>
#include <charconv>

#include "engine/core/error.h"
#include "engine/table/schema_codec.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace manifest_detail {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kPackageVersion = "2.0.0";
constexpr std::string_view kLibraryName = "quarn";

std::optional<uint64_t> ParseNumber(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool IsIdentifierList(std::string_view text, bool numeric_no_leading_zero) {
  if (text.empty()) return false;
  for (std::string_view part : StrSplit(text, '.')) {
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      const bool digit = c >= '0' && c <= '9';
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!digit && !alpha) return false;
      all_digits = all_digits && digit;
    }
    if (numeric_no_leading_zero && all_digits && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

SequenceMeta SequenceFromMessage(pb::Sequence& oneof, bool* present) {
  *present = true;
  if (auto* bytes = std::get_if<std::string>(&oneof)) return std::move(*bytes);
  if (auto* file = std::get_if<pb::ExternalFile>(&oneof)) {
    return ExternalFile{std::move(file->path), file->offset, file->size};
  }
  *present = false;
  return std::string();
}

std::optional<SequenceMeta> ConvertSequence(pb::Sequence& oneof) {
  bool present = false;
  SequenceMeta meta = SequenceFromMessage(oneof, &present);
  if (!present) return std::nullopt;
  return meta;
}

pb::Sequence SequenceToMessage(const std::optional<SequenceMeta>& meta) {
  if (!meta) return std::monostate{};
  if (const auto* bytes = std::get_if<std::string>(&*meta)) return *bytes;
  const auto& file = std::get<ExternalFile>(*meta);
  return pb::ExternalFile{file.path, file.offset, file.size};
}

// Heap bytes of a map of texts: one tree node per entry plus the texts' buffers.
size_t MapBytes(const std::map<std::string, std::string>& map) {
  constexpr size_t kNodeOverhead = 4 * sizeof(void*);
  size_t bytes = map.size() * (sizeof(std::pair<const std::string, std::string>) + kNodeOverhead);
  for (const auto& [k, v] : map) bytes += k.capacity() + v.capacity();
  return bytes;
}

// Heap bytes of a field and its subtree (loaded dictionary values not counted).
size_t FieldBytes(const Field& field) {
  size_t bytes = field.name.capacity() + field.logical_type.text().capacity() +
                 MapBytes(field.metadata) + field.children.capacity() * sizeof(Field);
  for (const Field& child : field.children) bytes += FieldBytes(child);
  return bytes;
}

size_t SequenceBytes(const std::optional<SequenceMeta>& meta) {
  if (!meta) return 0;
  if (const auto* bytes = std::get_if<std::string>(&*meta)) return bytes->capacity();
  return std::get<ExternalFile>(*meta).path.capacity();
}

}  // namespace manifest_detail

// ---------------------------------------------------------------- Versions

std::string SemanticVersion::ToString() const {
  std::string text = StrCat(major, ".", minor, ".", patch);
  if (!prerelease.empty()) StrAppend(&text, "-", prerelease);
  if (!build_metadata.empty()) StrAppend(&text, "+", build_metadata);
  return text;
}

std::optional<SemanticVersion> SemanticVersion::Parse(std::string_view text) {
  using manifest_detail::IsIdentifierList;
  using manifest_detail::ParseNumber;
  SemanticVersion v;
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(text.substr(plus + 1));
    if (!IsIdentifierList(v.build_metadata, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.prerelease = std::string(text.substr(dash + 1));
    if (!IsIdentifierList(v.prerelease, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> parts = StrSplit(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = ParseNumber(parts[0]), minor = ParseNumber(parts[1]), patch = ParseNumber(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

WriterVersion WriterVersion::FromPackageVersion(std::string_view package_version) {
  std::optional<SemanticVersion> parsed = SemanticVersion::Parse(package_version);
  WriterVersion wv;
  wv.library = std::string(manifest_detail::kLibraryName);
  if (!parsed) {
    wv.version = std::string(package_version);
    return wv;
  }
  wv.version = StrCat(parsed->major, ".", parsed->minor, ".", parsed->patch);
  if (!parsed->prerelease.empty()) wv.prerelease = parsed->prerelease;
  if (!parsed->build_metadata.empty()) wv.build_metadata = parsed->build_metadata;
  return wv;
}

WriterVersion WriterVersion::Current() {
  return FromPackageVersion(manifest_detail::kPackageVersion);
}

std::optional<SemanticVersion> WriterVersion::QuarnLibraryVersion() const {
  using manifest_detail::IsIdentifierList;
  if (library != manifest_detail::kLibraryName) return std::nullopt;
  std::optional<SemanticVersion> parsed = SemanticVersion::Parse(version);
  if (!parsed) return std::nullopt;
  if (prerelease) {
    if (!IsIdentifierList(*prerelease, true)) return std::nullopt;
    parsed->prerelease = *prerelease;
  }
  if (build_metadata) {
    if (!IsIdentifierList(*build_metadata, false)) return std::nullopt;
    parsed->build_metadata = *build_metadata;
  }
  return parsed;
}

DataStorageFormat DataStorageFormat::New(QuarnFileVersion version) {
  return DataStorageFormat{"quarn", std::string(FileVersionResolvedText(version))};
}

std::string DataStorageFormat::DebugString() const {
  return StrCat("DataStorageFormat { file_format: ", QuoteString(file_format),
                ", version: ", QuoteString(version), " }");
}

// ---------------------------------------------------------------- Fragments

pb::DataFile DataFile::ToProtobuf() const {
  return pb::DataFile{
      path,   fields, column_indices, file_major_version, file_minor_version, file_size_bytes,
      base_id};
}

DataFile DataFile::FromProtobuf(pb::DataFile m) {
  return DataFile{std::move(m.path),
                  std::move(m.fields),
                  std::move(m.column_indices),
                  m.file_major_version,
                  m.file_minor_version,
                  m.file_size_bytes,
                  m.base_id};
}

Result<Fragment> Fragment::FromProtobuf(pb::DataFragment m) {
  using manifest_detail::ConvertSequence;
  Fragment f;
  f.id = m.id;
  f.files.reserve(m.files.size());
  for (pb::DataFile& file : m.files) f.files.push_back(DataFile::FromProtobuf(std::move(file)));
  if (m.deletion_file) {
    const pb::DeletionFile& d = *m.deletion_file;
    DeletionFile out;
    if (d.file_type == 0) {
      out.file_type = DeletionFileType::kArrowArray;
    } else if (d.file_type == 1) {
      out.file_type = DeletionFileType::kBitmap;
    } else {
      return Error::NotSupported(TextError::Box("Unknown deletion file type"));
    }
    out.read_version = d.read_version;
    out.id = d.id;
    if (d.num_deleted_rows != 0) out.num_deleted_rows = d.num_deleted_rows;
    out.base_id = d.base_id;
    f.deletion_file = out;
  }
  if (m.physical_rows != 0) f.physical_rows = m.physical_rows;
  f.row_id_meta = ConvertSequence(m.row_id_sequence);
  f.last_updated_at_version_meta = ConvertSequence(m.last_updated_at_version_sequence);
  f.created_at_version_meta = ConvertSequence(m.created_at_version_sequence);
  return f;
}

pb::DataFragment Fragment::ToProtobuf() const {
  using manifest_detail::SequenceToMessage;
  pb::DataFragment m;
  m.id = id;
  m.files.reserve(files.size());
  for (const DataFile& file : files) m.files.push_back(file.ToProtobuf());
  if (deletion_file) {
    pb::DeletionFile d;
    d.file_type = deletion_file->file_type == DeletionFileType::kBitmap ? 1 : 0;
    d.read_version = deletion_file->read_version;
    d.id = deletion_file->id;
    d.num_deleted_rows = deletion_file->num_deleted_rows.value_or(0);
    d.base_id = deletion_file->base_id;
    m.deletion_file = d;
  }
  m.physical_rows = physical_rows.value_or(0);
  m.row_id_sequence = SequenceToMessage(row_id_meta);
  m.last_updated_at_version_sequence = SequenceToMessage(last_updated_at_version_meta);
  m.created_at_version_sequence = SequenceToMessage(created_at_version_meta);
  return m;
}

uint64_t Fragment::LiveRows() const {
  if (!physical_rows) return 0;
  if (!deletion_file) return *physical_rows;
  if (!deletion_file->num_deleted_rows) return 0;
  // A count above the physical rows is corrupt; it must not wrap around.
  return *physical_rows - std::min(*physical_rows, *deletion_file->num_deleted_rows);
}

std::vector<uint64_t> ComputeFragmentRowOffsets(const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> offsets;
  offsets.reserve(fragments.size() + 1);
  offsets.push_back(0);
  for (const Fragment& f : fragments) offsets.push_back(offsets.back() + f.LiveRows());
  return offsets;
}

Result<std::optional<QuarnFileVersion>> InferFileVersion(const std::vector<Fragment>& fragments) {
  const DataFile* first = nullptr;
  for (const Fragment& f : fragments) {
    if (!f.files.empty()) {
      first = &f.files.front();
      break;
    }
  }
  if (first == nullptr) return std::optional<QuarnFileVersion>();
  ASSIGN_OR_RETURN(
      QuarnFileVersion candidate,
      FileVersionTryFromMajorMinor(first->file_major_version, first->file_minor_version));
  for (const Fragment& f : fragments) {
    for (const DataFile& file : f.files) {
      ASSIGN_OR_RETURN(QuarnFileVersion v, FileVersionTryFromMajorMinor(file.file_major_version,
                                                                        file.file_minor_version));
      if (FileVersionResolvedText(v) != FileVersionResolvedText(candidate)) {
        return Error::InvalidInputMessage(
            StrFormat("All data files must have the same version.  Detected both {} and {}",
                      FileVersionResolvedText(candidate), FileVersionResolvedText(v)));
      }
    }
  }
  return std::optional<QuarnFileVersion>(candidate);
}

// ---------------------------------------------------------------- Manifest

Result<Manifest> Manifest::FromProtobuf(pb::Manifest m) {
  Manifest out;
  if (m.timestamp) {
    const __int128 ns = static_cast<__int128>(m.timestamp->seconds) *
                            static_cast<__int128>(manifest_detail::kNanosPerSecond) +
                        static_cast<__int128>(m.timestamp->nanos);
    out.timestamp_ns = static_cast<unsigned __int128>(ns);
  }
  out.writer_version =
      m.writer_version
          ? std::optional<WriterVersion>(WriterVersion{std::move(m.writer_version->library),
                                                       std::move(m.writer_version->version),
                                                       std::move(m.writer_version->prerelease),
                                                       std::move(m.writer_version->build_metadata)})
          : std::nullopt;
  auto fragments = std::make_shared<std::vector<Fragment>>();
  fragments->reserve(m.fragments.size());
  for (pb::DataFragment& f : m.fragments) {
    ASSIGN_OR_RETURN(Fragment converted, Fragment::FromProtobuf(std::move(f)));
    fragments->push_back(std::move(converted));
  }
  out.fragment_row_offsets = ComputeFragmentRowOffsets(*fragments);
  if ((m.reader_feature_flags & kFlagStableRowIds) != 0) {
    for (const Fragment& f : *fragments) {
      if (!f.row_id_meta) return Error::Internal("All fragments must have row ids");
    }
  }
  if (m.data_format) {
    out.data_storage_format =
        DataStorageFormat{std::move(m.data_format->file_format), std::move(m.data_format->version)};
  } else {
    ASSIGN_OR_RETURN(std::optional<QuarnFileVersion> inferred, InferFileVersion(*fragments));
    if (!inferred) {
      inferred = (m.writer_feature_flags & kFlagDataFormatV2) != 0 ? QuarnFileVersion::kStable
                                                                   : QuarnFileVersion::kLegacy;
    }
    out.data_storage_format = DataStorageFormat::New(*inferred);
  }
  ASSIGN_OR_RETURN(out.schema, SchemaFromProtobufFields(m.fields, m.schema_metadata));
  for (pb::BasePath& b : m.base_paths) {
    out.base_paths.insert_or_assign(
        b.id, BasePath{b.id, std::move(b.name), b.is_dataset_root, std::move(b.path)});
  }
  out.fragments = std::move(fragments);
  out.version = m.version;
  out.branch = std::move(m.branch);
  out.version_aux_data = m.version_aux_data;
  out.index_section = m.index_section;
  out.transaction_section = m.transaction_section;
  out.reader_feature_flags = m.reader_feature_flags;
  out.writer_feature_flags = m.writer_feature_flags;
  out.max_fragment_id = m.max_fragment_id;
  out.next_row_id = m.next_row_id;
  out.config = std::move(m.config);
  out.table_metadata = std::move(m.table_metadata);
  if (!m.tag.empty()) out.tag = std::move(m.tag);
  if (!m.transaction_file.empty()) out.transaction_file = std::move(m.transaction_file);
  return out;
}

pb::Manifest Manifest::ToProtobuf() const {
  pb::Manifest m;
  m.fields = FieldsToProtobuf(schema.fields);
  m.schema_metadata = schema.metadata;
  m.fragments.reserve(fragments->size());
  for (const Fragment& f : *fragments) m.fragments.push_back(f.ToProtobuf());
  m.version = version;
  m.version_aux_data = version_aux_data;
  m.index_section = index_section;
  m.transaction_section = transaction_section;
  if (timestamp_ns != 0) {
    const unsigned __int128 seconds = timestamp_ns / manifest_detail::kNanosPerSecond;
    const unsigned __int128 nanos = timestamp_ns % manifest_detail::kNanosPerSecond;
    m.timestamp = pb::Timestamp{static_cast<int64_t>(seconds), static_cast<int32_t>(nanos)};
  }
  m.tag = tag.value_or("");
  m.transaction_file = transaction_file.value_or("");
  m.branch = branch;
  m.reader_feature_flags = reader_feature_flags;
  m.writer_feature_flags = writer_feature_flags;
  m.max_fragment_id = max_fragment_id;
  m.next_row_id = next_row_id;
  if (writer_version) {
    m.writer_version =
        pb::WriterVersion{writer_version->library, writer_version->version,
                          writer_version->prerelease, writer_version->build_metadata};
  }
  m.data_format =
      pb::DataStorageFormat{data_storage_format.file_format, data_storage_format.version};
  m.config = config;
  m.table_metadata = table_metadata;
  m.base_paths.reserve(base_paths.size());
  for (const auto& [id, b] : base_paths) {
    m.base_paths.push_back(pb::BasePath{b.id, b.name, b.is_dataset_root, b.path});
  }
  return m;
}

Manifest Manifest::Initial(Schema schema, FragmentList fragments,
                           DataStorageFormat data_storage_format,
                           std::map<uint32_t, BasePath> base_paths) {
  Manifest m;
  m.version = 1;
  m.writer_version = WriterVersion::Current();
  m.schema = std::move(schema);
  m.fragment_row_offsets = ComputeFragmentRowOffsets(*fragments);
  m.fragments = std::move(fragments);
  m.data_storage_format = std::move(data_storage_format);
  m.base_paths = std::move(base_paths);
  return m;
}

Manifest Manifest::Successor(const Manifest& previous, Schema schema, FragmentList fragments) {
  Manifest m;
  m.version = previous.version + 1;
  m.branch = previous.branch;
  m.max_fragment_id = previous.max_fragment_id;
  m.next_row_id = previous.next_row_id;
  m.data_storage_format = previous.data_storage_format;
  m.config = previous.config;
  m.table_metadata = previous.table_metadata;
  m.base_paths = previous.base_paths;
  m.writer_version = WriterVersion::Current();
  m.schema = std::move(schema);
  m.fragment_row_offsets = ComputeFragmentRowOffsets(*fragments);
  m.fragments = std::move(fragments);
  return m;
}

ManifestSummary Manifest::Summary() const {
  ManifestSummary s;
  s.total_fragments = fragments->size();
  for (const Fragment& f : *fragments) {
    s.total_data_files += f.files.size();
    for (const DataFile& file : f.files) s.total_files_size += file.file_size_bytes;
    if (f.deletion_file) {
      ++s.total_deletion_files;
      s.total_deletion_file_rows += f.deletion_file->num_deleted_rows.value_or(0);
    }
    s.total_rows += f.LiveRows();
  }
  s.total_data_file_rows = s.total_rows + s.total_deletion_file_rows;
  return s;
}

std::map<std::string, std::string> ManifestSummary::ToStringMap() const {
  return {
      {"total_fragments", StrCat(total_fragments)},
      {"total_data_files", StrCat(total_data_files)},
      {"total_files_size", StrCat(total_files_size)},
      {"total_deletion_files", StrCat(total_deletion_files)},
      {"total_data_file_rows", StrCat(total_data_file_rows)},
      {"total_deletion_file_rows", StrCat(total_deletion_file_rows)},
      {"total_rows", StrCat(total_rows)},
  };
}

int32_t Manifest::MaxFieldId() const {
  int32_t max_id = -1;
  for (const Field& field : schema.fields) max_id = std::max(max_id, field.MaxId());
  for (const Fragment& f : *fragments) {
    for (const DataFile& file : f.files) {
      for (int32_t id : file.fields) max_id = std::max(max_id, id);
    }
  }
  return max_id;
}

size_t Manifest::DeepSizeOf(DeepSizeContext& context) const {
  using manifest_detail::MapBytes;
  using manifest_detail::SequenceBytes;
  size_t bytes = schema.fields.capacity() * sizeof(Field);
  for (const Field& f : schema.fields) bytes += manifest_detail::FieldBytes(f);
  bytes += MapBytes(schema.metadata) + MapBytes(config) + MapBytes(table_metadata);
  bytes += data_storage_format.file_format.capacity() + data_storage_format.version.capacity();
  if (writer_version) {
    bytes += writer_version->library.capacity() + writer_version->version.capacity();
    if (writer_version->prerelease) bytes += writer_version->prerelease->capacity();
    if (writer_version->build_metadata) bytes += writer_version->build_metadata->capacity();
  }
  for (const auto* text : {&branch, &tag, &transaction_file}) {
    if (*text) bytes += (*text)->capacity();
  }
  bytes += fragment_row_offsets.capacity() * sizeof(uint64_t);
  bytes += base_paths.size() * (sizeof(std::pair<const uint32_t, BasePath>) + 4 * sizeof(void*));
  for (const auto& [id, b] : base_paths) {
    bytes += (b.name ? b.name->capacity() : 0) + 2 * b.path.capacity() + 1;
  }
  if (fragments && context.FirstVisit(fragments.get())) {
    bytes += sizeof(std::vector<Fragment>) + fragments->capacity() * sizeof(Fragment);
    for (const Fragment& f : *fragments) {
      bytes += f.files.capacity() * sizeof(DataFile);
      for (const DataFile& file : f.files) {
        bytes +=
            file.path.capacity() + 4 * file.fields.capacity() + 4 * file.column_indices.capacity();
      }
      bytes += SequenceBytes(f.row_id_meta) + SequenceBytes(f.last_updated_at_version_meta) +
               SequenceBytes(f.created_at_version_meta);
    }
  }
  return bytes;
}

Manifest Manifest::ShallowClone(std::optional<std::string> ref_name, std::string ref_path,
                                uint32_t ref_base_id, std::optional<std::string> branch_name,
                                std::string transaction_file_name) const {
  Manifest m = *this;
  auto cloned = std::make_shared<std::vector<Fragment>>(*fragments);
  for (Fragment& f : *cloned) {
    for (DataFile& file : f.files) {
      if (!file.base_id) file.base_id = ref_base_id;
    }
    if (f.deletion_file && !f.deletion_file->base_id) f.deletion_file->base_id = ref_base_id;
  }
  m.fragments = std::move(cloned);
  m.base_paths.insert_or_assign(
      ref_base_id, BasePath{ref_base_id, std::move(ref_name), true, std::move(ref_path)});
  m.branch = std::move(branch_name);
  m.transaction_file = std::move(transaction_file_name);
  m.tag.reset();
  m.index_section.reset();
  m.transaction_section.reset();
  m.reader_feature_flags = 0;
  m.writer_feature_flags = 0;
  return m;
}

}  // namespace vantri::quarn
