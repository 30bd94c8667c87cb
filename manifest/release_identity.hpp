// What a release build sets: the program's version and the update-signature key (the
// Base64 text of a minisign public-key file). CMake passes them as QUILM_RELEASE_VERSION
// and QUILM_UPDATER_PUBKEY; a program built with other values links its own copy of
// release_identity.cpp, which takes the place of the one in the manifest library.
#pragma once

#include <string_view>

namespace quilm::manifest {

std::string_view release_version();
std::string_view updater_pubkey();

} // namespace quilm::manifest
