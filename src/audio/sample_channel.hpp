// The sample channel of one recording: the microphone sends mono buffers of 32-bit float
// samples at the capture rate, and an absent buffer as its last message, the end marker.
#pragma once

#include "core/channel.hpp"

#include <optional>
#include <vector>

namespace quilm::audio {

// Mono samples of one capture callback, nominally -1.0 to 1.0, in capture order.
using SampleBuffer = std::vector<float>;

// A present buffer is audio; std::nullopt is the end marker (no audio follows it).
using SampleMessage = std::optional<SampleBuffer>;

using SampleSender = core::Sender<SampleMessage>;
using SampleReceiver = core::Receiver<SampleMessage>;

} // namespace quilm::audio
