#include "engine/query/fragment_count.h"

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/query/scanner.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

Result<uint64_t> CountFragmentRows(const FileFragment& fragment,
                                   std::optional<std::string_view> filter) {
  if (!filter.has_value()) return fragment.CountRows();
  if (fragment.dataset() == nullptr) {
    return Error::Internal(StrFormat(
        "Fragment {} was opened without its dataset and cannot be scanned", fragment.id()));
  }
  Scanner scanner = Scanner::ForFragment(fragment.dataset(), fragment.metadata());
  TRY(scanner.Project(std::vector<std::string>{}));
  scanner.WithRowId();
  scanner.Filter(*filter);
  return scanner.CountRows();
}

}  // namespace vantri::quarn
