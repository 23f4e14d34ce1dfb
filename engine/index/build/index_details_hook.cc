#include "engine/index/build/index_details_hook.h"

#include <mutex>
#include <string_view>

#include "engine/index/inverted/inverted_details.h"
#include "engine/index/inverted/params.h"
#include "engine/index/scalar/index_open_details.h"

namespace vantri::quarn {

void EnsureFullTextDetailsHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetFullTextDetailsFromParams([](std::string_view params_json) -> Result<pb::Any> {
      ASSIGN_OR_RETURN(InvertedIndexParams params, InvertedIndexParams::FromJson(params_json));
      return InvertedIndexDetailsToAny(InvertedIndexDetails::FromParams(params));
    });
  });
}

}  // namespace vantri::quarn
