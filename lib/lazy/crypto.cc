// The libcrypto functions vantri calls (digests for request signing), each
// loading libcrypto on its first call.
//
// Only requests to cloud object stores are signed, yet linking libcrypto
// makes every process load it and bind its thousands of symbols before
// `main`. These definitions take the place of libcrypto's: the first call
// opens libcrypto.so.3 and every call forwards to the library's own function.
// A process that needs a digest and cannot open the library stops as the
// dynamic loader would have stopped it: a message and exit status 127.
//
// Thread safety: the library is opened once, under the static initialisation
// guard; the functions are as thread-safe as libcrypto's.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace vantri::lazy_crypto {
namespace {

constexpr const char* kLibrary = "libcrypto.so.3";
// The dynamic loader's exit status for a library it cannot load.
constexpr int kLoaderFailure = 127;

struct Api {
  int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  const EVP_MD* (*md5)();
  const EVP_MD* (*sha256)();
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "vantri: cannot load %s: %s\n", kLibrary, what != nullptr ? what : "?");
  std::_Exit(kLoaderFailure);
}

template <typename F>
void Bind(void* library, const char* name, F** slot) {
  *slot = reinterpret_cast<F*>(dlsym(library, name));
  if (*slot == nullptr) Fail(dlerror());
}

Api Load() {
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) Fail(dlerror());
  Api api{};
  Bind(library, "EVP_Digest", &api.digest);
  Bind(library, "EVP_md5", &api.md5);
  Bind(library, "EVP_sha256", &api.sha256);
  return api;
}

// The library, opened on first use and kept for the life of the process.
const Api& Crypto() {
  static const Api api = Load();
  return api;
}

}  // namespace
}  // namespace vantri::lazy_crypto

extern "C" {

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  return vantri::lazy_crypto::Crypto().digest(data, count, md, size, type, impl);
}

const EVP_MD* EVP_md5() { return vantri::lazy_crypto::Crypto().md5(); }

const EVP_MD* EVP_sha256() { return vantri::lazy_crypto::Crypto().sha256(); }

}  // extern "C"
