// The libcurl functions vantri calls, each loading libcurl on its first call.
//
// Only the embedding client and the object-store client speak HTTP, yet
// linking libcurl makes every process load it and the TLS, Kerberos and LDAP
// libraries under it before `main`. These definitions take the place of
// libcurl's: the first call opens libcurl.so.4 and every call forwards to the
// library's own function. When the library cannot be opened, each function
// fails as libcurl does when it cannot start (a null handle, an error code).
//
// Thread safety: the library is opened once, under the static initialisation
// guard; the functions are as thread-safe as libcurl's.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace vantri::lazy_curl {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";
constexpr const char* kNotLoaded = "libcurl could not be loaded";

// Pointers to the library's functions; all null when it did not load.
struct Api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  void (*free)(void*);
};

template <typename F>
bool Bind(void* library, const char* name, F** slot) {
  *slot = reinterpret_cast<F*>(dlsym(library, name));
  return *slot != nullptr;
}

Api Load() {
  Api api{};
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return api;
  Api loaded{};
  const bool complete = Bind(library, "curl_global_init", &loaded.global_init) &&
                        Bind(library, "curl_easy_init", &loaded.easy_init) &&
                        Bind(library, "curl_easy_setopt", &loaded.easy_setopt) &&
                        Bind(library, "curl_easy_perform", &loaded.easy_perform) &&
                        Bind(library, "curl_easy_cleanup", &loaded.easy_cleanup) &&
                        Bind(library, "curl_easy_getinfo", &loaded.easy_getinfo) &&
                        Bind(library, "curl_easy_reset", &loaded.easy_reset) &&
                        Bind(library, "curl_easy_strerror", &loaded.easy_strerror) &&
                        Bind(library, "curl_share_init", &loaded.share_init) &&
                        Bind(library, "curl_share_setopt", &loaded.share_setopt) &&
                        Bind(library, "curl_share_cleanup", &loaded.share_cleanup) &&
                        Bind(library, "curl_slist_append", &loaded.slist_append) &&
                        Bind(library, "curl_slist_free_all", &loaded.slist_free_all) &&
                        Bind(library, "curl_url", &loaded.url) &&
                        Bind(library, "curl_url_cleanup", &loaded.url_cleanup) &&
                        Bind(library, "curl_url_get", &loaded.url_get) &&
                        Bind(library, "curl_url_set", &loaded.url_set) &&
                        Bind(library, "curl_free", &loaded.free);
  // A library lacking one of them is not the one these calls were written
  // against; it stays mapped, unused, for the life of the process.
  return complete ? loaded : api;
}

// The library, opened on first use and kept for the life of the process.
const Api& Curl() {
  static const Api api = Load();
  return api;
}

}  // namespace
}  // namespace vantri::lazy_curl

using vantri::lazy_curl::Curl;

// libcurl declares its variadic functions with an enum before the ellipsis,
// which clang flags for va_start; these enums are passed as int on every ABI
// we build for, so va_start finds the arguments.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  return Curl().global_init != nullptr ? Curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return Curl().easy_init != nullptr ? Curl().easy_init() : nullptr; }

// The argument's type follows from the option's number range, as libcurl
// reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (Curl().easy_setopt == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = Curl().easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = Curl().easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = Curl().easy_setopt(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = Curl().easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = Curl().easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  return Curl().easy_perform != nullptr ? Curl().easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  if (Curl().easy_cleanup != nullptr) Curl().easy_cleanup(curl);
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (Curl().easy_getinfo == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode rc = Curl().easy_getinfo(curl, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

void curl_easy_reset(CURL* curl) {
  if (Curl().easy_reset != nullptr) Curl().easy_reset(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  return Curl().easy_strerror != nullptr ? Curl().easy_strerror(code)
                                         : vantri::lazy_curl::kNotLoaded;
}

CURLSH* curl_share_init() { return Curl().share_init != nullptr ? Curl().share_init() : nullptr; }

// As libcurl reads them: what to share as an int, the lock functions as
// function pointers, the user data as a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (Curl().share_setopt == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = Curl().share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = Curl().share_setopt(share, option, va_arg(args, void (*)()));
      break;
    default:
      rc = Curl().share_setopt(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  return Curl().share_cleanup != nullptr ? Curl().share_cleanup(share) : CURLSHE_INVALID;
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  return Curl().slist_append != nullptr ? Curl().slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Curl().slist_free_all != nullptr) Curl().slist_free_all(list);
}

CURLU* curl_url() { return Curl().url != nullptr ? Curl().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (Curl().url_cleanup != nullptr) Curl().url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return Curl().url_get != nullptr ? Curl().url_get(handle, what, part, flags)
                                   : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return Curl().url_set != nullptr ? Curl().url_set(handle, what, part, flags)
                                   : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
  if (Curl().free != nullptr) Curl().free(p);
}

}  // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
