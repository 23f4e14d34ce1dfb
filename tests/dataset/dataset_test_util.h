// A table directory on the local file system whose versions are written
// through the table layer, for the dataset tests. Data files named by the
// fragments are made-up objects: nothing here reads them as data.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/session.h"
#include "engine/io/object_store.h"
#include "engine/table/commit.h"
#include "engine/table/manifest.h"
#include "tests/testing/engine_errors.h"
#include "tests/testing/testing.h"

namespace vantri::quarn::dataset_testing {

using ::vantri::quarn::testing::ErrorText;
using ::vantri::quarn::testing::KindOf;

inline std::shared_ptr<Session> NewSession() {
  return std::make_shared<Session>(Session::kDefaultIndexCacheSize,
                                   Session::kDefaultMetadataCacheSize,
                                   ObjectStoreRegistry::Default());
}

inline unsigned __int128 NowNanos() {
  return static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
}

// A fragment of `rows` rows in one data file `file` under "data".
inline Fragment MakeFragment(uint64_t id, std::string file, uint64_t rows) {
  Fragment f;
  f.id = id;
  f.files.push_back(DataFile{std::move(file), {0}, {0}, 2, 0, 100, std::nullopt});
  f.physical_rows = rows;
  return f;
}

struct VersionSpec {
  VersionSpec(std::vector<Fragment> fragments = {}, std::optional<std::string> branch = {},
              std::optional<pb::Transaction> transaction = {}, uint64_t reader_feature_flags = 0)
      : fragments(std::move(fragments)),
        branch(std::move(branch)),
        transaction(std::move(transaction)),
        reader_feature_flags(reader_feature_flags) {}
  std::vector<Fragment> fragments;
  std::optional<std::string> branch;
  std::optional<pb::Transaction> transaction;
  uint64_t reader_feature_flags = 0;
  Schema schema;
};

class TestTable {
 public:
  TestTable()
      : uri_(dir_.Join("t.quarn")),
        store_(ObjectStore::Local()),
        base_(ObjectPath::Parse(uri_).value()),
        handler_(CommitHandlerForUri(uri_).value()) {}

  const std::string& uri() const { return uri_; }
  const ObjectPath& base() const { return base_; }
  const std::shared_ptr<ObjectStore>& store() const { return store_; }
  const std::shared_ptr<CommitHandler>& handler() const { return handler_; }

  // Writes `version` at `at` (the table root when absent), stamped now.
  Result<ManifestLocation> Commit(uint64_t version, VersionSpec spec,
                                  std::optional<ObjectPath> at = std::nullopt) {
    Manifest m =
        Manifest::Initial(std::move(spec.schema),
                          std::make_shared<const std::vector<Fragment>>(std::move(spec.fragments)),
                          DataStorageFormat::New(QuarnFileVersion::kStable), {});
    m.version = version;
    m.branch = std::move(spec.branch);
    m.reader_feature_flags = spec.reader_feature_flags;
    m.timestamp_ns = NowNanos();
    return handler_->Commit(m, std::nullopt, at.value_or(base_), *store_, DefaultManifestWriter(),
                            ManifestNamingScheme::kV2, spec.transaction);
  }

  // Puts a made-up data file under the table's "data" directory.
  void PutDataFile(const std::string& name) {
    ASSERT_OK(store_->put(base_.Child("data").Child(name), "not a data file").status());
  }
  bool Exists(const ObjectPath& path) const { return store_->exists(path).value(); }

 private:
  vantri::testing::TempDir dir_;
  std::string uri_;
  std::shared_ptr<ObjectStore> store_;
  ObjectPath base_;
  std::shared_ptr<CommitHandler> handler_;
};

}  // namespace vantri::quarn::dataset_testing
