// Reading the test fixtures' 16-bit PCM mono WAV files back as float samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quilm::testing {

// The samples of a 16-bit PCM mono WAV file as floats, and its rate.
inline std::vector<float> read_wav_mono(const std::filesystem::path& path, std::uint32_t& rate) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string b = ss.str();
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
        return v;
    };
    rate = u32(24);
    // Walk the chunks to "data" (the fixture may carry others).
    std::size_t at = 12;
    while (at + 8 <= b.size() && b.compare(at, 4, "data") != 0)
        at += 8 + u32(at + 4);
    std::vector<float> samples;
    for (std::size_t i = at + 8; i + 1 < b.size(); i += 2) {
        auto s = static_cast<std::int16_t>(static_cast<unsigned char>(b[i]) |
                                           static_cast<unsigned char>(b[i + 1]) << 8);
        samples.push_back(static_cast<float>(s) / 32768.0f);
    }
    return samples;
}

} // namespace quilm::testing
