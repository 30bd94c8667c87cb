/*
 * Turns a chunk's float samples into the bytes of a mono 16-bit PCM WAV file: float_to_pcm16
 * converts each sample, and encode_wav_pcm16 writes the 44-byte header with the little-endian
 * helpers, then the samples.
 */
#include "chunking/wav.hpp"

#include <cmath>
#include <cstring>

namespace quilm::chunking {

// Plain comparisons rather than fmin/fmax, which are library calls that keep the loop
// over a chunk from being vectorised.
std::int16_t float_to_pcm16(float x) {
    // NaN is mapped to 0 first because every comparison with NaN is false, so it would pass both
    // clamps unchanged.
    const float finite = std::isnan(x) ? 0.0f : x;
    const float clamped = finite < -1.0f ? -1.0f : (finite > 1.0f ? 1.0f : finite);
    // For example, 0.5 gives 16383.5, which the cast truncates to 16383.
    const float scaled = clamped * 32767.0f;
    const float bounded = scaled < -32768.0f ? -32768.0f : (scaled > 32767.0f ? 32767.0f : scaled);
    return static_cast<std::int16_t>(bounded);
}

namespace {

// Writes the low byte first whatever the host's byte order is.
void put_u16(char* out, std::uint16_t v) {
    out[0] = static_cast<char>(v & 0xff);
    out[1] = static_cast<char>(v >> 8);
}

void put_u32(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

} // namespace

std::string encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate) {
    const auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());
    std::string out(kWavHeaderSize + 2 * samples.size(), '\0');
    char* p = out.data();
    std::memcpy(p, "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes: for 1000 samples that is 36 + 2000 =
    // 2036.
    put_u32(p + 4, 36 + data_bytes);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    put_u32(p + 16, 16);
    put_u16(p + 20, 1);
    put_u16(p + 22, 1);
    put_u32(p + 24, sample_rate);
    // The byte rate is 2 bytes per frame for one 16-bit channel: 32000 at 16000 Hz.
    put_u32(p + 28, 2 * sample_rate);
    put_u16(p + 32, 2);
    put_u16(p + 34, 16);
    std::memcpy(p + 36, "data", 4);
    put_u32(p + 40, data_bytes);
    p += kWavHeaderSize;
    for (float x : samples) {
        put_u16(p, static_cast<std::uint16_t>(float_to_pcm16(x)));
        p += 2;
    }
    return out;
}

} // namespace quilm::chunking
