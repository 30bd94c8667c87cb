// Used by builds that embed no front end (unit tests of modules that never serve pages).
#include "manifest/embedded_assets.hpp"

namespace quilm::manifest {

const EmbeddedAssets& embedded_assets() {
    static const EmbeddedAssets empty{};
    return empty;
}

} // namespace quilm::manifest
