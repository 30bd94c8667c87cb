// Conversion of captured blocks to mono 32-bit float samples: every integer format is
// divided by a power of two (the most negative value maps to exactly -1.0), and a frame
// of several channels becomes the average of its samples.
#pragma once

#include "audio/capture.hpp"
#include "audio/sample_channel.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quilm::audio {

// One sample to float, in 32-bit float arithmetic.
float sample_to_float(std::int8_t x);
float sample_to_float(std::int16_t x);
float sample_to_float(std::int32_t x);
float sample_to_float(std::uint8_t x);
float sample_to_float(std::uint16_t x);
float sample_to_float(float x);
float sample_to_float(double x);

// True for the formats a stream can be opened in: I8, I16, I32, U8, U16, F32, F64.
bool is_capturable(SampleFormat format);

// Mono mix of interleaved float samples: with fewer than 2 channels the samples unchanged;
// otherwise floor(n / channels) values, each the sum of its frame's samples in channel
// order divided by the channel count. The samples of an incomplete last frame are dropped.
SampleBuffer mix_to_mono(std::span<const float> interleaved, std::size_t channels);

// A captured block (interleaved samples of a capturable format, native byte order) as one
// mono buffer; a trailing partial sample is ignored. Same result as converting every
// sample with sample_to_float and then mixing with mix_to_mono.
SampleBuffer block_to_mono(SampleFormat format, std::span<const std::byte> block,
                           std::size_t channels);

} // namespace quilm::audio
