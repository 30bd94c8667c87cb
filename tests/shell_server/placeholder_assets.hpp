// The table made from frontend/placeholder by the test build.
#pragma once

#include "manifest/embedded_assets.hpp"

namespace quilm::manifest {
const EmbeddedAssets& placeholder_assets();
}

inline constexpr const char* kPlaceholderDir = QUILM_SOURCE_DIR "/frontend/placeholder";
