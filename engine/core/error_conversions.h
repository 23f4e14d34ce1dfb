// The conversions between engine errors and the errors of the columnar layer
// and the SQL layer, wired to those layers' real error codes. They are the
// defaults of the hooks declared in error.h.
#pragma once

#include <string>

#include "engine/core/error.h"

namespace vantri::quarn {

// The columnar layer's schema error carrying `message`.
Status MakeArrowSchemaError(std::string message);
// The class of an error of the SQL layer's domain.
QueryEngineErrorInfo ClassifySqlError(const Status& error);

}  // namespace vantri::quarn
