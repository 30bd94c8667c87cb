#include <gtest/gtest.h>
#include <sys/stat.h>

#include "signing.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/install.hpp"
#include "updater/unpack.hpp"

using quilm::test::TempDir;
using namespace quilm;
using namespace quilm::updater;
namespace fs = std::filesystem;

namespace {

const test::Member kExecutable = test::file("./quilm", "#!/bin/sh\necho new\n", 0755);

// A program folder as scripts/install leaves it, holding `version` in a file.
fs::path make_program(const fs::path& parent, const std::string& version) {
    fs::path dir = parent / "quilm";
    fs::create_directories(dir / "resources");
    test::write_file(dir / "quilm", "#!/bin/sh\necho old\n");
    fs::permissions(dir / "quilm", fs::perms(0755));
    test::write_file(dir / "VERSION", version);
    test::write_file(dir / std::string(kInstalledMarker), "");
    return dir;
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
        fs::create_directory(dir.path / "staging");
        test::write_package(package, {kExecutable, c.member});
        auto r = unpack_package(package, dir.path / "staging");
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        EXPECT_FALSE(fs::exists(dir.path / "evil")) << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "outside")) << c.name;
    }
}

TEST(Unpack, UnpacksFilesFoldersAndInsideLinks) {
    TempDir dir;
    fs::path package = dir.path / "package.tar.gz";
    fs::create_directory(dir.path / "staging");
    test::write_package(package, {test::folder("./"), kExecutable, test::folder("./resources/"),
                                  test::file("./resources/model.bin", "weights", 06755),
                                  test::symlink("./resources/current", "model.bin"),
                                  test::symlink("./up", "resources/../quilm"),
                                  test::hardlink("./resources/same", "./resources/model.bin")});
    auto r = unpack_package(package, dir.path / "staging");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir.path / "staging/quilm"), kExecutable.content);
    EXPECT_EQ(test::read_file(dir.path / "staging/resources/current"), "weights");
    EXPECT_EQ(test::read_file(dir.path / "staging/resources/same"), "weights");
    struct stat st {};
    ASSERT_EQ(stat((dir.path / "staging/resources/model.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u); // no set-id bits
}

TEST(Unpack, DamagedPackageIsAnError) {
    TempDir dir;
    fs::path package = dir.path / "package.tar.gz";
    test::write_package(package, {kExecutable, test::file("./big", std::string(200000, 'x'))});
    std::string bytes = test::read_file(package);
    test::write_file(package, bytes.substr(0, bytes.size() / 2));
    fs::create_directory(dir.path / "staging");
    auto r = unpack_package(package, dir.path / "staging");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("damaged"), std::string::npos) << r.error();
}

TEST(Install, SwapsTheFoldersAndKeepsThePreviousOne) {
    TempDir dir;
    fs::path program = make_program(dir.path, "old");
    fs::path package = dir.path / "package.tar.gz";
    test::write_package(package, {kExecutable, test::file("./VERSION", "new")});
    auto r = install_package(package, program);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(program / "VERSION"), "new");
    EXPECT_TRUE(fs::exists(program / std::string(kInstalledMarker)));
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
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path program = make_program(dir.path, "old");
        fs::path package = dir.path / "package.tar.gz";
        test::write_package(package, c.members);
        auto r = install_package(package, program);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        EXPECT_EQ(test::read_file(program / "VERSION"), "old") << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "quilm.staging")) << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "quilm.previous")) << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "escaped")) << c.name;
    }
}

TEST(Install, OnlyIntoAnInstalledProgramFolder) {
    TempDir dir;
    fs::path program = make_program(dir.path, "old");
    fs::remove(program / std::string(kInstalledMarker));
    fs::path package = dir.path / "package.tar.gz";
    test::write_package(package, {kExecutable});
    auto r = install_package(package, program);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("was not installed by scripts/install"), std::string::npos)
        << r.error();
    EXPECT_EQ(test::read_file(program / "VERSION"), "old");
}
