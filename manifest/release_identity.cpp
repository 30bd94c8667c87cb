/*
 * Returns the two values the build defines as macros.
 */
#include "manifest/release_identity.hpp"

namespace quilm::manifest {

std::string_view release_version() {
    return QUILM_RELEASE_VERSION;
}
std::string_view updater_pubkey() {
    return QUILM_UPDATER_PUBKEY;
}

} // namespace quilm::manifest
