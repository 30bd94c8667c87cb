/*
 * Tests audio sample conversion: single samples of each format to float, interleaved float frames
 * mixed to mono, raw byte blocks of each SampleFormat turned straight into mono, which formats
 * count as capturable, and the format names and error text.
 */
#include "audio/sample_convert.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace quilm::audio {
namespace {

// Copies the samples' in-memory bytes in native byte order, giving the raw block form that
// block_to_mono reads.
template <class T> std::vector<std::byte> bytes_of(std::vector<T> samples) {
    std::vector<std::byte> out(samples.size() * sizeof(T));
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

TEST(SampleConvert, ExtremesOfEveryFormat) {
    struct Case {
        const char* what;
        float got;
        float want;
    };
    // Unsigned values are first shifted by half their range, then scaled like signed ones by
    // 2^(bits-1). For example, U8 255 is (255 - 128) / 128 = 0.9921875, and I16 32767 is 32767 /
    // 32768. I32 max rounds to exactly 1.0f as a float. Float input is not clamped, so 1.5 stays
    // 1.5.
    const Case cases[] = {
        {"U8 0", sample_to_float(std::uint8_t{0}), -1.0f},
        {"U8 128", sample_to_float(std::uint8_t{128}), 0.0f},
        {"U8 255", sample_to_float(std::uint8_t{255}), 0.9921875f},
        {"I8 -128", sample_to_float(std::int8_t{-128}), -1.0f},
        {"I8 127", sample_to_float(std::int8_t{127}), 0.9921875f},
        {"I16 -32768", sample_to_float(std::int16_t{-32768}), -1.0f},
        {"I16 32767", sample_to_float(std::int16_t{32767}), 0.999969482421875f},
        {"U16 0", sample_to_float(std::uint16_t{0}), -1.0f},
        {"U16 32768", sample_to_float(std::uint16_t{32768}), 0.0f},
        {"U16 65535", sample_to_float(std::uint16_t{65535}), 0.999969482421875f},
        {"I32 min", sample_to_float(std::numeric_limits<std::int32_t>::min()), -1.0f},
        {"I32 max", sample_to_float(std::numeric_limits<std::int32_t>::max()), 1.0f},
        {"I32 1<<30", sample_to_float(std::int32_t{1 << 30}), 0.5f},
        {"F32", sample_to_float(1.5f), 1.5f},
        {"F64 rounded", sample_to_float(0.1), 0.1f},
        {"F64 -1", sample_to_float(-1.0), -1.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(SampleConvert, MonoMix) {
    // Each frame's channels are averaged: (0.5 + 0.25) / 2 = 0.375 and (-1 + 1) / 2 = 0.
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.5f, 0.25f, -1.0f, 1.0f}, 2),
              (SampleBuffer{0.375f, 0.0f}));
    // Five samples in two channels: the incomplete last frame is dropped.
    EXPECT_EQ(mix_to_mono(std::vector<float>{1, 3, 5, 7, 9}, 2), (SampleBuffer{2, 6}));
    EXPECT_EQ(mix_to_mono(std::vector<float>{1, 2, 3, 4, 5}, 1), (SampleBuffer{1, 2, 3, 4, 5}));
    // Zero channels is treated like one, and the samples come back unchanged.
    EXPECT_EQ(mix_to_mono(std::vector<float>{1, 2, 6, 9}, 0), (SampleBuffer{1, 2, 6, 9}));
    // Three channels: (0.5 + 1 + 1.5) / 3 = 1, and (3 + 3 + 3) / 3 = 3.
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.5f, 1, 1.5f, 3, 3, 3}, 3),
              (SampleBuffer{1.0f, 3.0f}));
    EXPECT_TRUE(mix_to_mono({}, 2).empty());
}

TEST(SampleConvert, BlocksOfEachFormatMixedToMono) {
    struct Case {
        SampleFormat format;
        std::vector<std::byte> block;
        std::size_t channels;
        SampleBuffer want;
    };
    // Bytes are decoded and mixed in one step. U8 {0, 255} averages -1 and 0.9921875 to
    // -0.00390625. The third I16 sample is an incomplete frame and is dropped. I32 min and max
    // average to 0.
    const Case cases[] = {
        {SampleFormat::I8, bytes_of<std::int8_t>({-128, 64, 127}), 1, {-1.0f, 0.5f, 0.9921875f}},
        {SampleFormat::U8, bytes_of<std::uint8_t>({0, 255, 128, 192}), 2, {-0.00390625f, 0.25f}},
        {SampleFormat::I16, bytes_of<std::int16_t>({-32768, 16384, 8192}), 2, {-0.25f}},
        {SampleFormat::U16, bytes_of<std::uint16_t>({0, 65535}), 1, {-1.0f, 0.999969482421875f}},
        {SampleFormat::I32,
         bytes_of<std::int32_t>(
             {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}),
         2,
         {0.0f}},
        {SampleFormat::F32, bytes_of<float>({0.5f, -0.5f, 0.25f, 0.75f}), 2, {0.0f, 0.5f}},
        {SampleFormat::F64, bytes_of<double>({0.1, 0.3}), 1, {0.1f, 0.3f}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(block_to_mono(c.format, c.block, c.channels), c.want)
            << sample_format_name(c.format);
}

TEST(SampleConvert, EmptyAndPartialBlocks) {
    // An empty block yields an empty buffer.
    EXPECT_TRUE(block_to_mono(SampleFormat::F32, {}, 2).empty());
    // Three bytes of I16 hold one whole sample; the stray byte is ignored.
    auto block = bytes_of<std::int16_t>({16384, 1});
    block.pop_back();
    EXPECT_EQ(block_to_mono(SampleFormat::I16, block, 1), (SampleBuffer{0.5f}));
}

TEST(SampleConvert, CapturableFormatsAndNames) {
    // Seven formats are capturable; I64, U32 and U64 are not.
    for (auto f : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I32, SampleFormat::U8,
                   SampleFormat::U16, SampleFormat::F32, SampleFormat::F64})
        EXPECT_TRUE(is_capturable(f)) << sample_format_name(f);
    for (auto f : {SampleFormat::I64, SampleFormat::U32, SampleFormat::U64})
        EXPECT_FALSE(is_capturable(f)) << sample_format_name(f);
    EXPECT_EQ(sample_format_name(SampleFormat::U32), "U32");
    EXPECT_EQ(unsupported_format_text("U64"), "Unsupported sample format U64");
}

} // namespace
} // namespace quilm::audio
