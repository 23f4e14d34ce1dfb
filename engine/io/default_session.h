// The session that engine paths make when they were given none.
#pragma once

#include <memory>

#include "engine/core/session.h"
#include "engine/io/object_store.h"

namespace vantri::quarn {

// A new session with the default cache sizes (6 GiB of index data, 1 GiB of
// file metadata) and a new registry holding the built-in providers. Each call
// makes a session that shares nothing with another.
std::shared_ptr<Session> DefaultSession();

}  // namespace vantri::quarn
