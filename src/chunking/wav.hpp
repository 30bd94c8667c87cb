// The WAV chunk file: a 44-byte RIFF header and 16-bit signed PCM, one channel, at the
// capture rate (nothing is resampled), all fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quilm::chunking {

inline constexpr std::size_t kWavHeaderSize = 44;

// A float sample as 16-bit PCM: clamped to -1.0..1.0, times 32767 (not 32768), truncated
// toward zero; NaN gives 0. So 1.0 gives 32767 and -1.0 gives -32767.
std::int16_t float_to_pcm16(float x);

// The bytes of the whole file: exactly 44 + 2n bytes for n samples at `sample_rate` Hz.
std::string encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate);

} // namespace quilm::chunking
