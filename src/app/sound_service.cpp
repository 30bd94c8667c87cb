/*
 * Answers the "sound" service's "play" call. The name is checked against the three known sounds,
 * and the embedded WAV is decompressed and parsed once and kept in a map. The shared sound then
 * goes to the player, whose completion callback settles the call. Any other command, a missing
 * name or a load failure rejects at once.
 */
#include "app/sound_service.hpp"

#include <array>
#include <fmt/format.h>
#include <map>

#include "core/json_read.hpp"
#include "shell/asset_server.hpp"

namespace quilm::app {

namespace {

// The only names that load accepts; each one maps to the file "/sounds/{name}.wav".
constexpr std::array<std::string_view, 3> kSoundNames = {"start", "stop", "paste"};

class SoundService : public shell::PlatformService {
public:
    SoundService(const manifest::EmbeddedAssets& assets, audio::OpenSoundStream open)
        : assets_(assets), player_(std::move(open)) {}

    std::string_view name() const override { return "sound"; }

    void invoke(shell::ServiceCall& call) override {
        if (call.command != "play")
            return call.responder.reject(shell::unsupported_text(call.full_name));
        auto name = call.arg("name", core::read_string);
        if (!name)
            return call.responder.reject(name.error());
        auto sound = load(*name);
        if (!sound)
            return call.responder.reject(sound.error());
        // A shared pointer makes the completion callback copyable and keeps the responder alive
        // for as long as the player holds that callback.
        auto responder = std::make_shared<core::Responder>(std::move(call.responder));
        player_.play(*name, *sound, [responder](std::expected<void, std::string> heard) {
            if (heard)
                responder->resolve(nullptr);
            else
                responder->reject(heard.error());
        });
    }

private:
    // Decoded once, on the first play of each sound.
    std::expected<std::shared_ptr<const audio::PcmSound>, std::string>
    load(const std::string& name) {
        // Example: "stop" passes and on its first play becomes "/sounds/stop.wav"; "beep" is
        // refused here before any cache or file lookup.
        if (std::find(kSoundNames.begin(), kSoundNames.end(), name) == kSoundNames.end())
            return std::unexpected(fmt::format("Unknown sound: {}", name));
        // Later plays of the same name share the decoded sound already in the map.
        if (auto it = sounds_.find(name); it != sounds_.end())
            return it->second;
        const std::string path = fmt::format("/sounds/{}.wav", name);
        const manifest::EmbeddedFile* file = shell::find_exact(assets_, path);
        if (!file)
            return std::unexpected(fmt::format("{} is not among the program's files", path));
        auto bytes = shell::decompress_asset(*file);
        if (!bytes)
            return std::unexpected(bytes.error());
        auto sound = audio::parse_wav(*bytes);
        if (!sound)
            return std::unexpected(fmt::format("{}: {}", path, sound.error()));
        auto shared = std::make_shared<const audio::PcmSound>(std::move(*sound));
        // Only a fully decoded sound is cached, so a file that fails to load is looked up and
        // decoded again on every play.
        sounds_.emplace(name, shared);
        return shared;
    }

    // Held by reference: the assets must outlive the service.
    const manifest::EmbeddedAssets& assets_;
    std::map<std::string, std::shared_ptr<const audio::PcmSound>> sounds_;
    audio::SoundPlayer player_;
};

} // namespace

std::unique_ptr<shell::PlatformService> make_sound_service(const manifest::EmbeddedAssets& assets,
                                                           audio::OpenSoundStream open) {
    return std::make_unique<SoundService>(assets, std::move(open));
}

} // namespace quilm::app
