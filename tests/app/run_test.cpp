#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "app/run.hpp"

using namespace quilm;

TEST(Run, ADescriptionThatFailsEndsWithExitCode101) {
    auto dir = std::filesystem::temp_directory_path() / "quilm-run-test";
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    bool shell_ran = false;
    testing::internal::CaptureStderr();
    int code = app::run({[]() -> manifest::AppDescription { throw std::runtime_error("bad"); },
                         [&](shell::ShellConfig) {
                             shell_ran = true;
                             return 0;
                         }});
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_FALSE(shell_ran);
    EXPECT_NE(err.find("the generated application description failed during creation"),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(Run, HandsTheDescriptionAndServicesToTheShell) {
    auto dir = std::filesystem::temp_directory_path() / "quilm-run-test2";
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    shell::ShellConfig seen;
    int code = app::run({nullptr, [&](shell::ShellConfig c) {
                             seen = std::move(c);
                             return 7;
                         }});
    EXPECT_EQ(code, 7);
    EXPECT_EQ(seen.description.product_name, "Quilm");
    EXPECT_EQ(seen.description.package.version.text(), "4.7.67");
    ASSERT_EQ(seen.description.windows.size(), 2u);
    EXPECT_EQ(seen.description.windows[0].label, "main");
    EXPECT_FALSE(seen.description.windows[1].visible);
    EXPECT_EQ(seen.paths.log_dir, dir / "com.norvalstead.quilm" / "logs");
    ASSERT_FALSE(seen.services.empty());
    EXPECT_EQ(seen.services.front()->name(), "log");
    // Services keep their fixed order.
    auto order = app::platform_service_order();
    std::size_t pos = 0;
    for (const auto& s : seen.services) {
        while (pos < order.size() && order[pos] != s->name())
            ++pos;
        EXPECT_LT(pos, order.size()) << s->name();
    }
    std::filesystem::remove_all(dir);
}
