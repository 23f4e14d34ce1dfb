// Where the branches of a table live, the names tags and branches may take,
// their record files under the table root's "_refs" directory, and the
// reference context (`Refs`) through which a dataset handle reaches them.
//
// Layout under the table root R:
//   R/_refs/tags/{name}.json       one `TagContents` per tag
//   R/_refs/branches/{name}.json   one `BranchContents` per branch
//   R/tree/{seg}/.../{seg}         the table directory of a branch
// A record's file name is the name with ".json" appended, percent-encoded as
// one path segment (so "feature/x" is the single file "feature%2Fx.json").
// Records are written whole in one put, two-space pretty JSON with no line
// break after the closing brace, and are never cached: every lookup reads.
//
// Thread safety: `BranchLocation` and the records are plain values; `Refs`,
// `Tags` and `Branches` only read their members and may be used from any
// thread (the store synchronises itself). Nothing is locked between the
// check and the write of an update; creations use create-only writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/io/object_path.h"
#include "engine/io/object_store.h"
#include "lib/base/status.h"

namespace vantri::quarn {

class CommitHandler;

// Where one branch's table directory lives.
struct BranchLocation {
  ObjectPath path;
  std::string uri;
  // Absent for the main branch.
  std::optional<std::string> branch;
  bool operator==(const BranchLocation&) const = default;

  // The location of `name` of the same table: this one when the names are
  // equal, the root for none or "main", this path and URI with the empty
  // name for "", else root/tree/<segments>. Errors as `FindRoot`, and IO when
  // the built path is no valid store path.
  Result<BranchLocation> FindBranch(const std::optional<std::string>& name) const;
  // The main branch's location. InvalidInput "Can not find the root location
  // of branch {} by uri {}" when the path or URI does not end in
  // "tree/<branch>" (with '/' or '\' separators); IO for an unparsable path.
  Result<BranchLocation> FindRoot() const;
};

// `text` with `segment` appended after one '/' (leading '/' of the segment
// dropped; no '/' doubled when `text` already ends in one).
std::string JoinPathSegment(std::string_view text, std::string_view segment);
// `text` without its trailing "tree/<branch>" and the separators before it.
Result<std::string> StripBranchSuffix(std::string_view text, std::string_view branch);

// Name rules; failures are InvalidRef with the broken rule's message.
Status ValidateRefName(std::string_view name);
Status ValidateBranchName(std::string_view name);

// The percent-encoded file-name form of one path segment.
std::string EncodeRefSegment(std::string_view segment);

ObjectPath TagsDirPath(const ObjectPath& root);
ObjectPath TagFilePath(const ObjectPath& root, std::string_view name);
ObjectPath BranchesDirPath(const ObjectPath& root);
ObjectPath BranchFilePath(const ObjectPath& root, std::string_view name);

// The pieces of a branch name between '/' characters, empty pieces included.
std::vector<std::string> SplitBranchSegments(std::string_view name);

struct TagContents {
  std::optional<std::string> branch;
  uint64_t version = 0;
  uint64_t manifest_size = 0;
  bool operator==(const TagContents&) const = default;
};

struct BranchContents {
  std::optional<std::string> parent_branch;
  uint64_t parent_version = 0;
  // Whole seconds since the Unix epoch.
  uint64_t create_at = 0;
  uint64_t manifest_size = 0;
  bool operator==(const BranchContents&) const = default;
};

// The written forms of the records.
std::string TagContentsToJson(const TagContents& tag);
std::string BranchContentsToJson(const BranchContents& branch);
// The read forms: an object (keys in any order, unknown keys skipped, the
// optional branch key may be missing or null) or an array of the values in
// field order. Arrow errors carry the JSON reader's message and position
// ("missing field `version` at line 5 column 1", "duplicate field `version`").
Result<TagContents> TagContentsFromJson(std::string_view text);
Result<BranchContents> BranchContentsFromJson(std::string_view text);

// Reads a whole record file. Errors: the open's error unchanged; IO for a
// failed size or range read; CorruptFile naming the path for bytes that are
// not UTF-8; Arrow for text that is not a valid record.
Result<TagContents> ReadTagFile(const ObjectStore& store, const ObjectPath& path);
Result<BranchContents> ReadBranchFile(const ObjectStore& store, const ObjectPath& path);

// Writes `content` at `path` only when no object is there, with the store's
// create-only put (one atomic step, so object stores without a rename serve
// too). Returns false (leaving nothing behind) when the path was taken,
// whether before or during the call.
Result<bool> PutIfAbsent(const ObjectStore& store, const ObjectPath& path,
                         std::string_view content);

// The reference context of a dataset handle: its own branch location, object
// store and commit handler. Tags and branches are always found under the root.
struct Refs {
  BranchLocation location;
  std::shared_ptr<ObjectStore> object_store;
  std::shared_ptr<CommitHandler> commit_handler;
};

// What a tag points at when it is created or moved.
struct TagTarget {
  // Absent: the main branch.
  std::optional<std::string> branch;
  uint64_t version = 0;
};

// Tag operations over a `Refs`; the view borrows it.
class Tags {
 public:
  explicit Tags(const Refs& refs) : refs_(refs) {}

  // RefNotFound "tag {} does not exist" when the file is missing.
  Result<TagContents> Get(std::string_view name) const;
  // Every tag by name. Listed file names are percent-decoded back into tag
  // names; a file whose name does not decode is skipped with a warning.
  Result<std::map<std::string, TagContents>> List() const;
  // Creates the tag: RefConflict "tag {} already exists" when it exists (also
  // when another creator wins the race); VersionNotFound "version {} does not
  // exist" when the target's manifest is missing.
  Status Create(std::string_view name, const TagTarget& target) const;
  // Moves an existing tag: RefNotFound "tag {} does not exist" otherwise.
  Status Update(std::string_view name, const TagTarget& target) const;
  // RefNotFound "tag {} does not exist" when the file is missing.
  Status Delete(std::string_view name) const;

 private:
  Result<TagContents> ResolveTarget(const TagTarget& target) const;
  const Refs& refs_;
};

// Branch record operations over a `Refs`; the view borrows it.
class Branches {
 public:
  explicit Branches(const Refs& refs) : refs_(refs) {}

  // (name, record) for every record file, in listing order. InvalidRef
  // "Failed to decode branch name: {} due to exception {}" for a ".json"
  // file whose name does not decode to a valid name.
  Result<std::vector<std::pair<std::string, BranchContents>>> ListEntries() const;
  // The same as a map; a name met twice keeps the later record.
  Result<std::map<std::string, BranchContents>> List() const;
  // Writes the record of a new branch made from `version` of `parent`
  // (absent or "main": the main branch). RefConflict "branch {} already
  // exists"; VersionNotFound "Manifest file {} does not exist".
  Status Create(std::string_view name, uint64_t version,
                const std::optional<std::string>& parent) const;
  // Removes the record, then the branch's directory as far as no other
  // branch lies inside it. RefNotFound "Branch {} does not exist" for a
  // missing record unless `force` (then a warning).
  Status Delete(std::string_view name, bool force) const;

 private:
  const Refs& refs_;
};

// The branch name a listed record file names: nullopt for a file that is no
// record (not ending in ".json"), InvalidRef when it does not decode.
Result<std::optional<std::string>> BranchNameFromFileName(std::string_view file_name);

// The directory whose removal deleting `name` allows: the shallowest
// directory on the branch's path under root/tree that no branch of `others`
// passes through; nullopt when another branch lies at or below its path.
Result<std::optional<BranchLocation>> RemovableBranchDirectory(
    std::string_view name, const std::vector<std::string>& others, const BranchLocation& location);

}  // namespace vantri::quarn
