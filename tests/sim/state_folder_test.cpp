// SPDX-License-Identifier: MIT
// The headset profile's state folder: one holder at a time, files replaced whole and only when
// they change, damaged or unwritable files named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/models/cape_headset.h"
#include "sim/models/cape_spi_flash.h"
#include "sim/profiles.h"

namespace quillon::sim {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kFlashFile = CapeSpiFlash::kStateFile;
constexpr const char* kSettingsFile = CapeHeadsetModel::kStateFile;

class StateFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run side by side out of each other's
        // folders.
        dir_ = fs::temp_directory_path() /
               ("quillon-state-" + std::to_string(::getpid()) + "-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was cut short may have left a folder under the same name, since process ids
        // come round again.
        fs::remove_all(dir_);
        // Destroying the machine writes the files and gives up the lock, so each test starts with
        // both files present and the folder free.
        MakeMachine(kDefaultProfile, dir_).reset();  // a saved factory state
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file that cannot be opened gives an empty result and no error, so callers should compare
    // sizes or contents that are known not to be empty.
    static std::vector<char> Bytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void Write(const fs::path& path, const std::string& bytes) {
        // The stream is a temporary and closes at the end of the statement, so the bytes are in
        // the file before a machine reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Files of the folder apart from the lock: leftovers of a save would show here.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != StateFolderLock::kFileName) names.push_back(e.path().filename().string());
        // Directory order is unspecified. Sorting makes the lists comparable, and it is why the
        // expected lists name the settings file before the flash file.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

TEST_F(StateFolderTest, SecondHolderWaitsItsTimeThenIsToldWhoHasTheFolder) {
    auto first = MakeMachine(kDefaultProfile, dir_);
    ASSERT_NE(first, nullptr);
    StateProblem problem;
    // The first machine is still alive, so the wait of 40 ms runs out and no machine is returned.
    EXPECT_EQ(MakeMachine(kDefaultProfile, dir_, &problem, milliseconds(40)), nullptr);
    EXPECT_NE(problem.find("in use by another process"), std::string::npos) << problem;
    EXPECT_NE(problem.find(dir_.string()), std::string::npos) << problem;

    first.reset();  // released with the machine
    // A wait of zero is enough only because the lock went with the first machine.
    EXPECT_NE(MakeMachine(kDefaultProfile, dir_, &problem, milliseconds(0)), nullptr) << problem;
}

TEST_F(StateFolderTest, OnlyFilesWhoseContentChangedAreWrittenBack) {
    // Whole seconds: some file systems keep times coarser than the clock (100 ns on Windows).
    const fs::file_time_type old =
        std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24));
    // With times a full day back, any rewrite shows clearly, however coarse the file system's
    // clock is.
    fs::last_write_time(dir_ / kFlashFile, old);
    fs::last_write_time(dir_ / kSettingsFile, old);
    {
        // The inner scope matters: the machine saves again when it is destroyed, so both that save
        // and the explicit one must leave the files alone.
        auto idle = MakeMachine(kDefaultProfile, dir_);
        ASSERT_NE(idle, nullptr);
        EXPECT_EQ(idle->SaveState(), "");
    }
    EXPECT_EQ(fs::last_write_time(dir_ / kFlashFile), old);
    EXPECT_EQ(fs::last_write_time(dir_ / kSettingsFile), old);
    {
        auto m = MakeMachine(kDefaultProfile, dir_);
        // The equaliser profile belongs to the settings file, so the flash file must keep its old
        // time.
        FindHeadset(*m)->firmware().state().eqProfile = 7;
    }
    EXPECT_EQ(fs::last_write_time(dir_ / kFlashFile), old);
    EXPECT_NE(fs::last_write_time(dir_ / kSettingsFile), old);
    EXPECT_EQ(Files(), (std::vector<std::string>{kSettingsFile, kFlashFile}));
}

TEST_F(StateFolderTest, ASaveReplacesTheFileInsteadOfRewritingIt) {
    // A second name for the old file keeps the old bytes only if the save put a new file in
    // its place: the old one is never truncated, so a save cut short cannot damage it.
    fs::create_hard_link(dir_ / kFlashFile, dir_ / "old-flash");
    const std::vector<char> before = Bytes(dir_ / kFlashFile);
    {
        auto m = MakeMachine(kDefaultProfile, dir_);
        // Flipping all eight bits changes the byte whatever it held, so the save cannot skip the
        // file as unchanged.
        FindSpiFlash(*FindHeadset(*m))->contents()[5] ^= 0xFF;
    }
    EXPECT_EQ(Bytes(dir_ / "old-flash"), before);
    std::vector<char> after = Bytes(dir_ / kFlashFile);
    // Stops the test if the size differs, as the next line indexes into the new contents.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(after[5], before[5]);
    fs::remove(dir_ / "old-flash");
    EXPECT_EQ(Files(), (std::vector<std::string>{kSettingsFile, kFlashFile}));  // no temporary left
}

TEST_F(StateFolderTest, DamagedFilesAreRefusedByNameAndKept) {
    const struct {
        const char* file;
        std::string content;  // empty: the file becomes a folder
        const char* says;
    } cases[] = {
        {kFlashFile, std::string(1000, '\xFF'), "1000 bytes"},
        {kFlashFile, std::string(8 * 1024 * 1024 + 1, '\xFF'), "8388609 bytes"},
        {kFlashFile, "", "not a regular file"},
        {kSettingsFile, "anc=1\neq=", "damaged at line 2"},  // cut short
        {kSettingsFile, "anc=1\nsidetone=zz\n", "damaged at line 2"},
        {kSettingsFile, "anc=1\n\xFF\xFE\n", "damaged at line 2"},
        {kSettingsFile, "anc=1\nwhat=3\n", "damaged at line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.says);
        const fs::path path = dir_ / c.file;
        // Removes a file or a folder alike, so a case does not depend on what stood there before.
        fs::remove_all(path);
        if (c.content.empty()) fs::create_directory(path);
        else Write(path, c.content);
        StateProblem problem;
        EXPECT_EQ(MakeMachine(kDefaultProfile, dir_, &problem), nullptr);
        EXPECT_NE(problem.find(path.string()), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
        if (!c.content.empty()) {
            EXPECT_EQ(Bytes(path).size(), c.content.size());  // not overwritten
        }
        // The flash file is gone once its cases are done, so the settings cases also show that a
        // missing flash file does not hide the damaged settings.
        fs::remove_all(path);
    }
}

TEST_F(StateFolderTest, AFailedSaveNamesTheFileAndTheOthersAreStillSaved) {
    auto m = MakeMachine(kDefaultProfile, dir_);
    ASSERT_NE(m, nullptr);
    FindHeadset(*m)->firmware().state().eqProfile = 9;
    FindSpiFlash(*FindHeadset(*m))->contents()[0] ^= 0xFF;
    fs::remove(dir_ / kSettingsFile);
    // A folder under the file's name keeps the save from putting a file there, without relying on
    // permissions that a privileged user would bypass.
    fs::create_directory(dir_ / kSettingsFile);
    const StateProblem problem = m->SaveState();
    EXPECT_NE(problem.find((dir_ / kSettingsFile).string()), std::string::npos) << problem;
    // Bytes returns char, which may be signed. Without the cast a stored 0xFF could compare as -1
    // against 255.
    EXPECT_EQ(static_cast<std::uint8_t>(Bytes(dir_ / kFlashFile)[0]), FindSpiFlash(*FindHeadset(*m))->contents()[0]);
    // The machine is still alive and saves once more when it is destroyed, so the obstacle is
    // cleared first.
    fs::remove(dir_ / kSettingsFile);
}

// A save cut off before its rename (the process killed) leaves its temporary file; the next
// holder of the folder removes it, and nothing else.
TEST_F(StateFolderTest, TheNextHolderRemovesWhatAKilledSaveLeft) {
    Write(dir_ / (std::string(kFlashFile) + ".tmp123456"), "cut short");
    Write(dir_ / "notes.tmp", "mine");
    Write(dir_ / "notes.tmp12x", "mine too");
    auto m = MakeMachine(kDefaultProfile, dir_);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Files(), (std::vector<std::string>{kSettingsFile, "notes.tmp", "notes.tmp12x", kFlashFile}));
}

// Uses no fixture, since the path handed over must itself be an existing file and not a prepared
// folder.
TEST(StateFolderPath, AFileIsNoStateFolder) {
    const fs::path file = fs::temp_directory_path() / ("quillon-state-is-a-file-" + std::to_string(::getpid()));
    std::ofstream(file) << "x";
    StateProblem problem;
    EXPECT_EQ(MakeMachine(kDefaultProfile, file, &problem), nullptr);
    EXPECT_NE(problem.find("cannot use " + file.string() + " as the state folder"), std::string::npos) << problem;
    fs::remove(file);
}

}  // namespace
}  // namespace quillon::sim
