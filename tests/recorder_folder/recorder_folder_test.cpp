// The recordings folder, the allowed folders, the listing and the guarded delete.
#include "audio/recorder_folder.hpp"
#include "core/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using quilm::audio::allowed_recorder_dirs;
using quilm::audio::existing_recorder_dir;
using quilm::audio::list_recordings;
using quilm::audio::recorder_dir;
using quilm::audio::safe_delete_recording;

// Installs a log observer for its lifetime and keeps each record as "LEVEL target message". The
// mutex guards the lines because records may arrive from other threads. The destructor removes the
// observer so nothing writes into a destroyed capture.
struct LogCapture {
    LogCapture() {
        quilm::core::set_log_observer(
            [this](quilm::core::Level level, std::string_view target, std::string_view message) {
                std::lock_guard lock(mutex);
                lines.push_back(std::string(quilm::core::level_word(level)) + " " +
                                std::string(target) + " " + std::string(message));
            });
    }
    ~LogCapture() { quilm::core::set_log_observer(nullptr); }
    // Returns the lines and empties the store, so each check sees only what was logged since the
    // previous take.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Each test gets fresh paths under its own temp folder. SetUp creates no folders, so every test
// starts from an empty root.
class RecorderFolder : public ::testing::Test {
protected:
    void SetUp() override { paths = quilm::core::app_paths_under(root / "data", root / "res"); }

    // Writes a few bytes; the cases below show the code under test judges files by name and type.
    static void touch(const fs::path& p) { std::ofstream(p) << "RIFF"; }

    quilm::test::TempDir folder{"recorder"};
    fs::path root = folder.path;
    quilm::core::AppPaths paths;
};

// The recordings folder is made private in the data folder and held: it is reached, and
// its chunks written, deleted and read by the recogniser, through this process's
// descriptor, which stays on the folder whatever happens to the data folder's path.
TEST_F(RecorderFolder, RecorderDirIsMadePrivateAndReachedThroughItsDescriptor) {
    // existing_recorder_dir only looks and never creates, so it fails before recorder_dir has run.
    EXPECT_FALSE(existing_recorder_dir(paths)); // first run: nothing exists yet
    auto held = recorder_dir(paths);
    ASSERT_TRUE(held) << held.error();
    const fs::path dir = paths.app_data_dir / "mic-recorder";
    EXPECT_TRUE(fs::is_directory(dir));
    // The folder mode is exactly owner read, write and execute, with no group or other bits.
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    // The held path is this process's /proc entry for the open descriptor, so later uses go
    // through the descriptor and not the data folder path.
    EXPECT_EQ((*held)->path, fmt::format("/proc/{}/fd/{}", ::getpid(), (*held)->fd.get()));
    EXPECT_EQ(fs::canonical((*held)->path), fs::canonical(dir));
    // The allowed list is exactly the held descriptor path.
    EXPECT_EQ(allowed_recorder_dirs(**held), std::vector<fs::path>{(*held)->path});
    ASSERT_TRUE(existing_recorder_dir(paths));

    // The data folder moved aside: the folder held is still the one the chunk goes to.
    fs::rename(paths.app_data_dir, root / "moved");
    // After the rename, writing through the held path still reaches the moved folder.
    touch((*held)->path / "rec-0000.wav");
    EXPECT_TRUE(fs::exists(root / "moved" / "mic-recorder" / "rec-0000.wav"));
    EXPECT_TRUE(
        safe_delete_recording((*held)->path / "rec-0000.wav", allowed_recorder_dirs(**held)));
    EXPECT_FALSE(fs::exists(root / "moved" / "mic-recorder" / "rec-0000.wav"));
}

// A link in the recordings folder's place is never followed, not even one of the user's.
TEST_F(RecorderFolder, ALinkInTheRecordingsFoldersPlaceIsRefused) {
    // A directory link sits where mic-recorder would be created.
    fs::create_directories(paths.app_data_dir);
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", paths.app_data_dir / "mic-recorder");
    auto held = recorder_dir(paths);
    ASSERT_FALSE(held);
    // The refusal to follow the link surfaces as the "Too many levels of symbolic links" error,
    // prefixed by the full intended path.
    EXPECT_EQ(held.error(), "cannot create " + (paths.app_data_dir / "mic-recorder").string() +
                                ": Too many levels of symbolic links (os error 40)");
    // The link is not accepted as an existing folder either.
    EXPECT_FALSE(existing_recorder_dir(paths));
}

TEST_F(RecorderFolder, RecorderDirThatCannotBeCreatedNamesPathAndError) {
    fs::create_directories(root);
    // A file named data blocks the data folder, so creation fails with error 20.
    touch(root / "data"); // a file where a folder must go
    auto dir = recorder_dir(paths);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "cannot create " + (paths.app_data_dir / "mic-recorder").string() +
                               ": Not a directory (os error 20)");
}

TEST_F(RecorderFolder, GuardedDeleteTable) {
    auto held = *recorder_dir(paths);
    fs::path dir = paths.app_data_dir / "mic-recorder";
    fs::path canon = fs::canonical(dir);
    fs::path sibling = paths.app_data_dir / "mic-recorder2";
    fs::path outside = root / "outside";
    fs::create_directories(sibling);
    fs::create_directories(outside);
    // A folder with a .wav name tests the regular-file check.
    fs::create_directories(dir / "x.wav"); // a folder with a wav name
    for (auto name : {"x.WAV", "Mixed.WaV", "x.wave", "x.wav.txt", "x"})
        touch(dir / name);
    touch(sibling / "y.wav");
    touch(outside / "z.wav");
    // A link inside the folder points at a file outside it.
    fs::create_symlink(outside / "z.wav", dir / "link.wav");
    auto allowed = allowed_recorder_dirs(*held);

    struct Case {
        fs::path path;
        std::string error; // empty: deleted
    };
    // The extension is matched case-insensitively and is checked before the file type, and a
    // missing file counts as deleted. Messages use canonical paths. "mic-recorder2" is outside
    // even though its name starts with the allowed folder's name. Links and ".." are resolved
    // before the folder check, so link.wav is judged by its outside target.
    const Case cases[] = {
        {dir / "x.WAV", ""},
        {dir / "Mixed.WaV", ""},
        {dir / "gone.wav", ""}, // already gone counts as deleted
        {dir / "x.wave", "refusing to delete non-wav file: " + (canon / "x.wave").string()},
        {dir / "x.wav.txt", "refusing to delete non-wav file: " + (canon / "x.wav.txt").string()},
        {dir / "x", "refusing to delete non-wav file: " + (canon / "x").string()},
        {dir / "x.wav", "not a regular file: " + (canon / "x.wav").string()},
        {sibling / "y.wav",
         "outside allowed recorder dir(s): " + fs::canonical(sibling / "y.wav").string()},
        {dir / ".." / ".." / ".." / "outside" / "z.wav",
         "outside allowed recorder dir(s): " + fs::canonical(outside / "z.wav").string()},
        {dir / "link.wav",
         "outside allowed recorder dir(s): " + fs::canonical(outside / "z.wav").string()},
    };
    for (const auto& c : cases) {
        // symlink_status records whether the entry itself exists, even a link. A refused delete
        // must leave that unchanged.
        bool existed = fs::exists(fs::symlink_status(c.path));
        auto r = safe_delete_recording(c.path, allowed);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.path << ": " << r.error();
            EXPECT_FALSE(fs::exists(fs::symlink_status(c.path))) << c.path;
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), existed) << c.path;
        }
    }
    // The link's target outside the folder is never deleted.
    EXPECT_TRUE(fs::exists(outside / "z.wav"));

    // Reaching the folder through ".." is judged by the canonical form: allowed.
    touch(dir / "a.wav");
    // The path passes through a sibling, but after ".." is resolved it lies inside, so the delete
    // is allowed.
    EXPECT_TRUE(safe_delete_recording(sibling / ".." / "mic-recorder" / "a.wav", allowed));
    EXPECT_FALSE(fs::exists(dir / "a.wav"));

    // With no allowed folder every existing file is outside.
    touch(dir / "b.wav");
    // An empty allowed list refuses an existing wav file inside the folder.
    auto none = safe_delete_recording(dir / "b.wav", {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "outside allowed recorder dir(s): " + (canon / "b.wav").string());
}

TEST_F(RecorderFolder, FileNameThatIsNotUtf8IsStillDeleted) {
    auto held = *recorder_dir(paths);
    // The path is built from raw bytes that are not valid UTF-8.
    fs::path odd = held->path / "rec-\xff\xfe-0000.wav";
    touch(odd);
    ASSERT_TRUE(fs::exists(odd));
    auto r = safe_delete_recording(odd, allowed_recorder_dirs(*held));
    EXPECT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(odd));
}

// Covers the listing and the clean-up of what it found.
TEST_F(RecorderFolder, ListingAndStartUpCleanUp) {
    LogCapture log;
    auto held = *recorder_dir(paths);
    fs::path dir = paths.app_data_dir / "mic-recorder";
    fs::create_directories(dir / "sub.wav");
    // The file inside sub.wav checks that sub-folders are not entered.
    touch(dir / "sub.wav" / "inner.wav"); // sub-folders are not entered
    for (auto name : {"a-0000.wav", "b.WAV", "notes.txt", "c.wave", "\xff.wav"})
        touch(dir / name);
    auto allowed = allowed_recorder_dirs(*held);

    // A missing folder is logged once and the other folders are still listed. Names ending in .wav
    // in any case are listed, including a folder and a non-UTF-8 name, while .wave and .txt are
    // not.
    auto listed = list_recordings({allowed[0], root / "missing"});
    // The listing order is not fixed, so both sides are sorted.
    std::sort(listed.begin(), listed.end());
    std::vector<fs::path> expected = {allowed[0] / "\xff.wav", allowed[0] / "a-0000.wav",
                                      allowed[0] / "b.WAV", allowed[0] / "sub.wav"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARN quilm_desktop_lib::audio [audio] Cannot inspect " +
                            (root / "missing").string() +
                            ": No such file or directory (os error 2)");

    // Each listed path goes through the guarded delete. The folder sub.wav is refused and logged,
    // and the rest are removed.
    quilm::audio::recordings_cleanup_thread_main(listed, allowed);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"c.wave", "notes.txt", "sub.wav"}));
    lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "WARN quilm_desktop_lib::audio [audio] Cleanup failed: not a regular file: " +
                  (fs::canonical(dir) / "sub.wav").string());

    // A first run: nothing exists, nothing is listed or logged.
    EXPECT_TRUE(list_recordings({}).empty());
    // Listing no folders logs nothing.
    EXPECT_TRUE(log.take().empty());
}

// A listing that yields the given entries, an error where an entry cannot be read, then
// either ends or keeps failing.
class ScriptedListing : public quilm::audio::FolderListing {
public:
    using Entry = std::expected<fs::path, std::error_code>;
    // fail_forever selects what follows the scripted entries: endless I/O errors, or the end of
    // the listing.
    ScriptedListing(std::vector<Entry> entries, bool fail_forever)
        : entries_(std::move(entries)), fail_forever_(fail_forever) {}
    // Hands out the entries in order, including scripted errors, then either ends with nullopt or
    // keeps returning an I/O error.
    std::optional<Entry> next() override {
        if (at_ < entries_.size())
            return entries_[at_++];
        if (fail_forever_)
            return std::unexpected(std::make_error_code(std::errc::io_error));
        return std::nullopt;
    }

private:
    std::vector<Entry> entries_;
    std::size_t at_ = 0;
    bool fail_forever_;
};

TEST(RecorderListing, AnEntryThatCannotBeReadIsLoggedAndSkippedAndTheListingGoesOn) {
    LogCapture log;
    const std::string cannot_read =
        "WARN quilm_desktop_lib::audio [audio] Cannot inspect recording: Input/output error "
        "(os error 5)";
    // This error value is placed among the first folder's entries.
    const auto io_error = std::unexpected(std::make_error_code(std::errc::io_error));
    auto open = [&](const fs::path& dir)
        -> std::expected<std::unique_ptr<quilm::audio::FolderListing>, std::error_code> {
        // The first folder mixes two unreadable entries with readable ones, and notes.txt is left
        // out of the listing by its name.
        if (dir == "first")
            return std::make_unique<ScriptedListing>(
                std::vector<ScriptedListing::Entry>{fs::path("first/a.wav"), io_error,
                                                    fs::path("first/notes.txt"), io_error,
                                                    fs::path("first/b.WAV")},
                false);
        // A folder whose reads fail at the same place for good: given up, not hung on.
        return std::make_unique<ScriptedListing>(
            std::vector<ScriptedListing::Entry>{fs::path("broken/c.wav")}, true);
    };
    // Passing an opener lets the test supply scripted listings instead of real folders.
    auto listed = list_recordings({"first", "broken"}, open);
    EXPECT_EQ(listed, (std::vector<fs::path>{"first/a.wav", "first/b.WAV", "broken/c.wav"}));
    auto lines = log.take();
    // The first folder logs two failures. The endlessly failing folder is abandoned after eight
    // logged failures, and its readable entry is still kept.
    EXPECT_EQ(lines, std::vector<std::string>(2 + 8, cannot_read));
}

} // namespace
