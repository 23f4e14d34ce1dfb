#include "engine/dataset/dataset.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "engine/core/error.h"
#include "engine/dataset/dataset_internal.h"
#include "engine/dataset/transaction.h"
#include "engine/encoding/version.h"
#include "engine/io/field_dictionary.h"
#include "engine/io/messages.h"
#include "engine/table/commit.h"
#include "engine/table/deletion_file.h"
#include "engine/table/manifest_io.h"
#include "lib/base/env.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::quarn {
namespace dataset_detail {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// The representable dates span the years -262143 to 262142.
constexpr int64_t kMinUnixSeconds = -8334632851200;
constexpr int64_t kMaxUnixSeconds = 8210298412799;
constexpr uint64_t kKnownReaderFlags = 63;

bool IsNotFound(const Status& status) {
  if (status.Is(StoreErrorCode::kNotFound)) return true;
  const Error* e = AsQuarnError(status);
  if (e == nullptr) return false;
  if (e->kind() == ErrorKind::kNotFound) return true;
  return e->kind() == ErrorKind::kIO && e->source().Is(StoreErrorCode::kNotFound);
}

Status AsIO(const Status& status, SourceLocation location = SourceLocation::Current()) {
  if (AsQuarnError(status) != nullptr) return status;
  return Error::IO(status, location);
}

// The length-prefixed message starting at byte `position` of a file of
// `file_size` bytes whose last `tail.size()` bytes are `tail`; nullopt when the
// message does not start inside the tail.
std::optional<Result<ByteBuffer>> MessageFromTail(const ByteBuffer& tail, uint64_t file_size,
                                                  uint64_t position) {
  if (position > file_size || file_size - position > tail.size()) return std::nullopt;
  const size_t start = tail.size() - static_cast<size_t>(file_size - position);
  return ReadMessageBytesFromBuf(tail.Slice(start, tail.size() - start));
}

Bitmap FragmentIds(const Manifest& manifest) {
  Bitmap ids;
  for (const Fragment& fragment : *manifest.fragments) ids.Add(static_cast<uint32_t>(fragment.id));
  return ids;
}

std::string OptionalDebug(const std::optional<std::string>& text) {
  if (!text.has_value()) return "None";
  return StrCat("Some(", QuoteString(*text), ")");
}

std::string OptionalDebug(const std::optional<uint64_t>& number) {
  if (!number.has_value()) return "None";
  return StrCat("Some(", *number, ")");
}

}  // namespace dataset_detail

// --- Small records --------------------------------------------------------------

uint64_t DatasetIndexList::DeepSizeOfChildren(DeepSizeContext& context) const {
  (void)context;
  uint64_t size = entries.capacity() * sizeof(IndexMetadata);
  for (const IndexMetadata& index : entries) {
    size += index.fields.capacity() * sizeof(int32_t) + index.name.capacity();
    if (index.index_details != nullptr) {
      size += index.index_details->type_url.capacity() + index.index_details->value.capacity();
    }
  }
  return size;
}

uint64_t DeepSizeOfChildren(const Manifest& manifest, DeepSizeContext& context) {
  return manifest.DeepSizeOf(context);
}

VersionRef VersionRef::Number(uint64_t version) {
  VersionRef ref;
  ref.kind = Kind::kVersionNumber;
  ref.version = version;
  return ref;
}

VersionRef VersionRef::Version(std::optional<std::string> branch, std::optional<uint64_t> version) {
  VersionRef ref;
  ref.kind = Kind::kVersion;
  ref.branch = std::move(branch);
  ref.version = version;
  return ref;
}

VersionRef VersionRef::Tag(std::string name) {
  VersionRef ref;
  ref.kind = Kind::kTag;
  ref.tag = std::move(name);
  return ref;
}

std::string VersionRef::ToString() const {
  switch (kind) {
    case Kind::kVersionNumber:
      return StrCat(version.value_or(0));
    case Kind::kTag:
      return tag;
    case Kind::kVersion:
      break;
  }
  return StrCat(branch.value_or("main"), ":",
                version.has_value() ? StrCat(*version) : std::string("latest"));
}

std::string VersionRef::DebugString() const {
  switch (kind) {
    case Kind::kVersionNumber:
      return StrFormat("VersionNumber({})", version.value_or(0));
    case Kind::kTag:
      return StrFormat("Tag({})", QuoteString(tag));
    case Kind::kVersion:
      break;
  }
  return StrFormat("Version({}, {})", dataset_detail::OptionalDebug(branch),
                   dataset_detail::OptionalDebug(version));
}

UtcTimestamp UtcTimestamp::FromUnixNanos(unsigned __int128 nanos) {
  const unsigned __int128 seconds = nanos / dataset_detail::kNanosPerSecond;
  if (seconds > static_cast<unsigned __int128>(dataset_detail::kMaxUnixSeconds)) return {};
  return UtcTimestamp{static_cast<int64_t>(seconds),
                      static_cast<uint32_t>(nanos % dataset_detail::kNanosPerSecond)};
}

UtcTimestamp UtcTimestamp::Now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const int64_t per_second = static_cast<int64_t>(dataset_detail::kNanosPerSecond);
  int64_t seconds = ns / per_second;
  int64_t rest = ns % per_second;
  if (rest < 0) {
    rest += per_second;
    --seconds;
  }
  return UtcTimestamp{seconds, static_cast<uint32_t>(rest)};
}

std::string UtcTimestamp::ToString() const {
  // Civil date from days since the epoch (proleptic Gregorian calendar).
  int64_t days = seconds / 86400;
  int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  auto two = [](int64_t v) { return v < 10 ? StrCat("0", v) : StrCat(v); };
  std::string out = StrFormat("{}-{}-{}T{}:{}:{}", year < 1000 ? StrCat("0", year) : StrCat(year),
                              two(month), two(day), two(second_of_day / 3600),
                              two(second_of_day / 60 % 60), two(second_of_day % 60));
  if (nanos != 0) {
    std::string fraction = StrCat(nanos);
    out += "." + std::string(9 - fraction.size(), '0') + fraction;
  }
  return out + "Z";
}

// --- The handle ---------------------------------------------------------------

Dataset::Dataset(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dataset::Dataset(const Dataset& other) = default;
Dataset& Dataset::operator=(const Dataset& other) = default;
Dataset::Dataset(Dataset&& other) noexcept = default;
Dataset& Dataset::operator=(Dataset&& other) noexcept = default;
Dataset::~Dataset() = default;

const std::string& Dataset::uri() const { return impl_->uri; }
const ObjectPath& Dataset::base() const { return impl_->base; }
const std::shared_ptr<const Manifest>& Dataset::manifest() const { return impl_->manifest; }
const ManifestLocation& Dataset::manifest_location() const { return impl_->manifest_location; }
const std::shared_ptr<ObjectStore>& Dataset::object_store() const { return impl_->object_store; }
const std::shared_ptr<CommitHandler>& Dataset::commit_handler() const {
  return impl_->commit_handler;
}
const std::shared_ptr<Session>& Dataset::session() const { return impl_->session; }
const Refs& Dataset::refs() const { return impl_->refs; }
const std::shared_ptr<const Bitmap>& Dataset::fragment_bitmap() const {
  return impl_->fragment_bitmap;
}
const QuarnCache& Dataset::index_cache() const { return impl_->index_cache; }
const QuarnCache& Dataset::metadata_cache() const { return impl_->metadata_cache; }
const std::optional<FileReaderOptions>& Dataset::file_reader_options() const {
  return impl_->file_reader_options;
}
const std::optional<ObjectStoreParams>& Dataset::store_params() const {
  return impl_->store_params;
}

Dataset Dataset::CheckoutManifest(std::shared_ptr<ObjectStore> store, ObjectPath base,
                                  std::string uri, std::shared_ptr<const Manifest> manifest,
                                  ManifestLocation location, std::shared_ptr<Session> session,
                                  std::shared_ptr<CommitHandler> commit_handler,
                                  std::optional<FileReaderOptions> file_reader_options,
                                  std::optional<ObjectStoreParams> store_params) {
  auto impl = std::make_shared<Impl>(Impl{
      .uri = std::move(uri),
      .base = std::move(base),
      .manifest = std::move(manifest),
      .manifest_location = std::move(location),
      .object_store = std::move(store),
      .commit_handler = std::move(commit_handler),
      .session = std::move(session),
      .refs = {},
      .fragment_bitmap = nullptr,
      .index_cache = QuarnCache::NoCache(),
      .metadata_cache = QuarnCache::NoCache(),
      .file_reader_options = std::move(file_reader_options),
      .store_params = std::move(store_params),
  });
  impl->refs = Refs{BranchLocation{impl->base, impl->uri, impl->manifest->branch},
                    impl->object_store, impl->commit_handler};
  impl->metadata_cache = impl->session->file_metadata_cache().WithKeyPrefix(impl->uri);
  impl->index_cache = impl->session->index_cache().WithKeyPrefix(impl->uri);
  impl->fragment_bitmap =
      std::make_shared<const Bitmap>(dataset_detail::FragmentIds(*impl->manifest));
  return Dataset(std::move(impl));
}

void Dataset::ReplaceVersion(std::shared_ptr<const Manifest> manifest, ManifestLocation location) {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->fragment_bitmap = std::make_shared<const Bitmap>(dataset_detail::FragmentIds(*manifest));
  impl->manifest = std::move(manifest);
  impl->manifest_location = std::move(location);
  impl_ = std::move(impl);
}

std::string Dataset::DebugString() const {
  const uint64_t items = impl_->session->index_cache().entry_count() +
                         impl_->session->file_metadata_cache().entry_count() +
                         impl_->session->IndexExtensionNames().size();
  return StrFormat("Dataset { uri: {}, base: {}, version: {}, cache_num_items: {} }",
                   QuoteString(impl_->uri), QuoteString(impl_->base.str()),
                   impl_->manifest->version, items);
}

// --- Loading a manifest -----------------------------------------------------------

Result<Manifest> Dataset::LoadManifest(const ObjectStore& store, const ManifestLocation& location,
                                       std::string_view uri, const Session& session) {
  Result<std::unique_ptr<Reader>> opened = location.size.has_value()
                                               ? store.open_with_size(location.path, *location.size)
                                               : store.open(location.path);
  if (!opened.ok()) {
    if (dataset_detail::IsNotFound(opened.status())) {
      return Error::DatasetNotFound(location.path.str(), opened.status());
    }
    return opened.status();
  }
  Reader& reader = **opened;
  Result<ByteBuffer> tail = ReadLastBlock(reader);
  if (!tail.ok()) {
    if (dataset_detail::IsNotFound(tail.status())) {
      return Error::DatasetNotFound(location.path.str(), tail.status());
    }
    return dataset_detail::AsIO(tail.status());
  }
  TRY(CheckManifestFooter(location.path, tail->view()));
  ASSIGN_OR_RETURN(uint64_t position, ReadMetadataOffset(tail->view()));
  Result<uint64_t> size = reader.Size();
  if (!size.ok()) return dataset_detail::AsIO(size.status());
  const uint64_t file_size = *size;

  std::optional<Result<ByteBuffer>> in_tail =
      dataset_detail::MessageFromTail(*tail, file_size, position);
  Result<ByteBuffer> body =
      in_tail.has_value() ? std::move(*in_tail) : ReadMessageBytes(reader, position);
  if (!body.ok()) return body.status();
  Result<pb::Manifest> message = pb::DecodeManifest(body->view());
  if (!message.ok()) return DecodeFailure(message.status());
  ASSIGN_OR_RETURN(Manifest manifest, Manifest::FromProtobuf(std::move(message).value()));

  if (manifest.reader_feature_flags > dataset_detail::kKnownReaderFlags) {
    return Error::NotSupported(TextError::Box(
        StrFormat("This dataset cannot be read by this version of Quarn. Please upgrade Quarn to "
                  "read this dataset.\n Flags: {}",
                  manifest.reader_feature_flags)));
  }

  if (manifest.index_section.has_value()) {
    std::optional<Result<ByteBuffer>> section =
        dataset_detail::MessageFromTail(*tail, file_size, *manifest.index_section);
    if (section.has_value()) {
      if (!section->ok()) return section->status();
      Result<std::vector<pb::IndexMetadata>> decoded = pb::DecodeIndexSection((*section)->view());
      if (!decoded.ok()) return DecodeFailure(decoded.status());
      ASSIGN_OR_RETURN(std::vector<IndexMetadata> entries,
                       IndexMetadataFromProtobuf(std::move(decoded).value()));
      session.index_cache().WithKeyPrefix(uri).Insert<DatasetIndexList>(
          IndexListKeyText(location.version),
          std::make_shared<const DatasetIndexList>(DatasetIndexList{std::move(entries)}));
    }
  }

  if (manifest.transaction_section.has_value()) {
    std::optional<Result<ByteBuffer>> section =
        dataset_detail::MessageFromTail(*tail, file_size, *manifest.transaction_section);
    if (section.has_value()) {
      if (!section->ok()) return section->status();
      Result<pb::Transaction> decoded = pb::DecodeTransaction((*section)->view());
      if (!decoded.ok()) return DecodeFailure(decoded.status());
      ASSIGN_OR_RETURN(Transaction transaction, Transaction::FromProto(std::move(decoded).value()));
      session.file_metadata_cache().WithKeyPrefix(uri).Insert<Transaction>(
          TransactionKeyText(location.version),
          std::make_shared<const Transaction>(std::move(transaction)));
    }
  }

  if (manifest.data_storage_format.version == "0.1") {
    for (Field& field : manifest.schema.fields) TRY(LoadFieldDictionary(field, reader));
  }
  return manifest;
}

// --- Checkouts ----------------------------------------------------------------------

BranchLocation Dataset::branch_location() const {
  return BranchLocation{impl_->base, impl_->uri, impl_->manifest->branch};
}

Result<BranchLocation> Dataset::FindBranchLocation(const std::optional<std::string>& branch) const {
  return branch_location().FindBranch(branch);
}

Result<Dataset> Dataset::CheckoutVersion(uint64_t version) const {
  return CheckoutBranchVersion(version, impl_->manifest->branch);
}

Result<Dataset> Dataset::CheckoutVersion(const VersionRef& ref) const {
  switch (ref.kind) {
    case VersionRef::Kind::kVersionNumber:
      return CheckoutBranchVersion(ref.version, impl_->manifest->branch);
    case VersionRef::Kind::kVersion:
      return CheckoutBranchVersion(ref.version, ref.branch);
    case VersionRef::Kind::kTag:
      break;
  }
  ASSIGN_OR_RETURN(TagContents tag, tags().Get(ref.tag));
  return CheckoutBranchVersion(tag.version, tag.branch);
}

Result<Dataset> Dataset::CheckoutBranchVersion(std::optional<uint64_t> version,
                                               std::optional<std::string> branch) const {
  ASSIGN_OR_RETURN(BranchLocation target, branch_location().FindBranch(branch));
  Result<ManifestLocation> location =
      version.has_value()
          ? impl_->commit_handler->VersionLocation(target.path, *version,
                                                   *impl_->object_store->inner)
          : impl_->commit_handler->LatestLocation(target.path, *impl_->object_store);
  if (!location.ok()) return location.status();
  const ManifestLocation& own = impl_->manifest_location;
  if (branch == impl_->manifest->branch && location->version == impl_->manifest->version &&
      location->naming_scheme == own.naming_scheme && location->e_tag.has_value() &&
      own.e_tag.has_value() && *location->e_tag == *own.e_tag) {
    return *this;
  }
  ASSIGN_OR_RETURN(Manifest manifest,
                   LoadManifest(*impl_->object_store, *location, target.uri, *impl_->session));
  return CheckoutManifest(impl_->object_store, std::move(target.path), std::move(target.uri),
                          std::make_shared<const Manifest>(std::move(manifest)),
                          std::move(location).value(), impl_->session, impl_->commit_handler,
                          impl_->file_reader_options, impl_->store_params);
}

Result<std::pair<std::shared_ptr<const Manifest>, ManifestLocation>> Dataset::LatestManifest()
    const {
  ASSIGN_OR_RETURN(ManifestLocation location,
                   impl_->commit_handler->LatestLocation(impl_->base, *impl_->object_store));
  const std::string key = ManifestKeyText(
      location.version,
      location.e_tag.has_value() ? std::optional<std::string_view>(*location.e_tag) : std::nullopt);
  if (std::shared_ptr<const Manifest> cached = impl_->metadata_cache.Get<Manifest>(key)) {
    return std::make_pair(std::move(cached), std::move(location));
  }
  const ManifestLocation& own = impl_->manifest_location;
  if (location.version == impl_->manifest->version && location.naming_scheme == own.naming_scheme &&
      location.e_tag.has_value() && own.e_tag.has_value() && *location.e_tag == *own.e_tag) {
    return std::make_pair(impl_->manifest, own);
  }
  ASSIGN_OR_RETURN(Manifest manifest,
                   ReadManifest(*impl_->object_store, location.path, location.size));
  if (manifest.data_storage_format.version == "0.1") {
    Result<std::unique_ptr<Reader>> reader =
        location.size.has_value()
            ? impl_->object_store->open_with_size(location.path, *location.size)
            : impl_->object_store->open(location.path);
    if (!reader.ok()) return reader.status();
    for (Field& field : manifest.schema.fields) TRY(LoadFieldDictionary(field, **reader));
  }
  auto shared = std::make_shared<const Manifest>(std::move(manifest));
  impl_->metadata_cache.Insert<Manifest>(key, shared);
  return std::make_pair(std::move(shared), std::move(location));
}

Status Dataset::CheckoutLatest() {
  ASSIGN_OR_RETURN(auto latest, LatestManifest());
  ReplaceVersion(std::move(latest.first), std::move(latest.second));
  return Status::OK();
}

Result<uint64_t> Dataset::LatestVersionNumber() const {
  ASSIGN_OR_RETURN(ManifestLocation location,
                   impl_->commit_handler->LatestLocation(impl_->base, *impl_->object_store));
  return location.version;
}

namespace dataset_detail {
VersionInfo VersionOf(const Manifest& manifest) {
  return VersionInfo{manifest.version, UtcTimestamp::FromUnixNanos(manifest.timestamp_ns),
                     manifest.Summary().ToStringMap()};
}
}  // namespace dataset_detail

VersionInfo Dataset::Version() const { return dataset_detail::VersionOf(*impl_->manifest); }

Result<std::vector<VersionInfo>> Dataset::ListVersions() const {
  std::unique_ptr<Stream<ManifestLocation>> locations =
      impl_->commit_handler->ManifestLocations(impl_->base, *impl_->object_store, false);
  std::vector<VersionInfo> versions;
  while (std::optional<Result<ManifestLocation>> item = locations->Next()) {
    if (!item->ok()) return item->status();
    ASSIGN_OR_RETURN(Manifest manifest,
                     ReadManifest(*impl_->object_store, (*item)->path, (*item)->size));
    versions.push_back(dataset_detail::VersionOf(manifest));
  }
  std::stable_sort(
      versions.begin(), versions.end(),
      [](const VersionInfo& a, const VersionInfo& b) { return a.version < b.version; });
  return versions;
}

Result<std::pair<std::optional<std::string>, uint64_t>> Dataset::ResolveReference(
    const VersionRef& ref) const {
  switch (ref.kind) {
    case VersionRef::Kind::kVersionNumber:
      return std::make_pair(impl_->manifest->branch, ref.version.value_or(0));
    case VersionRef::Kind::kVersion:
      if (ref.version.has_value()) return std::make_pair(ref.branch, *ref.version);
      {
        ASSIGN_OR_RETURN(BranchLocation location, branch_location().FindBranch(ref.branch));
        ASSIGN_OR_RETURN(ManifestLocation latest, impl_->commit_handler->LatestLocation(
                                                      location.path, *impl_->object_store));
        return std::make_pair(ref.branch, latest.version);
      }
    case VersionRef::Kind::kTag:
      break;
  }
  ASSIGN_OR_RETURN(TagContents tag, tags().Get(ref.tag));
  return std::make_pair(tag.branch, tag.version);
}

// --- Fragments and files --------------------------------------------------------

std::optional<Fragment> Dataset::GetFragment(uint64_t id) const {
  for (const Fragment& fragment : fragments()) {
    if (fragment.id == id) return fragment;
  }
  return std::nullopt;
}

Result<uint64_t> Dataset::CountAllRows() const {
  uint64_t total = 0;
  for (const Fragment& fragment : fragments()) {
    if (!fragment.physical_rows.has_value()) {
      // Counting such a fragment needs its data files read.
      return Error::InvalidInputMessage(
          StrFormat("Fragment {} does not record its physical row count", fragment.id));
    }
    uint64_t deleted = 0;
    if (fragment.deletion_file.has_value()) {
      ASSIGN_OR_RETURN(ObjectPath base, DeletionFileBase(*fragment.deletion_file));
      ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> deletions,
                       ReadCachedDeletionVector(impl_->metadata_cache, *impl_->object_store, base,
                                                fragment.id, *fragment.deletion_file));
      deleted = deletions->Count();
    }
    total += *fragment.physical_rows - std::min(deleted, *fragment.physical_rows);
  }
  return total;
}

namespace dataset_detail {
// The session's registry turns base-path URIs into store paths.
const ObjectStoreRegistry& RegistryOf(const Dataset& dataset) {
  const std::shared_ptr<ObjectStoreRegistry>& registry = dataset.session()->registry();
  return registry != nullptr ? *registry : ObjectStoreRegistry::Global();
}

Result<ObjectPath> BaseDirectory(const Dataset& dataset, const std::optional<uint32_t>& base_id,
                                 std::string_view leaf, std::string_view what,
                                 std::string_view name) {
  if (!base_id.has_value()) return dataset.base().Child(leaf);
  const auto& bases = dataset.manifest()->base_paths;
  auto it = bases.find(*base_id);
  if (it == bases.end()) {
    return Error::InvalidInputMessage(
        StrFormat("base_path id {} not found for {} {}", *base_id, what, name));
  }
  ASSIGN_OR_RETURN(ObjectPath path, ExtractPathFromUri(RegistryOf(dataset), it->second.path));
  return it->second.is_dataset_root ? path.Child(leaf) : path;
}
}  // namespace dataset_detail

Result<ObjectPath> Dataset::DataFileDir(const DataFile& file) const {
  return dataset_detail::BaseDirectory(*this, file.base_id, "data", "data_file", file.path);
}

Result<ObjectPath> Dataset::IndicesDir(const IndexMetadata& index) const {
  return dataset_detail::BaseDirectory(*this, index.base_id, "_indices", "index",
                                       UuidToString(index.uuid));
}

namespace dataset_detail {
std::string DeletionFileDebug(const DeletionFile& file) {
  return StrFormat(
      "DeletionFile { read_version: {}, id: {}, file_type: {}, num_deleted_rows: {}, base_id: {} }",
      file.read_version, file.id,
      file.file_type == DeletionFileType::kArrowArray ? "Array" : "Bitmap",
      OptionalDebug(file.num_deleted_rows),
      file.base_id.has_value() ? StrCat("Some(", *file.base_id, ")") : std::string("None"));
}
}  // namespace dataset_detail

Result<ObjectPath> Dataset::DeletionFileBase(const DeletionFile& file) const {
  if (!file.base_id.has_value()) return impl_->base;
  auto it = impl_->manifest->base_paths.find(*file.base_id);
  if (it == impl_->manifest->base_paths.end()) {
    return Error::InvalidInputMessage(StrFormat("base_path id {} not found for deletion_file {}",
                                                *file.base_id,
                                                dataset_detail::DeletionFileDebug(file)));
  }
  if (!it->second.is_dataset_root) {
    return Error::Internal(StrFormat("base_path id {} is not a dataset root for deletion_file {}",
                                     *file.base_id, dataset_detail::DeletionFileDebug(file)));
  }
  return ExtractPathFromUri(dataset_detail::RegistryOf(*this), it->second.path);
}

BlobVersion Dataset::blob_version() const {
  auto it = impl_->manifest->config.find("quarn.blob.version");
  return it != impl_->manifest->config.end() && it->second == "2" ? BlobVersion::kV2
                                                                  : BlobVersion::kV1;
}

Result<bool> Dataset::IsLegacyStorage() const {
  ASSIGN_OR_RETURN(QuarnFileVersion version,
                   FileVersionFromStr(impl_->manifest->data_storage_format.version));
  return version == QuarnFileVersion::kLegacy;
}

Result<std::shared_ptr<const Transaction>> Dataset::ReadTransaction() const {
  const Manifest& manifest = *impl_->manifest;
  const std::string key = TransactionKeyText(manifest.version);
  if (std::shared_ptr<const Transaction> cached = impl_->metadata_cache.Get<Transaction>(key)) {
    return cached;
  }
  Result<pb::Transaction> message = Status::OK();
  if (manifest.transaction_section.has_value()) {
    const ManifestLocation& location = impl_->manifest_location;
    ASSIGN_OR_RETURN(std::unique_ptr<Reader> reader,
                     location.size.has_value()
                         ? impl_->object_store->open_with_size(location.path, *location.size)
                         : impl_->object_store->open(location.path));
    // Refuses a section with fewer than 4 bytes, or fewer than its stated
    // length, behind the offset ("file size is too small").
    ASSIGN_OR_RETURN(ByteBuffer body, ReadMessageBytes(*reader, *manifest.transaction_section));
    message = pb::DecodeTransaction(body.view());
  } else if (manifest.transaction_file.has_value()) {
    ObjectPath path = TransactionFilePath(impl_->base, *manifest.transaction_file);
    Result<ByteBuffer> bytes = impl_->object_store->read_all(path);
    if (!bytes.ok()) return dataset_detail::AsIO(bytes.status());
    message = pb::DecodeTransaction(bytes->view());
  } else {
    return std::shared_ptr<const Transaction>();
  }
  if (!message.ok()) return DecodeFailure(message.status());
  ASSIGN_OR_RETURN(Transaction transaction, Transaction::FromProto(std::move(message).value()));
  auto shared = std::make_shared<const Transaction>(std::move(transaction));
  impl_->metadata_cache.Insert<Transaction>(key, shared);
  return shared;
}

// --- Settings ---------------------------------------------------------------------

bool ParseBoolSetting(std::string_view text) {
  for (std::string_view yes : {"1", "y", "on", "yes", "true"}) {
    if (EqualsIgnoreAsciiCase(text, yes)) return true;
  }
  return false;
}

bool AutoMigrationEnabled() {
  static const bool enabled = [] {
    EnvLookup value = LookupEnv("QUARN_AUTO_MIGRATION");
    switch (value.state) {
      case EnvLookup::State::kUnset:
      case EnvLookup::State::kInvalidUtf8:
        return true;
      case EnvLookup::State::kEmpty:
      case EnvLookup::State::kValue:
        break;
    }
    return ParseBoolSetting(value.value);
  }();
  return enabled;
}

}  // namespace vantri::quarn
