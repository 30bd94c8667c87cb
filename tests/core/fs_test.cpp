// The data folder's tightening: every folder 0700 and every file 0600, what shuts its
// owner out included, and a link in the data folder's place followed only where the
// user made it to a folder of the user's.
#include "core/fs.hpp"
#include "tests/support/as_plain_owner.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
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
    if (auto made = open_private_directory(data); !made)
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

namespace quilm::core {
namespace {

// The link is read from the object that was checked: where the data folder's link is
// swapped again and again between the user's own link and one someone else made (to
// another folder of the user's, whose parent the other user may write), no start ever
// follows the planted one, so that folder is never made private nor used.
TEST(PrivateTree, ALinkSwappedAfterItsCheckIsNeverFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    test::TempDir dir{"fs"};
    const fs::path mine = dir.path / "kept-elsewhere";
    const fs::path home = dir.path / "home";
    const fs::path data = dir.path / "data";
    fs::create_directories(mine);
    fs::create_directories(home);
    fs::permissions(home, fs::perms(0755));
    fs::create_directory_symlink(mine, dir.path / "own-link");
    fs::create_directory_symlink(home, dir.path / "planted-link");
    ASSERT_EQ(::lchown((dir.path / "planted-link").c_str(), kOtherUser, kOtherUser), 0);
    fs::create_directory_symlink(mine, data);
    struct stat mine_st {};
    ASSERT_EQ(::stat(mine.c_str(), &mine_st), 0);
    std::atomic<bool> stop{false};
    // Each swap puts a copy of one of the two links in the data folder's place at once.
    std::thread swapper([&] {
        for (unsigned i = 0; !stop; ++i) {
            const fs::path from = dir.path / (i % 2 ? "own-link" : "planted-link");
            const fs::path copy = dir.path / "next";
            ::unlink(copy.c_str());
            std::error_code ec;
            fs::copy_symlink(from, copy, ec);
            if (i % 2 == 0)
                (void)::lchown(copy.c_str(), kOtherUser, kOtherUser);
            ::rename(copy.c_str(), data.c_str());
        }
    });
    int followed_planted = 0;
    for (int i = 0; i < 3000; ++i) {
        auto folder = open_private_directory(data);
        struct stat st {};
        if (folder && ::fstat(folder->get(), &st) == 0 &&
            (st.st_dev != mine_st.st_dev || st.st_ino != mine_st.st_ino))
            ++followed_planted;
        if (i % 3 == 0)
            (void)open_private_directory(data);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(followed_planted, 0);
    EXPECT_EQ(mode_of(home), 0755u) << "the planted link's folder was made private";
}

// A link whose text is relative names a folder beside the link, as the system reads it,
// wherever the program was started from.
TEST(PrivateTree, ALinkWithARelativeTextIsReadFromItsOwnFolder) {
    test::TempDir dir{"fs"};
    fs::create_directories(dir.path / "share" / "kept");
    fs::permissions(dir.path / "share" / "kept", fs::perms(0755));
    fs::create_directory_symlink("kept", dir.path / "share" / "data");
    auto folder = open_private_directory(dir.path / "share" / "data");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(mode_of(dir.path / "share" / "kept"), 0700u);
    std::ofstream(descriptor_path(folder->get()) / "quilm.db") << "history";
    EXPECT_TRUE(fs::exists(dir.path / "share" / "kept" / "quilm.db"));
}

} // namespace
} // namespace quilm::core
