// Branch records: listing, creation and deletion (see tags.h).
#include <algorithm>
#include <chrono>

#include "engine/core/error.h"
#include "engine/dataset/tags.h"
#include "engine/table/commit.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace vantri::quarn {
namespace branches_detail {

constexpr std::string_view kBranchRefsTarget = "quarn::dataset::refs";
constexpr std::string_view kBranchJsonSuffix = ".json";

Status DecodeFailed(std::string_view stem, std::string_view description) {
  return Error::InvalidRef(
      StrFormat("Failed to decode branch name: {} due to exception {}", stem, description));
}

bool IsNotFoundError(const Status& status) {
  if (status.Is(StoreErrorCode::kNotFound)) return true;
  const Error* e = AsQuarnError(status);
  if (e == nullptr) return false;
  if (e->kind() == ErrorKind::kNotFound) return true;
  return e->kind() == ErrorKind::kIO && e->source().Is(StoreErrorCode::kNotFound);
}

}  // namespace branches_detail

Result<std::optional<std::string>> BranchNameFromFileName(std::string_view file_name) {
  const std::string_view suffix = branches_detail::kBranchJsonSuffix;
  if (file_name.size() < suffix.size() ||
      file_name.substr(file_name.size() - suffix.size()) != suffix) {
    return std::optional<std::string>();
  }
  const std::string_view stem = file_name.substr(0, file_name.size() - suffix.size());
  const std::string decoded = PercentDecode(stem);
  const size_t bad = FindInvalidUtf8(decoded);
  if (bad != std::string_view::npos && bad < decoded.size()) {
    return branches_detail::DecodeFailed(
        stem, StrFormat("Path \"{}\" contained non-unicode characters: invalid utf-8 sequence of 1 "
                        "bytes from index {}",
                        stem, bad));
  }
  std::string_view rest = decoded;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::optional<std::string>(std::string());
  if (rest.back() == '/') rest.remove_suffix(1);
  for (std::string_view segment : StrSplit(rest, '/')) {
    if (segment.empty()) {
      return branches_detail::DecodeFailed(
          stem, StrFormat("Path \"{}\" contained empty path segment", decoded));
    }
    std::string_view illegal;
    if (segment == "." || segment == "..") {
      illegal = segment;
    } else {
      for (size_t i = 0; i < segment.size(); ++i) {
        const auto byte = static_cast<uint8_t>(segment[i]);
        if (byte < 0x20 || byte == 0x7F) {
          illegal = segment.substr(i, 1);
          break;
        }
      }
    }
    if (!illegal.empty()) {
      return branches_detail::DecodeFailed(
          stem, StrFormat("Error parsing Path \"{}\": Encountered illegal character sequence "
                          "\"{}\" whilst parsing path segment \"{}\"",
                          decoded, illegal, segment));
    }
  }
  return std::optional<std::string>(std::string(rest));
}

Result<std::optional<BranchLocation>> RemovableBranchDirectory(
    std::string_view name, const std::vector<std::string>& others, const BranchLocation& location) {
  const std::vector<std::string> segments = SplitBranchSegments(name);
  size_t shared_most = 0;
  for (const std::string& other : others) {
    const std::vector<std::string> theirs = SplitBranchSegments(other);
    size_t shared = 0;
    while (shared < segments.size() && shared < theirs.size() &&
           segments[shared] == theirs[shared]) {
      ++shared;
    }
    shared_most = std::max(shared_most, shared);
  }
  const size_t keep = shared_most + 1;
  if (keep > segments.size()) return std::optional<BranchLocation>();
  ASSIGN_OR_RETURN(BranchLocation root, location.FindRoot());
  // Built directly under "tree": a first segment "main" must never resolve to
  // the table root.
  std::string path_text = JoinPathSegment(root.path.str(), "tree");
  std::string uri_text = JoinPathSegment(root.uri, "tree");
  std::vector<std::string_view> relative;
  for (size_t i = 0; i < keep; ++i) {
    path_text = JoinPathSegment(path_text, segments[i]);
    uri_text = JoinPathSegment(uri_text, segments[i]);
    relative.push_back(segments[i]);
  }
  Result<ObjectPath> path = ObjectPath::Parse(path_text);
  if (!path.ok()) return Error::IO(path.status());
  return std::optional<BranchLocation>(
      BranchLocation{std::move(path).value(), std::move(uri_text), StrJoin(relative, "/")});
}

Result<std::vector<std::pair<std::string, BranchContents>>> Branches::ListEntries() const {
  ASSIGN_OR_RETURN(BranchLocation root, refs_.location.FindRoot());
  const ObjectPath dir = BranchesDirPath(root.path);
  ASSIGN_OR_RETURN(std::vector<std::string> names, refs_.object_store->read_dir(dir.str()));
  std::vector<std::string> branch_names;
  for (const std::string& file_name : names) {
    ASSIGN_OR_RETURN(std::optional<std::string> branch, BranchNameFromFileName(file_name));
    if (branch.has_value()) branch_names.push_back(std::move(*branch));
  }
  std::vector<std::pair<std::string, BranchContents>> entries;
  entries.reserve(branch_names.size());
  for (std::string& branch : branch_names) {
    ASSIGN_OR_RETURN(BranchContents contents,
                     ReadBranchFile(*refs_.object_store, BranchFilePath(root.path, branch)));
    entries.emplace_back(std::move(branch), std::move(contents));
  }
  return entries;
}

Result<std::map<std::string, BranchContents>> Branches::List() const {
  ASSIGN_OR_RETURN(auto entries, ListEntries());
  std::map<std::string, BranchContents> map;
  for (auto& [name, contents] : entries) map[std::move(name)] = std::move(contents);
  return map;
}

Status Branches::Create(std::string_view name, uint64_t version,
                        const std::optional<std::string>& parent) const {
  TRY(ValidateBranchName(name));
  std::optional<std::string> parent_branch = parent;
  if (parent_branch == "main") parent_branch.reset();
  ASSIGN_OR_RETURN(BranchLocation root, refs_.location.FindRoot());
  const ObjectPath path = BranchFilePath(root.path, name);
  ASSIGN_OR_RETURN(bool exists, refs_.object_store->exists(path));
  if (exists) return Error::RefConflict(StrFormat("branch {} already exists", name));
  ASSIGN_OR_RETURN(BranchLocation parent_location, refs_.location.FindBranch(parent_branch));
  ASSIGN_OR_RETURN(ManifestLocation manifest,
                   refs_.commit_handler->VersionLocation(parent_location.path, version,
                                                         *refs_.object_store->inner));
  ASSIGN_OR_RETURN(bool manifest_exists, refs_.object_store->exists(manifest.path));
  if (!manifest_exists) {
    return Error::VersionNotFound(
        StrFormat("Manifest file {} does not exist", manifest.path.str()));
  }
  uint64_t manifest_size = 0;
  if (manifest.size.has_value()) {
    manifest_size = *manifest.size;
  } else {
    ASSIGN_OR_RETURN(manifest_size, refs_.object_store->size(manifest.path));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  BranchContents contents{
      parent_branch, version,
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()),
      manifest_size};
  ASSIGN_OR_RETURN(bool created,
                   PutIfAbsent(*refs_.object_store, path, BranchContentsToJson(contents)));
  if (!created) return Error::RefConflict(StrFormat("branch {} already exists", name));
  return Status::OK();
}

Status Branches::Delete(std::string_view name, bool force) const {
  TRY(ValidateBranchName(name));
  ASSIGN_OR_RETURN(BranchLocation root, refs_.location.FindRoot());
  const ObjectPath path = BranchFilePath(root.path, name);
  ASSIGN_OR_RETURN(bool exists, refs_.object_store->exists(path));
  if (exists) {
    TRY(refs_.object_store->delete_object(path));
  } else if (!force) {
    return Error::RefNotFound(StrFormat("Branch {} does not exist", name));
  } else {
    LOG_EVENT(LogLevel::kWarn, branches_detail::kBranchRefsTarget,
              StrFormat("BranchContents of {} does not exist", name));
  }
  ASSIGN_OR_RETURN(auto remaining, List());
  std::vector<std::string> others;
  for (const auto& [other, contents] : remaining) others.push_back(other);
  ASSIGN_OR_RETURN(std::optional<BranchLocation> dir,
                   RemovableBranchDirectory(name, others, refs_.location));
  if (!dir.has_value()) return Status::OK();
  Status removed = refs_.object_store->remove_dir_all(dir->path.str());
  if (removed.ok()) return Status::OK();
  if (branches_detail::IsNotFoundError(removed)) {
    LOG_EVENT(LogLevel::kDebug, branches_detail::kBranchRefsTarget,
              StrFormat("Branch directory already deleted: {}", removed.ToString()));
    return Status::OK();
  }
  return removed;
}

}  // namespace vantri::quarn
