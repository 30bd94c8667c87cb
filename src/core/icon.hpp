// An image as plain RGBA bytes, row by row: the application's window icon and the
// tray's icons.
#pragma once

#include <cstdint>
#include <vector>

namespace quilm::core {

struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

} // namespace quilm::core
