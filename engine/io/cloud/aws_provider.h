// `AwsStoreProvider`: builds store handles for "s3://" and "s3+ddb://"
// locations (Amazon S3 and S3-compatible services) over `S3Client`.
//
// Two routes, chosen per store by the storage option `kAccessLayerSwitch`
// (the value "true" exactly): by default the S3 settings are read under the
// client's names and aliases (see cloud_options.h) with the credential choice
// of `BuildS3Credentials`; with the switch on they are read from the
// access-layer key table, exactly as written, where a setting given under two
// of its names is refused.
//
// Thread safety: the provider is stateless.
#pragma once

#include <memory>
#include <string>

#include "engine/io/cloud/cloud_options.h"
#include "engine/io/cloud/credentials.h"
#include "engine/io/object_store.h"

namespace vantri::quarn {

// The storage option that selects the access-layer route of every provider
// that offers two.
inline constexpr std::string_view kAccessLayerSwitch = "use_access_layer";
// Endpoints under this host suffix upload multipart objects in parts of one
// constant size.
inline constexpr std::string_view kR2HostSuffix = "r2.cloudflarestorage.com";

class AwsStoreProvider final : public StoreProvider {
 public:
  std::string Name() const override { return "AwsStoreProvider"; }
  Result<std::shared_ptr<ObjectStore>> NewStore(const Url& url,
                                                const ObjectStoreParams& params) override;
};

// `AwsStoreProvider::NewStore` with the environment and the default chains'
// settings given, for tests.
Result<std::shared_ptr<ObjectStore>> NewS3Store(const Url& url, const ObjectStoreParams& params,
                                                const EnvironmentView& env,
                                                const AwsChainSettings& chain);

// The access layer's configuration for `url` and the merged options (first
// name of each setting -> value, with `bucket` and `root` set), or
// InvalidInput "Failed to create S3 operator: {}" / "S3 URL must contain
// bucket name".
Result<std::map<std::string, std::string>> S3AccessLayerConfig(const Url& url,
                                                               const StorageOptionsMap& options);

// The store the access-layer route builds, or InvalidInput "Failed to create
// S3 operator: {}" / "S3 URL must contain bucket name".
Result<std::shared_ptr<ObjectClient>> BuildS3AccessLayerStore(const Url& url,
                                                              const StorageOptionsMap& options,
                                                              const AwsChainSettings& chain);

// The region of the client route: the configured one; none when an endpoint
// is set; else the bucket's, asked of S3.
Result<std::optional<std::string>> ResolveS3StoreRegion(const Url& url,
                                                        const CloudConfigMap& config);

}  // namespace vantri::quarn
