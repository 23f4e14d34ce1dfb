// Installs how the full-text index kind turns its stored parameters into
// details, for the inference of details of older index records
// (engine/index/scalar/index_open_details.h), which cannot reach the
// full-text library itself.
//
// Thread safety: may be called from any thread.
#pragma once

namespace vantri::quarn {

// Installs the conversion once per process; later calls do nothing.
void EnsureFullTextDetailsHook();

}  // namespace vantri::quarn
