/*
 * Computes the save dialog's choices that need no display: the folder it opens in, its frame
 * clamped to the work area and centred there, and a name completed with the chosen filter's single
 * extension.
 */
#include "shell/save_dialog.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace quilm::shell {

std::filesystem::path save_dialog_folder(const std::optional<std::filesystem::path>& documents,
                                         const std::filesystem::path& home) {
    std::error_code error;
    // The error_code overload reports a missing or unreadable folder in error instead of throwing;
    // is_directory then returns false and home is used.
    if (documents && !documents->empty() && std::filesystem::is_directory(*documents, error))
        return *documents;
    return home;
}

ScreenRect fit_save_dialog(int wanted_width, int wanted_height, int least_width, int least_height,
                           const ScreenRect& work_area) {
    auto fit = [](int wanted, int least, int room) {
        // Clamping to room first and least second lets least win: a 400-wide minimum in a 300-wide
        // area stays 400.
        return std::max(least, std::min(wanted, room));
    };
    ScreenRect place;
    place.width = fit(wanted_width, least_width, work_area.width);
    place.height = fit(wanted_height, least_height, work_area.height);
    // A frame wider than the area would get a negative offset; clamping it to 0 lays the frame
    // from the area's left edge.
    place.x = work_area.x + std::max(0, (work_area.width - place.width) / 2);
    place.y = work_area.y + std::max(0, (work_area.height - place.height) / 2);
    return place;
}

std::filesystem::path with_filter_extension(const std::filesystem::path& chosen,
                                            const core::FileFilter* filter) {
    if (!filter || filter->extensions.size() != 1)
        return chosen;
    const std::string& extension = filter->extensions.front();
    const std::string name = chosen.filename().string();
    if (extension.empty() || extension == "*" || name.empty())
        return chosen;
    const std::string suffix = "." + extension;
    // Lowers ASCII letters only, so "Notes.CSV" matches ".csv"; other bytes are compared
    // unchanged.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // A name that is only the extension (".csv") is a hidden file's name without one.
    if (name.size() > suffix.size() &&
        std::ranges::equal(std::string_view(name).substr(name.size() - suffix.size()), suffix, {},
                           lower, lower))
        return chosen;
    std::filesystem::path named = chosen;
    named += suffix;
    return named;
}

} // namespace quilm::shell
