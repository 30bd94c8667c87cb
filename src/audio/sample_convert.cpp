/*
 * Turns raw interleaved sample blocks of any capturable format into mono float buffers.
 * sample_to_float scales each integer format into roughly -1.0 to 1.0. block_to_mono picks the
 * element type from the format and hands the bytes to convert_block, which reads each sample with
 * memcpy and averages the channels of every frame. is_capturable and block_to_mono accept the same
 * formats; block_to_mono returns an empty buffer for the others.
 */
#include "audio/sample_convert.hpp"

#include <cstring>

namespace quilm::audio {

float sample_to_float(std::int8_t x) {
    // Signed types are divided by the magnitude of their minimum, so -128 maps to exactly -1.0 and
    // 127 to about 0.992.
    return static_cast<float>(x) / 128.0f;
}
float sample_to_float(std::int16_t x) {
    return static_cast<float>(x) / 32768.0f;
}
float sample_to_float(std::int32_t x) {
    // The float cast keeps 24 bits of precision, so 2147483647 first rounds to 2147483648 and
    // comes out as 1.0.
    return static_cast<float>(x) / 2147483648.0f;
}
float sample_to_float(std::uint8_t x) {
    // Unsigned types are shifted by their midpoint first: 0 gives -1.0, 128 gives 0.0, and 255
    // gives about 0.992.
    return (static_cast<float>(x) - 128.0f) / 128.0f;
}
float sample_to_float(std::uint16_t x) {
    return (static_cast<float>(x) - 32768.0f) / 32768.0f;
}
float sample_to_float(float x) {
    return x;
}
float sample_to_float(double x) {
    return static_cast<float>(x);
}

bool is_capturable(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8:
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U8:
    case SampleFormat::U16:
    case SampleFormat::F32:
    case SampleFormat::F64:
        return true;
    case SampleFormat::I64:
    case SampleFormat::U32:
    case SampleFormat::U64:
        return false;
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

namespace {

template <class T> T load(const std::byte* p) {
    T v;
    // memcpy reads a sample from a byte position that may not be aligned for T.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Converts and mixes in one pass; the result equals converting every sample first and
// mixing the floats afterwards, because both add the converted values in channel order.
template <class T>
SampleBuffer convert_block(std::span<const std::byte> block, std::size_t channels) {
    // Trailing bytes that do not make up a whole sample are ignored.
    const std::size_t n = block.size() / sizeof(T);
    const std::byte* p = block.data();
    // Zero channels are treated like one: each sample passes through on its own.
    if (channels < 2) {
        SampleBuffer out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = sample_to_float(load<T>(p + i * sizeof(T)));
        return out;
    }
    // A partial frame at the end is dropped; 7 samples of 3 channels give 2 frames.
    const std::size_t frames = n / channels;
    const float divisor = static_cast<float>(channels);
    SampleBuffer out(frames);
    if (channels == 2) {
        // The common stereo case with a fixed frame size, which the compiler vectorises.
        for (std::size_t k = 0; k < frames; ++k)
            out[k] = (sample_to_float(load<T>(p + 2 * k * sizeof(T))) +
                      sample_to_float(load<T>(p + (2 * k + 1) * sizeof(T)))) /
                     2.0f;
        return out;
    }
    for (std::size_t k = 0; k < frames; ++k) {
        const std::byte* frame = p + k * channels * sizeof(T);
        float sum = sample_to_float(load<T>(frame));
        for (std::size_t c = 1; c < channels; ++c)
            sum += sample_to_float(load<T>(frame + c * sizeof(T)));
        out[k] = sum / divisor;
    }
    return out;
}

} // namespace

SampleBuffer mix_to_mono(std::span<const float> interleaved, std::size_t channels) {
    // Float input takes the same path as an F32 block, viewed as bytes.
    return convert_block<float>(std::as_bytes(interleaved), channels);
}

SampleBuffer block_to_mono(SampleFormat format, std::span<const std::byte> block,
                           std::size_t channels) {
    switch (format) {
    case SampleFormat::I8:
        return convert_block<std::int8_t>(block, channels);
    case SampleFormat::I16:
        return convert_block<std::int16_t>(block, channels);
    case SampleFormat::I32:
        return convert_block<std::int32_t>(block, channels);
    case SampleFormat::U8:
        return convert_block<std::uint8_t>(block, channels);
    case SampleFormat::U16:
        return convert_block<std::uint16_t>(block, channels);
    case SampleFormat::F32:
        return convert_block<float>(block, channels);
    case SampleFormat::F64:
        return convert_block<double>(block, channels);
    // These formats fall out of the switch and give an empty buffer, matching is_capturable's
    // false for them.
    case SampleFormat::I64:
    case SampleFormat::U32:
    case SampleFormat::U64:
        break;
    }
    return {};
}

} // namespace quilm::audio
