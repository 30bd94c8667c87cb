#include "chunking/wav.hpp"

#include <cmath>

namespace quilm::chunking {

std::int16_t float_to_pcm16(float x) {
    if (std::isnan(x))
        return 0;
    const float clamped = std::fmin(std::fmax(x, -1.0f), 1.0f);
    const float scaled = std::fmin(std::fmax(clamped * 32767.0f, -32768.0f), 32767.0f);
    return static_cast<std::int16_t>(scaled);
}

namespace {

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

} // namespace

std::string encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate) {
    const auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());
    std::string out;
    out.reserve(kWavHeaderSize + 2 * samples.size());
    out.append("RIFF");
    put_u32(out, 36 + data_bytes);
    out.append("WAVE");
    out.append("fmt ");
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, sample_rate);
    put_u32(out, 2 * sample_rate);
    put_u16(out, 2);
    put_u16(out, 16);
    out.append("data");
    put_u32(out, data_bytes);
    for (float x : samples)
        put_u16(out, static_cast<std::uint16_t>(float_to_pcm16(x)));
    return out;
}

} // namespace quilm::chunking
