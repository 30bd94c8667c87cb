// "plugin:sound|play" {name}: plays "start", "stop" or "paste", the embedded file
// "/sounds/{name}.wav" that the web view would otherwise play, on the sound server
// (audio/sound_player.hpp). Resolves with null once the sound was heard to its end;
// rejects with "Unknown sound: {name}", a file's decoding error or the sound server's.
#pragma once

#include <chrono>
#include <memory>

#include "audio/sound_player.hpp"
#include "manifest/embedded_assets.hpp"
#include "shell/platform_service.hpp"

namespace quilm::app {

std::unique_ptr<shell::PlatformService> make_sound_service(const manifest::EmbeddedAssets& assets,
                                                           audio::OpenSoundStream open);

} // namespace quilm::app
