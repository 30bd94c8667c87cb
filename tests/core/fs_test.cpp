// The data folder's tightening: every folder 0700 and every file 0600, what shuts its
// owner out included, and a link in the data folder's place followed only where the
// user made it to a folder of the user's; the data folder walked hop by hop, and the
// files in it written as new files.
#include "core/fs.hpp"
#include "tests/support/as_other_user.hpp"
#include "tests/support/as_plain_owner.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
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

namespace quilm::core {
namespace {

// The other user of the machine who plants links and folders where the user's data folder
// is looked for.
constexpr uid_t kAttacker = 64201;

// The data folder's link points into a shared folder, at a place that may be gone: what
// stands there is taken only where nobody but the user (or root) could have put it, and
// the folders on the way may be changed by nobody else. Otherwise nothing is followed,
// made private or written, and the start says why.
TEST(PrivateTree, ALinkOrFolderOnTheWayIsTakenOnlyWhereNobodyElseCouldHaveMadeIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's link or folder needs root";
    enum class There { Nothing, OthersLink, OthersFolder, OwnFolder };
    struct Case {
        const char* what;
        mode_t shared_mode;
        bool shared_is_others; // the shared folder itself belongs to the other user
        There there;
        std::optional<std::string> error;
    };
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    const std::string refused = "Operation not permitted (os error 1)";
    for (const Case& c : {
             Case{"the place gone: made there, the user's", 01777, false, There::Nothing,
                  std::nullopt},
             Case{"the user's own folder there", 01777, false, There::OwnFolder, std::nullopt},
             Case{"another user's link there, to the user's home", 01777, false, There::OthersLink,
                  loop},
             Case{"another user's folder there", 01777, false, There::OthersFolder, refused},
             Case{"the user's folder in a folder anyone may change", 0777, false, There::OwnFolder,
                  refused},
             Case{"the user's folder in another user's sticky folder", 01777, true,
                  There::OwnFolder, refused},
         }) {
        SCOPED_TRACE(c.what);
        test::TempDir dir{"fs"};
        fs::permissions(dir.path, fs::perms(0755)); // the other user may pass through
        const fs::path shared = dir.path / "shared";
        const fs::path place = shared / "gone";
        const fs::path home = dir.path / "home";
        const fs::path data = dir.path / "share" / "data";
        fs::create_directories(shared);
        fs::create_directories(home);
        fs::create_directories(data.parent_path());
        std::ofstream(home / "notes.txt") << "notes";
        fs::permissions(home, fs::perms(0755));
        fs::permissions(home / "notes.txt", fs::perms(0644));
        ASSERT_EQ(::chmod(shared.c_str(), c.shared_mode), 0);
        if (c.shared_is_others) {
            ASSERT_EQ(::chown(shared.c_str(), kAttacker, kAttacker), 0);
        }
        fs::create_directory_symlink(place, data);
        if (c.there == There::OthersLink) {
            ASSERT_TRUE(test::as_other_user(
                kAttacker, [&] { return ::symlink(home.c_str(), place.c_str()) == 0; }));
        } else if (c.there == There::OthersFolder) {
            ASSERT_TRUE(test::as_other_user(kAttacker, [&] {
                return ::mkdir(place.c_str(), 0777) == 0 && ::chmod(place.c_str(), 0777) == 0;
            }));
        } else if (c.there == There::OwnFolder) {
            fs::create_directory(place);
        }
        auto folder = open_private_directory(data);
        EXPECT_EQ(mode_of(home), 0755u) << "the home was made private";
        EXPECT_EQ(mode_of(home / "notes.txt"), 0644u);
        if (c.error) {
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error(), *c.error);
            if (c.there == There::OthersFolder) {
                EXPECT_EQ(mode_of(place), 0777u);
            }
            continue;
        }
        ASSERT_TRUE(folder) << folder.error();
        struct stat opened {
        }, there{};
        ASSERT_EQ(::fstat(folder->get(), &opened), 0);
        ASSERT_EQ(::lstat(place.c_str(), &there), 0);
        EXPECT_TRUE(S_ISDIR(there.st_mode));
        EXPECT_EQ(opened.st_ino, there.st_ino);
        EXPECT_EQ(mode_of(place), 0700u);
    }
}

// What the program writes in the data folder is a new file: a hard link to another file,
// or a link, standing at the name is replaced, never written through; and no file there
// is read through a link.
TEST(FilesInTheDataFolder, ANewFileIsNeverOneThatStoodThere) {
    using Write =
        std::function<std::expected<void, std::string>(int, const std::string&, std::string_view)>;
    struct Writer {
        const char* what;
        Write write;
    };
    struct Planted {
        const char* what;
        std::function<void(const fs::path& at, const fs::path& victim)> plant;
    };
    const Writer writers[] = {{"a chunk (write_new_file_at)", write_new_file_at},
                              {"a replaced file (write_file_atomic_at)", write_file_atomic_at}};
    const Planted planted[] = {
        {"a second name of another file",
         [](const fs::path& at, const fs::path& victim) { fs::create_hard_link(victim, at); }},
        {"a link to another file",
         [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); }},
    };
    for (const auto& writer : writers) {
        for (const auto& p : planted) {
            SCOPED_TRACE(std::string(writer.what) + ", " + p.what);
            test::TempDir dir{"fs"};
            const fs::path victim = dir.path / "victim.wav";
            const fs::path folder = dir.path / "data";
            fs::create_directory(folder);
            std::ofstream(victim) << "not yours";
            p.plant(folder / "rec-0000.wav", victim);
            Fd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(writer.write(held.get(), "rec-0000.wav", "speech"));
            std::ifstream in(victim);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not yours");
            struct stat st {};
            ASSERT_EQ(::lstat((folder / "rec-0000.wav").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(read_file_text_at(held.get(), "rec-0000.wav").value_or(""), "speech");
        }
    }
    test::TempDir dir{"fs"};
    std::ofstream(dir.path / "real") << "text";
    fs::create_symlink(dir.path / "real", dir.path / "settings.json");
    Fd held(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(read_file_text_at(held.get(), "settings.json").error(),
              "Too many levels of symbolic links (os error 40)");
}

// A file is replaced through a temporary file beside it whose name is short and of fixed
// length, so a name as long as the folder takes is written too.
TEST(FilesInTheDataFolder, ANameAsLongAsTheFolderTakesIsReplacedWhole) {
    for (std::size_t length : {235u, 255u}) {
        SCOPED_TRACE(length);
        test::TempDir dir{"fs"};
        const fs::path target = dir.path / (std::string(length - 4, 'n') + ".csv");
        std::ofstream(target) << "old";
        auto written = write_file_atomic(target, "new");
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read_file_text(target).value_or(""), "new");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    }
}

} // namespace
} // namespace quilm::core
