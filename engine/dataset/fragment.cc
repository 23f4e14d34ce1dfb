#include "engine/dataset/fragment.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/dataset/dataset_commit.h"
#include "engine/file/reader.h"
#include "engine/io/scheduler.h"
#include "engine/table/deletion_file.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace vantri::quarn {
namespace fragment_detail {

// One file is read at a time here; the budget only bounds queued reads.
constexpr uint64_t kFooterReadBudget = 16ull << 20;
constexpr size_t kStemBinaryBytes = 3;
constexpr size_t kStemLength = 50;
constexpr size_t kDeletionExamples = 5;

Result<uint64_t> PhysicalRowsFromFile(const CommitTable& table, const Fragment& fragment) {
  if (fragment.files.empty()) {
    return Error::NotFound(StrFormat("Fragment {} does not contain any data", fragment.id));
  }
  const DataFile& first = fragment.files.front();
  const std::vector<int32_t> schema_ids = table.manifest->schema.FieldIds();
  const std::set<int32_t> known(schema_ids.begin(), schema_ids.end());
  bool any_field = false;
  for (int32_t id : first.fields) any_field = any_field || known.count(id) > 0;
  if (!any_field) {
    return Error::Internal(StrFormat(
        "The data file {} did not have any fields contained in the dataset schema", first.path));
  }
  ASSIGN_OR_RETURN(ObjectPath location, DataFileLocation(table, first));
  return DataFileRowCount(*table.store, table.metadata_cache, location);
}

}  // namespace fragment_detail

std::string RandomFileStem() {
  std::array<uint8_t, 16> bytes{};
  Status status = OsRandomBytes(bytes.data(), bytes.size());
  if (!status.ok()) {
    std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n",
                 status.ToString().c_str());
    std::abort();
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string stem;
  stem.reserve(fragment_detail::kStemLength);
  for (size_t i = 0; i < fragment_detail::kStemBinaryBytes; ++i) {
    for (int bit = 7; bit >= 0; --bit) stem.push_back(((bytes[i] >> bit) & 1) ? '1' : '0');
  }
  for (size_t i = fragment_detail::kStemBinaryBytes; i < bytes.size(); ++i) {
    stem.push_back(kHex[bytes[i] >> 4]);
    stem.push_back(kHex[bytes[i] & 0x0f]);
  }
  return stem;
}

namespace fragment_detail {

DeletionVector ExtendDeletionVector(const DeletionVector* current, const Bitmap& offsets) {
  constexpr uint64_t kThreshold = DeletionVector::kBitmapThreshold;
  if (current == nullptr || current->kind() == DeletionVector::Kind::kNoDeletions) {
    // The added count is known exactly: it alone picks the form.
    if (offsets.IsEmpty()) return DeletionVector();
    if (offsets.Cardinality() >= kThreshold) return DeletionVector::FromBitmap(offsets);
    std::vector<uint32_t> values = offsets.ToVector();
    return DeletionVector::FromSet(std::unordered_set<uint32_t>(values.begin(), values.end()));
  }
  if (const std::unordered_set<uint32_t>* set = current->set()) {
    std::unordered_set<uint32_t> grown = *set;
    for (uint32_t offset : offsets.ToVector()) grown.insert(offset);
    if (grown.size() <= kThreshold) return DeletionVector::FromSet(std::move(grown));
    return DeletionVector::FromBitmap(
        Bitmap::FromValues(std::vector<uint32_t>(grown.begin(), grown.end())));
  }
  Bitmap merged = *current->bitmap();
  merged.UnionWith(offsets);
  return DeletionVector::FromBitmap(std::move(merged));
}

}  // namespace fragment_detail

Result<ObjectPath> DataFileLocation(const CommitTable& table, const DataFile& file) {
  ObjectPath root = table.base;
  if (file.base_id.has_value()) {
    auto it = table.manifest->base_paths.find(*file.base_id);
    if (it == table.manifest->base_paths.end()) {
      return Error::InvalidInputMessage(
          StrFormat("base_path id {} not found for data_file {}", *file.base_id, file.path));
    }
    root = ObjectPath::FromLoose(it->second.path);
    if (!it->second.is_dataset_root) return root.ChildEscaped(file.path);
  }
  return root.Child("data").ChildEscaped(file.path);
}

Result<uint64_t> DataFileRowCount(const ObjectStore& store, const QuarnCache& cache,
                                  const ObjectPath& location) {
  // The scheduler only reads through the store's const operations.
  std::shared_ptr<ObjectStore> shared(std::shared_ptr<ObjectStore>{},
                                      const_cast<ObjectStore*>(&store));
  ASSIGN_OR_RETURN(std::shared_ptr<ScanScheduler> scheduler,
                   ScanScheduler::New(shared, fragment_detail::kFooterReadBudget));
  CachedFileSize size{0};
  ASSIGN_OR_RETURN(FileScheduler file, ScanScheduler::OpenFile(scheduler, location, &size));
  ASSIGN_OR_RETURN(std::shared_ptr<const CachedFileMetadata> metadata,
                   CachedFileMetadataFor(cache, file));
  return metadata->num_rows;
}

Result<uint64_t> FileFragment::PhysicalRows() const {
  if (fragment_.files.empty()) {
    return Error::NotFound(StrFormat("Fragment {} does not contain any data", fragment_.id));
  }
  // Counts recorded by writers that do not name themselves are not trusted.
  if (table_.manifest->writer_version.has_value() && fragment_.physical_rows.has_value()) {
    return *fragment_.physical_rows;
  }
  return fragment_detail::PhysicalRowsFromFile(table_, fragment_);
}

Result<std::shared_ptr<const DeletionVector>> FileFragment::GetDeletionVector() const {
  if (!fragment_.deletion_file.has_value()) return std::shared_ptr<const DeletionVector>();
  ASSIGN_OR_RETURN(ObjectPath base, table_.DeletionFileBase(*fragment_.deletion_file));
  return ReadCachedDeletionVector(table_.metadata_cache, *table_.store, base, fragment_.id,
                                  *fragment_.deletion_file);
}

Result<uint64_t> FileFragment::CountDeletions() const {
  if (fragment_.deletion_file.has_value() &&
      fragment_.deletion_file->num_deleted_rows.has_value()) {
    return *fragment_.deletion_file->num_deleted_rows;
  }
  ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> deletions, GetDeletionVector());
  return deletions ? deletions->Count() : 0;
}

Result<uint64_t> FileFragment::CountRows() const {
  ASSIGN_OR_RETURN(uint64_t physical, PhysicalRows());
  ASSIGN_OR_RETURN(uint64_t deleted, CountDeletions());
  return physical - std::min(physical, deleted);
}

namespace fragment_detail {
std::shared_ptr<std::atomic<uint64_t>[]> FileSizeCells(const Fragment& fragment) {
  auto cells = std::make_unique<std::atomic<uint64_t>[]>(fragment.files.size());
  for (size_t i = 0; i < fragment.files.size(); ++i) {
    cells[i].store(fragment.files[i].file_size_bytes, std::memory_order_relaxed);
  }
  return std::shared_ptr<std::atomic<uint64_t>[]>(std::move(cells));
}
}  // namespace fragment_detail

FileFragment::FileFragment(CommitTable table, Fragment fragment)
    : table_(std::move(table)),
      fragment_(std::move(fragment)),
      file_sizes_(fragment_detail::FileSizeCells(fragment_)) {}

FileFragment::FileFragment(std::shared_ptr<const Dataset> dataset, Fragment fragment)
    : table_(CommitTableOf(*dataset)),
      fragment_(std::move(fragment)),
      dataset_(std::move(dataset)),
      file_sizes_(fragment_detail::FileSizeCells(fragment_)) {}

Result<std::shared_ptr<const Dataset>> FileFragment::RequireDataset() const {
  if (dataset_ == nullptr) {
    return Error::Internal(
        StrFormat("Fragment {} was opened without its dataset and cannot be read", fragment_.id));
  }
  return dataset_;
}

Result<std::optional<Fragment>> FileFragment::ExtendDeletions(const Bitmap& offsets) const {
  ASSIGN_OR_RETURN(std::shared_ptr<const Dataset> dataset, RequireDataset());
  ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> current, GetDeletionVector());
  // The loaded vector may be shared through the cache: extend a copy.
  DeletionVector merged = fragment_detail::ExtendDeletionVector(current.get(), offsets);
  ASSIGN_OR_RETURN(uint64_t physical, PhysicalRows());
  const uint64_t length = merged.Count();
  if (length == physical &&
      (physical == 0 || (physical <= std::numeric_limits<uint32_t>::max() &&
                         merged.ContainsRange(0, static_cast<uint32_t>(physical))))) {
    return std::optional<Fragment>();
  }
  if (length >= physical) {
    std::vector<std::string> examples;
    for (uint32_t offset : merged.ToSortedVector()) {
      if (offset < physical) continue;
      examples.push_back(StrCat(offset));
      if (examples.size() == fragment_detail::kDeletionExamples) break;
    }
    return Error::Internal(StrFormat(
        "Deletion vector includes rows that aren't in the fragment. Num physical rows {}; "
        "Deletion vector length: {}; Examples: [{}]",
        physical, length, StrJoin(examples, ", ")));
  }
  Fragment updated = fragment_;
  if (length == 0) {
    updated.deletion_file.reset();
    return std::optional<Fragment>(std::move(updated));
  }
  ASSIGN_OR_RETURN(std::optional<DeletionFile> written,
                   WriteDeletionFile(dataset->base(), fragment_.id, dataset->version_number(),
                                     std::move(merged), *dataset->object_store()));
  updated.deletion_file = std::move(written);
  return std::optional<Fragment>(std::move(updated));
}

std::vector<FileFragment> GetFileFragments(const std::shared_ptr<const Dataset>& dataset) {
  std::vector<FileFragment> out;
  out.reserve(dataset->fragments().size());
  for (const Fragment& fragment : dataset->fragments()) out.emplace_back(dataset, fragment);
  return out;
}

std::optional<FileFragment> GetFileFragment(const std::shared_ptr<const Dataset>& dataset,
                                            uint64_t id) {
  std::optional<Fragment> fragment = dataset->GetFragment(id);
  if (!fragment.has_value()) return std::nullopt;
  return FileFragment(dataset, std::move(*fragment));
}

void InstallFragmentCommitHooks(CommitHooks& hooks) {
  hooks.physical_rows = [](const CommitTable& table, const Fragment& fragment) {
    return fragment_detail::PhysicalRowsFromFile(table, fragment);
  };
}

}  // namespace vantri::quarn
