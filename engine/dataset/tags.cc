#include "engine/dataset/tags.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "engine/core/error.h"
#include "engine/io/client.h"
#include "engine/table/commit.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace vantri::quarn {
namespace tags_detail {

constexpr std::string_view kRefsDir = "_refs";
constexpr std::string_view kTagsDir = "tags";
constexpr std::string_view kBranchesDir = "branches";
constexpr std::string_view kTreeDir = "tree";
constexpr std::string_view kJsonSuffix = ".json";
constexpr std::string_view kRefsTarget = "quarn::dataset::refs";

// Calls `fn(code_point)` for every character of `text`; false when a byte
// sequence is no valid UTF-8 (callers validate names before they get here).
template <typename Fn>
bool ForEachCodePoint(std::string_view text, Fn&& fn) {
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    if (!fn(c)) return true;
  }
  return true;
}

// Unicode Alphabetic or Numeric, or one of '.', '-', '_'.
bool IsRefCharacter(UChar32 c) {
  if (c == '.' || c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool AllRefCharacters(std::string_view text) {
  bool all = true;
  const bool valid = ForEachCodePoint(text, [&](UChar32 c) {
    all = IsRefCharacter(c);
    return all;
  });
  return valid && all;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// RFC 3986 decoding: "%XX" becomes the byte; any other '%' stays.

Status StoreIO(const Status& status, SourceLocation location = SourceLocation::Current()) {
  if (AsQuarnError(status) != nullptr) return status;
  return Error::IO(status, location);
}

// --- JSON records -------------------------------------------------------------

// A record field as the reader fills it.
struct JsonSlot {
  std::string_view key;
  bool optional_text;  // true: optional string; false: required u64
  bool seen = false;
  std::optional<std::string> text;
  uint64_t number = 0;
};

JsonSlot Slot(std::string_view key, bool optional_text) {
  JsonSlot slot{key, optional_text, false, std::nullopt, 0};
  return slot;
}

Status DataError(std::string message, std::optional<json::Position> position) {
  Status error = json::MakeError(json::JsonCode::kData, std::move(message), position);
  return Error::Arrow(error.ToString());
}

std::string_view JsonTypeName(const json::Value& value) {
  switch (value.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return "boolean";
    case json::Type::kNumber:
      return "number";
    case json::Type::kString:
      return "string";
    case json::Type::kArray:
      return "sequence";
    case json::Type::kObject:
      return "map";
  }
  return "value";
}

Status FillSlot(JsonSlot& slot, const json::Value& value) {
  if (slot.optional_text) {
    if (value.is_null()) {
      slot.text.reset();
    } else if (value.type() == json::Type::kString) {
      slot.text = value.string_value();
    } else {
      return DataError(StrFormat("invalid type: {}, expected a string", JsonTypeName(value)),
                       value.end());
    }
  } else {
    std::optional<uint64_t> n = json::AsUInt64(value);
    if (!n.has_value()) {
      return DataError(StrFormat("invalid type: {}, expected u64", JsonTypeName(value)),
                       value.end());
    }
    slot.number = *n;
  }
  slot.seen = true;
  return Status::OK();
}

Status ReadRecord(std::string_view text, std::vector<JsonSlot>& slots) {
  Result<json::Value> parsed = json::Parse(text);
  if (!parsed.ok()) return Error::Arrow(parsed.status().ToString());
  const json::Value& root = *parsed;
  if (root.type() == json::Type::kArray) {
    const std::vector<json::Value>& items = root.array();
    if (items.size() != slots.size()) {
      return DataError(StrFormat("invalid length {}, expected struct with {} elements",
                                 items.size(), slots.size()),
                       root.end());
    }
    for (size_t i = 0; i < slots.size(); ++i) TRY(FillSlot(slots[i], items[i]));
    return Status::OK();
  }
  if (root.type() != json::Type::kObject) {
    return DataError(StrFormat("invalid type: {}, expected a record", JsonTypeName(root)),
                     root.end());
  }
  for (const json::Member& member : root.members()) {
    auto slot = std::find_if(slots.begin(), slots.end(),
                             [&](const JsonSlot& s) { return s.key == member.key; });
    if (slot == slots.end()) continue;
    if (slot->seen) return DataError(StrFormat("duplicate field `{}`", slot->key), member.key_end);
    TRY(FillSlot(*slot, member.value));
  }
  for (const JsonSlot& slot : slots) {
    if (!slot.seen && !slot.optional_text) {
      return DataError(StrFormat("missing field `{}`", slot.key), root.end());
    }
  }
  return Status::OK();
}

Result<std::string> ReadRecordText(const ObjectStore& store, const ObjectPath& path) {
  ASSIGN_OR_RETURN(std::unique_ptr<Reader> reader, store.open(path));
  Result<uint64_t> size = reader->Size();
  if (!size.ok()) return StoreIO(size.status());
  std::string text;
  if (*size > 0) {
    Result<ByteBuffer> bytes = reader->GetRange(0, *size);
    if (!bytes.ok()) return StoreIO(bytes.status());
    text = bytes->ToString();
  }
  const size_t bad = FindInvalidUtf8(text);
  if (bad != std::string_view::npos && bad < text.size()) {
    return Error::CorruptFileMessage(
        path.str(), StrFormat("invalid utf-8 sequence of 1 bytes from index {}", bad));
  }
  return text;
}

Result<ObjectPath> ParsePathText(std::string_view text,
                                 SourceLocation location = SourceLocation::Current()) {
  Result<ObjectPath> path = ObjectPath::Parse(text);
  if (!path.ok()) return Error::IO(path.status(), location);
  return path;
}

}  // namespace tags_detail

// --- Branch locations ---------------------------------------------------------

std::string JoinPathSegment(std::string_view text, std::string_view segment) {
  while (!segment.empty() && segment.front() == '/') segment.remove_prefix(1);
  if (!text.empty() && text.back() == '/') return StrCat(text, segment);
  return StrCat(text, "/", segment);
}

Result<std::string> StripBranchSuffix(std::string_view text, std::string_view branch) {
  std::string suffix = StrFormat("{}/{}", tags_detail::kTreeDir, branch);
  size_t cut = std::string_view::npos;
  if (tags_detail::EndsWith(text, suffix)) {
    cut = text.size() - suffix.size();
  } else {
    std::replace(suffix.begin(), suffix.end(), '/', '\\');
    if (tags_detail::EndsWith(text, suffix)) cut = text.size() - suffix.size();
  }
  if (cut == std::string_view::npos) {
    return Error::InvalidInputMessage(
        StrFormat("Can not find the root location of branch {} by uri {}", branch, text));
  }
  std::string_view root = text.substr(0, cut);
  const char separator = (!root.empty() && root.back() == '/') ? '/' : '\\';
  while (!root.empty() && root.back() == separator) root.remove_suffix(1);
  return std::string(root);
}

Result<BranchLocation> BranchLocation::FindRoot() const {
  if (!branch.has_value()) return *this;
  ASSIGN_OR_RETURN(std::string path_text, StripBranchSuffix(path.str(), *branch));
  ASSIGN_OR_RETURN(std::string uri_text, StripBranchSuffix(uri, *branch));
  ASSIGN_OR_RETURN(ObjectPath root_path, tags_detail::ParsePathText(path_text));
  return BranchLocation{std::move(root_path), std::move(uri_text), std::nullopt};
}

Result<BranchLocation> BranchLocation::FindBranch(const std::optional<std::string>& name) const {
  if (name == branch) return *this;
  ASSIGN_OR_RETURN(BranchLocation root, FindRoot());
  if (!name.has_value() || *name == "main") return root;
  if (name->empty()) return BranchLocation{path, uri, std::string()};
  std::string path_text = JoinPathSegment(root.path.str(), tags_detail::kTreeDir);
  std::string uri_text = JoinPathSegment(root.uri, tags_detail::kTreeDir);
  for (const std::string& segment : SplitBranchSegments(*name)) {
    path_text = JoinPathSegment(path_text, segment);
    uri_text = JoinPathSegment(uri_text, segment);
  }
  ASSIGN_OR_RETURN(ObjectPath branch_path, tags_detail::ParsePathText(path_text));
  return BranchLocation{std::move(branch_path), std::move(uri_text), *name};
}

std::vector<std::string> SplitBranchSegments(std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view piece : StrSplit(name, '/')) out.emplace_back(piece);
  return out;
}

// --- Names --------------------------------------------------------------------

Status ValidateRefName(std::string_view name) {
  if (name.empty()) return Error::InvalidRef("Ref cannot be empty");
  if (!tags_detail::AllRefCharacters(name)) {
    return Error::InvalidRef("Ref characters must be either alphanumeric, '.', '-' or '_'");
  }
  if (name.front() == '.') return Error::InvalidRef("Ref cannot begin with a dot");
  if (name.back() == '.') return Error::InvalidRef("Ref cannot end with a dot");
  if (tags_detail::EndsWith(name, ".lock")) return Error::InvalidRef("Ref cannot end with .lock");
  if (name.find("..") != std::string_view::npos) {
    return Error::InvalidRef("Ref cannot have two consecutive dots");
  }
  return Status::OK();
}

Status ValidateBranchName(std::string_view name) {
  if (name.empty()) return Error::InvalidRef("Branch name cannot be empty");
  if (name.front() == '/' || name.back() == '/') {
    return Error::InvalidRef("Branch name cannot start or end with a '/'");
  }
  if (name.find("//") != std::string_view::npos) {
    return Error::InvalidRef("Branch name cannot contain consecutive '/'");
  }
  if (name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return Error::InvalidRef("Branch name cannot contain '..' or '\\'");
  }
  for (std::string_view segment : StrSplit(name, '/')) {
    if (segment.empty()) {
      return Error::InvalidRef("Branch name cannot have empty segments between '/'");
    }
    if (!tags_detail::AllRefCharacters(segment)) {
      return Error::InvalidRef(StrFormat(
          "Branch segment '{}' contains invalid characters. Only alphanumeric, '.', '-', '_' are "
          "allowed.",
          segment));
    }
  }
  if (name.size() > 4 && tags_detail::EndsWith(name, ".lock")) {
    return Error::InvalidRef("Branch name cannot end with '.lock'");
  }
  if (name == "main") return Error::InvalidRef("Branch name cannot be 'main'");
  return Status::OK();
}

std::string EncodeRefSegment(std::string_view segment) {
  static constexpr std::string_view kEscaped = "\"#%*/<>?[\\]^`{|}~";
  return PercentEncodeIf(segment, [](unsigned char byte) {
    return byte >= 0x80 || byte < 0x20 || byte == 0x7F ||
           kEscaped.find(static_cast<char>(byte)) != std::string_view::npos;
  });
}

ObjectPath TagsDirPath(const ObjectPath& root) {
  return root.Child(tags_detail::kRefsDir).Child(tags_detail::kTagsDir);
}
ObjectPath TagFilePath(const ObjectPath& root, std::string_view name) {
  return TagsDirPath(root).Child(EncodeRefSegment(StrCat(name, tags_detail::kJsonSuffix)));
}
ObjectPath BranchesDirPath(const ObjectPath& root) {
  return root.Child(tags_detail::kRefsDir).Child(tags_detail::kBranchesDir);
}
ObjectPath BranchFilePath(const ObjectPath& root, std::string_view name) {
  return BranchesDirPath(root).Child(EncodeRefSegment(StrCat(name, tags_detail::kJsonSuffix)));
}

// --- Records ------------------------------------------------------------------

std::string TagContentsToJson(const TagContents& tag) {
  json::Value v = json::Value::Object();
  v.Add("branch", json::Value::OptString(tag.branch));
  v.Add("version", json::Value::UInt(tag.version));
  v.Add("manifestSize", json::Value::UInt(tag.manifest_size));
  return json::WritePretty(v);
}

std::string BranchContentsToJson(const BranchContents& branch) {
  json::Value v = json::Value::Object();
  v.Add("parentBranch", json::Value::OptString(branch.parent_branch));
  v.Add("parentVersion", json::Value::UInt(branch.parent_version));
  v.Add("createAt", json::Value::UInt(branch.create_at));
  v.Add("manifestSize", json::Value::UInt(branch.manifest_size));
  return json::WritePretty(v);
}

Result<TagContents> TagContentsFromJson(std::string_view text) {
  std::vector<tags_detail::JsonSlot> slots = {tags_detail::Slot("branch", true),
                                              tags_detail::Slot("version", false),
                                              tags_detail::Slot("manifestSize", false)};
  TRY(tags_detail::ReadRecord(text, slots));
  return TagContents{slots[0].text, slots[1].number, slots[2].number};
}

Result<BranchContents> BranchContentsFromJson(std::string_view text) {
  std::vector<tags_detail::JsonSlot> slots = {
      tags_detail::Slot("parentBranch", true), tags_detail::Slot("parentVersion", false),
      tags_detail::Slot("createAt", false), tags_detail::Slot("manifestSize", false)};
  TRY(tags_detail::ReadRecord(text, slots));
  return BranchContents{slots[0].text, slots[1].number, slots[2].number, slots[3].number};
}

Result<TagContents> ReadTagFile(const ObjectStore& store, const ObjectPath& path) {
  ASSIGN_OR_RETURN(std::string text, tags_detail::ReadRecordText(store, path));
  return TagContentsFromJson(text);
}

Result<BranchContents> ReadBranchFile(const ObjectStore& store, const ObjectPath& path) {
  ASSIGN_OR_RETURN(std::string text, tags_detail::ReadRecordText(store, path));
  return BranchContentsFromJson(text);
}

Result<bool> PutIfAbsent(const ObjectStore& store, const ObjectPath& path,
                         std::string_view content) {
  PutOptions create_only;
  create_only.mode = PutMode::kCreate;
  Result<PutResult> put = store.inner->PutOpts(path, ByteBuffer::CopyOf(content), create_only);
  if (put.ok()) return true;
  if (put.status().Is(StoreErrorCode::kAlreadyExists) ||
      put.status().Is(StoreErrorCode::kPrecondition)) {
    return false;
  }
  return tags_detail::StoreIO(put.status());
}

// --- Tags ---------------------------------------------------------------------

Result<TagContents> Tags::Get(std::string_view name) const {
  TRY(ValidateRefName(name));
  ASSIGN_OR_RETURN(BranchLocation root, refs_.location.FindRoot());
  ObjectPath path = TagFilePath(root.path, name);
  ASSIGN_OR_RETURN(bool exists, refs_.object_store->exists(path));
  if (!exists) return Error::RefNotFound(StrFormat("tag {} does not exist", name));
  return ReadTagFile(*refs_.object_store, path);
}

Result<std::map<std::string, TagContents>> Tags::List() const {
  ASSIGN_OR_RETURN(BranchLocation root, refs_.location.FindRoot());
  ObjectPath dir = TagsDirPath(root.path);
  ASSIGN_OR_RETURN(std::vector<std::string> names, refs_.object_store->read_dir(dir.str()));
  std::map<std::string, TagContents> tags;
  for (const std::string& file_name : names) {
    if (!tags_detail::EndsWith(file_name, tags_detail::kJsonSuffix)) continue;
    // Tag file names are percent-encoded when written; reading the listed
    // name back without decoding would look for a file that does not exist.
    std::string name =
        PercentDecode(file_name.substr(0, file_name.size() - tags_detail::kJsonSuffix.size()));
    if (!IsValidUtf8(name)) {
      LOG_EVENT(LogLevel::kWarn, tags_detail::kRefsTarget, "Failed to decode tag name",
                {"file", file_name});
      continue;
    }
    ASSIGN_OR_RETURN(TagContents contents, ReadTagFile(*refs_.object_store, dir.Child(file_name)));
    tags[std::move(name)] = std::move(contents);
  }
  return tags;
}

Result<TagContents> Tags::ResolveTarget(const TagTarget& target) const {
  std::optional<std::string> branch = target.branch;
  if (branch == "main") branch.reset();
  ASSIGN_OR_RETURN(BranchLocation location, refs_.location.FindBranch(branch));
  ASSIGN_OR_RETURN(ManifestLocation manifest,
                   refs_.commit_handler->VersionLocation(location.path, target.version,
                                                         *refs_.object_store->inner));
  ASSIGN_OR_RETURN(bool exists, refs_.object_store->exists(manifest.path));
  if (!exists) {
    const std::string text = StrCat(branch.value_or("main"), ":", target.version);
    return Error::VersionNotFound(StrFormat("version {} does not exist", text));
  }
  uint64_t size = 0;
  if (manifest.size.has_value()) {
    size = *manifest.size;
  } else {
    ASSIGN_OR_RETURN(size, refs_.object_store->size(manifest.path));
  }
  return TagContents{branch, target.version, size};
}

Status Tags::Create(std::string_view name, const TagTarget& target) const {
  TRY(ValidateRefName(name));
  ASSIGN_OR_RETURN(BranchLocation root, refs_.location.FindRoot());
  ObjectPath path = TagFilePath(root.path, name);
  ASSIGN_OR_RETURN(bool exists, refs_.object_store->exists(path));
  if (exists) return Error::RefConflict(StrFormat("tag {} already exists", name));
  ASSIGN_OR_RETURN(TagContents contents, ResolveTarget(target));
  ASSIGN_OR_RETURN(bool created,
                   PutIfAbsent(*refs_.object_store, path, TagContentsToJson(contents)));
  if (!created) return Error::RefConflict(StrFormat("tag {} already exists", name));
  return Status::OK();
}

Status Tags::Update(std::string_view name, const TagTarget& target) const {
  TRY(ValidateRefName(name));
  ASSIGN_OR_RETURN(BranchLocation root, refs_.location.FindRoot());
  ObjectPath path = TagFilePath(root.path, name);
  ASSIGN_OR_RETURN(bool exists, refs_.object_store->exists(path));
  if (!exists) return Error::RefNotFound(StrFormat("tag {} does not exist", name));
  ASSIGN_OR_RETURN(TagContents contents, ResolveTarget(target));
  return refs_.object_store->put(path, TagContentsToJson(contents)).status();
}

Status Tags::Delete(std::string_view name) const {
  TRY(ValidateRefName(name));
  ASSIGN_OR_RETURN(BranchLocation root, refs_.location.FindRoot());
  ObjectPath path = TagFilePath(root.path, name);
  ASSIGN_OR_RETURN(bool exists, refs_.object_store->exists(path));
  if (!exists) return Error::RefNotFound(StrFormat("tag {} does not exist", name));
  return refs_.object_store->delete_object(path);
}

}  // namespace vantri::quarn
