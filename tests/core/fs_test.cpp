// The data folder's tightening: every folder 0700 and every file 0600, what shuts its
// owner out included, and a link in the data folder's place followed only where the
// user made it to a folder of the user's.
#include "core/fs.hpp"
#include "tests/support/as_plain_owner.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quilm::core {
namespace {

namespace fs = std::filesystem;

// Another user's id for what must not count as the user's own.
constexpr uid_t kOtherUser = 65534;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

// What start-up does with the data folder: made private, then everything in it.
std::optional<std::string> make_private(const fs::path& data) {
    if (auto made = ensure_private_directory(data); !made)
        return made.error();
    if (auto tightened = tighten_private_tree(data); !tightened)
        return tightened.error();
    return std::nullopt;
}

// A folder whose mode shuts its owner out (no reading, or no reading nor entering) is
// still made 0700, and what is in it 0600; so is the data folder itself in that state.
TEST(PrivateTree, FoldersThatShutTheirOwnerOutAreTightened) {
    struct Case {
        const char* what;
        const char* folder; // relative to the data folder; "" is the data folder itself
        unsigned mode;
    };
    for (const Case& c :
         {Case{"unreadable", "web/storage", 0000},
          Case{"write and enter only", "web/storage", 0300},
          Case{"enter only", "web/storage", 0100}, Case{"the data folder unreadable", "", 0000}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir{"fs"};
        const fs::path data = dir.path / "data";
        const fs::path folder = data / c.folder;
        fs::create_directories(data / "web" / "storage");
        std::ofstream(data / "web" / "storage" / "salt") << "salt";
        fs::permissions(data / "web" / "storage" / "salt", fs::perms(0644));
        fs::permissions(folder, fs::perms(c.mode));
        std::optional<std::string> error;
        ASSERT_TRUE(test::as_plain_owner([&] { error = make_private(data); }));
        EXPECT_EQ(error, std::nullopt);
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(mode_of(data / "web" / "storage"), 0700u);
        EXPECT_EQ(mode_of(data / "web" / "storage" / "salt"), 0600u);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    }
}

// The data folder kept elsewhere behind a link: the user's own link to the user's own
// folder is tightened all the way down; a link someone else planted, or one to someone
// else's folder, changes nothing and says why.
TEST(PrivateTree, ALinkInTheDataFoldersPlaceIsFollowedOnlyWhereTheUserMadeIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link or a folder to another user needs root";
    struct Case {
        const char* what;
        bool others_link;
        bool others_folder;
        std::optional<std::string> error;
    };
    for (const Case& c : {Case{"the user's own", false, false, std::nullopt},
                          Case{"a link someone else made", true, false,
                               "Too many levels of symbolic links (os error 40)"},
                          Case{"a link to someone else's folder", false, true,
                               "Operation not permitted (os error 1)"}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir{"fs"};
        const fs::path real = dir.path / "elsewhere";
        const fs::path data = dir.path / "data";
        fs::create_directories(real / "logs");
        std::ofstream(real / "quilm.db") << "history";
        fs::permissions(real, fs::perms(0755));
        fs::permissions(real / "logs", fs::perms(0755));
        fs::permissions(real / "quilm.db", fs::perms(0644));
        fs::create_directory_symlink(real, data);
        if (c.others_link) {
            ASSERT_EQ(::lchown(data.c_str(), kOtherUser, kOtherUser), 0);
        }
        if (c.others_folder) {
            ASSERT_EQ(::chown(real.c_str(), kOtherUser, kOtherUser), 0);
        }
        EXPECT_EQ(make_private(data), c.error);
        const bool followed = !c.error;
        EXPECT_EQ(mode_of(real), followed ? 0700u : 0755u);
        EXPECT_EQ(mode_of(real / "logs"), followed ? 0700u : 0755u);
        EXPECT_EQ(mode_of(real / "quilm.db"), followed ? 0600u : 0644u);
    }
}

} // namespace
} // namespace quilm::core
