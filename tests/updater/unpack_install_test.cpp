/*
 * Tests unpacking a package into a staging folder with unpack_package and installing it over a
 * program folder with install_package. Each case builds a gzip'd tar with test::write_package in a
 * fresh temporary folder and passes an open descriptor of it. It then checks the error text by
 * substring and that nothing landed outside the staging or program folder. Install cases start
 * from make_program, which lays out a program folder with the installed marker; a refusal must
 * leave VERSION as it was and no quilm.staging or quilm.previous beside it. as_plain_user runs the
 * read-only-folder case without root's permission bypass.
 */
#include <cstdio>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "signing.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/install.hpp"
#include "updater/unpack.hpp"

using quilm::test::TempDir;
using namespace quilm;
using namespace quilm::updater;
namespace fs = std::filesystem;

namespace {

// Install refuses a package without an executable quilm, so the unpack tests include this one and
// their refusals come from the member under test; its content is 19 bytes.
const test::Member kExecutable = test::file("./quilm", "#!/bin/sh\necho new\n", 0755);

// A program folder as scripts/install leaves it, holding `version` in a file.
fs::path make_program(const fs::path& parent, const std::string& version) {
    // The folder is named quilm, so the install tests look for quilm.staging and quilm.previous
    // beside it in the parent.
    fs::path dir = parent / "quilm";
    fs::create_directories(dir / "resources");
    test::write_file(dir / "quilm", "#!/bin/sh\necho old\n");
    fs::permissions(dir / "quilm", fs::perms(0755));
    test::write_file(dir / "VERSION", version);
    // The empty marker is what install_package looks for before it replaces the folder; the
    // OnlyIntoAnInstalledProgramFolder test removes it and expects a refusal.
    test::write_file(dir / std::string(kInstalledMarker), "");
    return dir;
}

// Like test::folder, but with a chosen mode in place of 0755.
test::Member folder_with_mode(std::string path, unsigned mode) {
    return {std::move(path), AE_IFDIR, "", "", mode};
}

// Runs `body` as a user who is not root (root passes over permission bits), in a child
// process, after giving `folder` and everything in it to that user; when the test does not
// run as root, in this process. Answers what the body answers (0: all held).
int as_plain_user(const fs::path& folder, const std::function<int()>& body) {
    // A non-root user already meets permission bits, so no fork or ownership change is needed.
    if (::geteuid() != 0)
        return body();
    constexpr uid_t kNobody = 65534;
    ::lchown(folder.c_str(), kNobody, kNobody);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        ::lchown(entry.path().c_str(), kNobody, kNobody);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Supplementary groups and gid are dropped before uid, since after setuid the process
        // could no longer change them; any failure exits 90.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(90);
        std::fflush(nullptr);
        ::_exit(body());
    }
    int status = 0;
    // 91 marks a failed fork or wait, and a child killed by a signal answers 100 plus the signal
    // number, so none of these can read as 0.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return 91;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

} // namespace

TEST(Unpack, RefusesMembersThatLeaveTheFolder) {
    struct Case {
        const char* name;
        test::Member member;
        const char* error;
    } cases[] = {
        {"absolute path", test::file("/tmp/evil", "x"), "would land outside the program folder"},
        {"parent folder", test::file("../evil", "x"), "would land outside the program folder"},
        {"parent inside a path", test::file("resources/../../evil", "x"),
         "would land outside the program folder"},
        {"absolute link", test::symlink("link", "/etc"), "outside the program folder"},
        {"link climbing out", test::symlink("resources/link", "../../etc"),
         "outside the program folder"},
        {"hard link out", test::hardlink("hard", "../outside"), "outside the program folder"},
        {"device", test::special("tty", AE_IFCHR), "is a device, pipe or socket"},
        {"pipe", test::special("fifo", AE_IFIFO), "is a device, pipe or socket"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path package = dir.path / "package.tar.gz";
        // The staging folder must exist before unpacking; the cases only check that nothing leaves
        // it.
        fs::create_directory(dir.path / "staging");
        test::write_package(package, {kExecutable, c.member});
        auto r = unpack_package(test::open_package(package).get(), dir.path / "staging");
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        // From staging, "../evil" resolves to dir.path/evil, which is where a member that escaped
        // would appear.
        EXPECT_FALSE(fs::exists(dir.path / "evil")) << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "outside")) << c.name;
    }
}

TEST(Unpack, RefusesLinkChainsOpenModesAndBombs) {
    struct Case {
        const char* name;
        std::vector<test::Member> members;
        const char* error;
        // Most cases keep the default limits; the size and count cases pass smaller limits, as
        // their error texts show: {1000, 100} for bytes and {1 << 20, 4} for members.
        UnpackLimits limits = {};
    } cases[] = {
        // Each link is plain on its own text; followed through the first, the second
        // leads out, in either order.
        {"link chain",
         {test::folder("d/"), test::symlink("d/l", ".."), test::symlink("up", "d/l/../escaped")},
         "the package member up links to d/l/../escaped outside the program folder"},
        {"link chain, the other order",
         {test::symlink("up", "d/l/../escaped"), test::folder("d/"), test::symlink("d/l", "..")},
         "the package member up links to d/l/../escaped outside the program folder"},
        {"link chain step by step",
         {test::symlink("a", "."), test::symlink("b", "a/.."), test::symlink("c", "b/escaped")},
         "the package member b links to a/.. outside the program folder"},
        {"links in a loop", {test::symlink("a", "b"), test::symlink("b", "a")}, "links to"},
        {"link behind a link",
         {test::folder("d/"), test::symlink("l", "d"), test::symlink("l/x", "../quilm")},
         "the package member l/x lies behind the link l"},
        {"world-writable member",
         {test::file("./tool", "x", 01777)},
         "the package member ./tool can be written by its group or by everyone"},
        {"group-writable folder",
         {folder_with_mode("./resources/", 0775)},
         "the package member ./resources/ can be written by its group or by everyone"},
        {"read-only folder",
         {folder_with_mode("./resources/", 0555), test::file("./resources/x", "x")},
         "the package member ./resources/ is a folder its owner cannot change"},
        {"one member too large",
         {test::file("./big", std::string(2000, 'x'))},
         "the package unpacks to more than 1000 bytes",
         {1000, 100}},
        {"members adding up",
         {test::file("./a", std::string(400, 'x')), test::file("./b", std::string(400, 'x')),
          test::file("./c", std::string(400, 'x'))},
         "the package unpacks to more than 1000 bytes",
         {1000, 100}},
        {"too many members",
         {test::file("./a", "x"), test::file("./b", "x"), test::file("./c", "x"),
          test::file("./d", "x")},
         "the package holds more than 4 members",
         {1 << 20, 4}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path package = dir.path / "package.tar.gz";
        fs::create_directory(dir.path / "staging");
        // kExecutable comes first in every package, so its 19 bytes and its member count go toward
        // the limits: three 400-byte files make 1219 bytes, over 1000, and four files plus it make
        // 5 members, over 4.
        std::vector<test::Member> members{kExecutable};
        members.insert(members.end(), c.members.begin(), c.members.end());
        test::write_package(package, members);
        auto r = unpack_package(test::open_package(package).get(), dir.path / "staging", c.limits);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        // d/l is "..", so "d/l/../escaped" from staging climbs through staging to
        // dir.path/escaped, the file a link chain would reach.
        EXPECT_FALSE(fs::exists(dir.path / "escaped")) << c.name;
    }
}

TEST(Unpack, UnpacksFilesFoldersAndInsideLinks) {
    TempDir dir;
    fs::path package = dir.path / "package.tar.gz";
    fs::create_directory(dir.path / "staging");
    // Inside links, including ones that climb out through .. and come back in, must be kept.
    // latest follows again, then resources/back and resources/current, down to model.bin.
    test::write_package(package, {test::folder("./"), kExecutable, test::folder("./resources/"),
                                  test::file("./resources/model.bin", "weights", 06755),
                                  test::symlink("./resources/current", "model.bin"),
                                  test::symlink("./up", "resources/../quilm"),
                                  test::hardlink("./resources/same", "./resources/model.bin"),
                                  test::symlink("./resources/back", ".."),
                                  test::symlink("./again", "resources/back/resources/current"),
                                  test::symlink("./latest", "again")});
    auto r = unpack_package(test::open_package(package).get(), dir.path / "staging", {1000, 100});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir.path / "staging/quilm"), kExecutable.content);
    EXPECT_EQ(test::read_file(dir.path / "staging/resources/current"), "weights");
    EXPECT_EQ(test::read_file(dir.path / "staging/resources/same"), "weights");
    EXPECT_EQ(test::read_file(dir.path / "staging/latest"), "weights");
    struct stat st {};
    ASSERT_EQ(stat((dir.path / "staging/resources/model.bin").c_str(), &st), 0);
    // Mode 06755 asks for setuid and setgid, but the unpacked file keeps only 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u); // no set-id bits
}

TEST(Unpack, DamagedPackageIsAnError) {
    TempDir dir;
    fs::path package = dir.path / "package.tar.gz";
    test::write_package(package, {kExecutable, test::file("./big", std::string(200000, 'x'))});
    std::string bytes = test::read_file(package);
    // Keeping half the compressed bytes cuts the archive short, and the error must say the package
    // is damaged.
    test::write_file(package, bytes.substr(0, bytes.size() / 2));
    fs::create_directory(dir.path / "staging");
    auto r = unpack_package(test::open_package(package).get(), dir.path / "staging");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("damaged"), std::string::npos) << r.error();
}

TEST(Install, SwapsTheFoldersAndKeepsThePreviousOne) {
    TempDir dir;
    fs::path program = make_program(dir.path, "old");
    fs::path package = dir.path / "package.tar.gz";
    test::write_package(package, {kExecutable, test::file("./VERSION", "new")});
    auto r = install_package(test::open_package(package).get(), program);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(program / "VERSION"), "new");
    // The package holds no marker, yet the marker exists after install.
    EXPECT_TRUE(fs::exists(program / std::string(kInstalledMarker)));
    // The old folder survives as quilm.previous beside the program until remove_previous_program
    // deletes it.
    EXPECT_EQ(test::read_file(dir.path / "quilm.previous/VERSION"), "old");
    EXPECT_FALSE(fs::exists(dir.path / "quilm.staging"));
    remove_previous_program(program);
    EXPECT_FALSE(fs::exists(dir.path / "quilm.previous"));
    EXPECT_EQ(test::read_file(program / "VERSION"), "new");
}

TEST(Install, RefusedPackagesLeaveTheProgramAsItWas) {
    struct Case {
        const char* name;
        std::vector<test::Member> members;
        const char* error;
    } cases[] = {
        {"member escaping", {kExecutable, test::file("../escaped", "x")}, "outside the program"},
        {"no executable", {test::file("./VERSION", "new")}, "holds no executable quilm"},
        {"executable not executable",
         {test::file("./quilm", "x", 0644)},
         "holds no executable quilm"},
        {"link chain",
         {kExecutable, test::folder("d/"), test::symlink("d/l", ".."),
          test::symlink("up", "d/l/../escaped")},
         "outside the program folder"},
        {"world-writable member", {kExecutable, test::file("./tool", "x", 01777)}, "by everyone"},
        {"read-only folder",
         {kExecutable, folder_with_mode("./resources/", 0555), test::file("./resources/x", "x")},
         "a folder its owner cannot change"},
    };
    // Each case starts from a fresh program folder, so one refusal cannot leave files that change
    // the next.
    for (const auto& c : cases) {
        TempDir dir;
        fs::path program = make_program(dir.path, "old");
        fs::path package = dir.path / "package.tar.gz";
        test::write_package(package, c.members);
        auto r = install_package(test::open_package(package).get(), program);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        EXPECT_EQ(test::read_file(program / "VERSION"), "old") << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "quilm.staging")) << c.name;
        // A refusal must neither create a staging folder that stays behind nor move the old
        // program aside.
        EXPECT_FALSE(fs::exists(dir.path / "quilm.previous")) << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "escaped")) << c.name;
    }
}

TEST(Install, OnlyIntoAnInstalledProgramFolder) {
    TempDir dir;
    fs::path program = make_program(dir.path, "old");
    // Without the marker the folder counts as not installed by the install script, and nothing may
    // be replaced.
    fs::remove(program / std::string(kInstalledMarker));
    fs::path package = dir.path / "package.tar.gz";
    test::write_package(package, {kExecutable});
    auto r = install_package(test::open_package(package).get(), program);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("was not installed by scripts/install"), std::string::npos)
        << r.error();
    EXPECT_EQ(test::read_file(program / "VERSION"), "old");
}

TEST(Install, ReadOnlyFoldersLeftBehindNeverBlockAnUpdate) {
    // An interrupted update left a staging folder holding a folder that its owner may not
    // change, and the program it replaced holds one too: as a user who is not root, the
    // next update removes both and installs.
    TempDir dir;
    fs::path program = make_program(dir.path, "old");
    fs::path package = dir.path / "package.tar.gz";
    test::write_package(package, {kExecutable, test::file("./VERSION", "new")});
    fs::path escaping = dir.path / "escaping.tar.gz";
    test::write_package(escaping, {kExecutable, test::file("../escaped", "x")});
    for (const char* left : {"quilm.staging", "quilm.previous"}) {
        fs::create_directories(dir.path / left / "resources");
        test::write_file(dir.path / left / "resources/model.bin", "x");
        // Each left-over folder holds a file inside a folder made 0555, so removing it needs write
        // permission given back first.
        fs::permissions(dir.path / left / "resources", fs::perms(0555));
    }
    int status = as_plain_user(dir.path, [&]() -> int {
        // The escaping package is refused first, and that refusal must still clear the left-over
        // staging folder.
        auto refused = install_package(test::open_package(escaping).get(), program);
        if (refused || fs::exists(dir.path / "quilm.staging")) {
            std::fprintf(stderr, "the escaping package: %s\n",
                         refused ? "installed" : refused.error().c_str());
            return 1;
        }
        auto r = install_package(test::open_package(package).get(), program);
        if (!r) {
            std::fprintf(stderr, "the update: %s\n", r.error().c_str());
            return 2;
        }
        if (test::read_file(program / "VERSION") != "new" || fs::exists(dir.path / "quilm.staging"))
            return 3;
        // quilm.previous itself is made read-only as well, so remove_previous_program must remove
        // a folder its owner cannot change.
        fs::permissions(dir.path / "quilm.previous", fs::perms(0555));
        remove_previous_program(program);
        return fs::exists(dir.path / "quilm.previous") ? 4 : 0;
    });
    EXPECT_EQ(status, 0);
    // The parent checks the result again, since a forked body's failures show only in its exit
    // status.
    EXPECT_EQ(test::read_file(program / "VERSION"), "new");
}
