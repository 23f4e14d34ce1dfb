#include "tests/testing/testing.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/base/strings.h"

namespace vantri::testing {

std::string Describe(const Status& status) {
  return status.ok() ? std::string("OK") : status.error().Debug();
}

void WriteFuzzSeed(std::string_view target, std::string_view name, std::string_view bytes) {
  const char* root = std::getenv("VANTRI_FUZZ_SEEDS");
  if (root == nullptr || *root == '\0') return;
  std::filesystem::path dir = std::filesystem::path(root) / std::string(target);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  std::ofstream out(dir / std::string(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantri-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return StrCat(path_, "/", name); }

}  // namespace vantri::testing
