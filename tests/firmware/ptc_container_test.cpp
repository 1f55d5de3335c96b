// SPDX-License-Identifier: MIT
// PTC containers: which lines reach the temporary S37 file, the partition choice from the
// device's EEPROM, and the temporary file itself (unique, exclusive, gone when the call ends).
#include "firmware/ptc_container.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "firmware/patch_fixture.h"

namespace quillon::testing {
namespace {

// The library writes Windows separators; the simulated machine maps them to the host's.
std::filesystem::path Host(const char16_t* path) {
    std::u16string p(path);
    for (char16_t& c : p)
        if (c == u'\\') c = u'/';
    return std::filesystem::path(p);
}

// The split lines are a text file: read as one, so that the system's own line ends read as "\n".
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Ptc : public PatchOnChip {
protected:
    void SetUp() override {
        PatchOnChip::SetUp();
        OpenWithEeprom(1);
    }
    std::filesystem::path TempFolder() const { return machine.WindowsDirectory() / "TEMP"; }
    std::size_t FilesInTemp() const {
        std::error_code ec;
        if (!std::filesystem::exists(TempFolder(), ec)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(TempFolder()), {}));
    }
    // The lines a split copies, read from the temporary file it made.
    std::string Split(const std::u16string& container, std::uint32_t options, bool consult, ResultCode expected = kOk) {
        char16_t path[kPatchPathUnits] = {};
        ScopedTemporaryPatchFiles temporaries;
        EXPECT_EQ(SplitPtcContainer(*device, container.c_str(), path, options, consult), expected);
        if (expected != kOk) return "";
        EXPECT_EQ(Host(path).parent_path(), TempFolder());
        return ReadText(Host(path));
    }

    const std::string p1 = S3(0x100, {1, 2}), p2 = S3(0x200, {3, 4});
    const std::string container = "header line\n<Partition2>\nnot copied\n<PTC>\n" + p2 + "\n</PTC>\nbetween\n"
                                  "<partition1> trailing words\n<ptc>\n" + p1 + "\n  </ptc>\n";
};

// With the machine's Windows directory in memory the split file is made, read back by the
// analysis and removed there, and the disk never holds it.
TEST_F(Ptc, SplitsIntoAWindowsDirectoryInMemory) {
    if (!machine.SetWindowsDirectoryInMemory(true)) GTEST_SKIP() << "no memory streams on this platform";
    const std::u16string path = scratch.Write("patch.xptc", container);
    char16_t split[kPatchPathUnits] = {};
    {
        ScopedTemporaryPatchFiles temporaries;
        ASSERT_EQ(SplitPtcContainer(*device, path.c_str(), split, 0, false), kOk);
        std::FILE* f = machine.OpenFile(split, "rb");
        ASSERT_NE(f, nullptr);
        std::string text(256, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), f));
        std::fclose(f);
        EXPECT_EQ(text, p2 + "\n" + p1 + "\n");
        EXPECT_EQ(Host(split).parent_path(), TempFolder());
        EXPECT_FALSE(std::filesystem::exists(TempFolder()));
        S37FileStats stats;
        EXPECT_EQ(device->ReadPatchFileInfo(path.c_str(), &stats, 0, nullptr), kOk);
    }
    EXPECT_EQ(machine.OpenFile(split, "rb"), nullptr);  // removed with the scope
    EXPECT_EQ(machine.GetLastError(), os::err::kFileNotFound);
}

TEST_F(Ptc, LinesOfTheChosenPartitions) {
    const std::u16string path = scratch.Write("patch.xptc", container);
    EXPECT_EQ(Split(path, 0, false), p2 + "\n" + p1 + "\n");  // file order
    // The device's EEPROM says which partition is patched already: the other one is copied.
    eeprom()[20] = 'P';
    EXPECT_EQ(Split(path, 0, true), p2 + "\n");
    eeprom()[369] = 'P';
    EXPECT_EQ(Split(path, 0, true), p2 + "\n" + p1 + "\n");
    eeprom()[20] = 0;
    EXPECT_EQ(Split(path, 0, true), p1 + "\n");
    EXPECT_EQ(Split(path, 0x100, true), p2 + "\n" + p1 + "\n");  // the override takes both
    EXPECT_EQ(FilesInTemp(), 0u);
}

TEST_F(Ptc, TagRules) {
    // "<Partition2>" wins on a line with both; a long line is copied piece by piece, whole.
    const std::string longRecord = S3(0x300, std::vector<std::uint8_t>(250, 0x77));
    const std::u16string both = scratch.Write("both.xptc", "<Partition1><Partition2>\n<PTC>\n" + longRecord + "\n</PTC>\n");
    eeprom()[369] = 'P';  // only partition 1 wanted
    EXPECT_EQ(Split(both, 0, true, kInvalidPatchFile), "");
    eeprom()[369] = 0;
    EXPECT_EQ(Split(both, 0, true), longRecord + "\n");
    const std::u16string none = scratch.Write("none.xptc", "<Partition1>\n" + p1 + "\n</PTC>\n");
    EXPECT_EQ(Split(none, 0, false, kInvalidPatchFile), "");
    EXPECT_EQ(Split(u"/nonexistent/patch.xptc", 0, false, kInvalidPatchFile), "");
    EXPECT_EQ(FilesInTemp(), 0u);
}

TEST_F(Ptc, FailedReadAt369IsTheResult) {
    const std::u16string path = scratch.Write("patch.xptc", container);
    model->chip().SilenceAfter(1);  // the read at 20 is answered, the one at 369 is not
    char16_t output[kPatchPathUnits] = {};
    S37FileStats stats;
    const ResultCode rc = device->ReadPatchFileInfo(path.c_str(), &stats, 0, output);
    EXPECT_NE(rc, kOk);
    EXPECT_NE(rc, kInvalidPatchFile);
    EXPECT_EQ(output[0], 0);
    EXPECT_EQ(FilesInTemp(), 0u);
}

TEST_F(Ptc, ReadPatchFileInfoAnalysesTheLines) {
    std::vector<std::uint8_t> image = LayoutImage(0, 0, 64);
    image[0x21] = 0x4C;
    image[0x20] = 0x4C;
    image[0x01] = 0x4C;
    const std::string records = Joined(ImageRecords(image));
    const std::u16string plain = scratch.Write("patch.PTC", records);
    S37FileStats stats;
    char16_t output[kPatchPathUnits] = {};
    ASSERT_EQ(device->ReadPatchFileInfo(plain.c_str(), &stats, 0, output), kOk);
    EXPECT_EQ(std::u16string(output), plain);  // a plain patch is its own working file
    EXPECT_EQ(stats.magicCount, 2u);            // three seen
    EXPECT_EQ(stats.payloadBytes, 64u);
    EXPECT_EQ(device->ReadPatchFileInfo(plain.c_str(), nullptr, 0, nullptr), kNullPointer);

    const std::u16string one = scratch.Write("one.ptc", S3(0x21, {0x4C}) + "\n");
    ASSERT_EQ(device->ReadPatchFileInfo(one.c_str(), &stats, 0, nullptr), kOk);
    EXPECT_EQ(stats.magicCount, 1u);

    // A container: analysed through its temporary file, which goes when the call ends, unless
    // the caller asked for its path.
    const std::u16string packed = scratch.Write("Patch.XpTc", "<Partition1>\n<PTC>\n" + records + "</PTC>\n");
    ASSERT_EQ(device->ReadPatchFileInfo(packed.c_str(), &stats, 0, nullptr), kOk);
    EXPECT_EQ(stats.payloadBytes, 64u);
    EXPECT_EQ(FilesInTemp(), 0u);
    EXPECT_EQ(device->ReadPatchFileInfo(packed.c_str(), nullptr, 0, nullptr), kOk);  // no record needed
    {
        ScopedTemporaryPatchFiles caller;
        ASSERT_EQ(device->ReadPatchFileInfo(packed.c_str(), &stats, 0, output), kOk);
        EXPECT_EQ(Host(output).parent_path(), TempFolder());
        EXPECT_EQ(ReadText(Host(output)), records);
    }
    EXPECT_EQ(FilesInTemp(), 0u);

    // Bad lines in the container: the analysis fails and leaves no file, output asked or not.
    const std::u16string bad = scratch.Write("bad.xptc", "<Partition1>\n<PTC>\nS30900001000AABBCCDDEE\n</PTC>\n");
    EXPECT_EQ(device->ReadPatchFileInfo(bad.c_str(), &stats, 0, output), kInvalidPatchFile);
    EXPECT_EQ(device->ReadPatchFileInfo(bad.c_str(), &stats, 0, nullptr), kInvalidPatchFile);
    EXPECT_EQ(FilesInTemp(), 0u);

    EXPECT_EQ(device->ReadPatchFileInfo((u"/" + std::u16string(519, u'a') + u".ptc").c_str(), &stats, 0, output),
              kInvalidPatchFile);
}

TEST_F(Ptc, TemporaryFilesAreNewEveryTime) {
    const std::u16string path = scratch.Write("patch.xptc", container);
    std::filesystem::create_directories(TempFolder());
    std::ofstream(TempFolder() / "temp.ptc") << "planted";
    ScopedTemporaryPatchFiles temporaries;
    char16_t first[kPatchPathUnits] = {}, second[kPatchPathUnits] = {};
    ASSERT_EQ(SplitPtcContainer(*device, path.c_str(), first, 0, false), kOk);
    ASSERT_EQ(SplitPtcContainer(*device, path.c_str(), second, 0, false), kOk);
    EXPECT_NE(std::u16string(first), std::u16string(second));
    EXPECT_EQ(ReadText(Host(first)), ReadText(Host(second)));
    EXPECT_EQ(ReadText(TempFolder() / "temp.ptc"), "planted");
    EXPECT_EQ(FilesInTemp(), 3u);
}

TEST_F(Ptc, TemporaryFileThatCannotBeCreated) {
    const std::u16string path = scratch.Write("patch.xptc", container);
    machine.FailCall(sim::Call::CreateNewFile, os::err::kAccessDenied);
    char16_t output[kPatchPathUnits] = {};
    EXPECT_EQ(SplitPtcContainer(*device, path.c_str(), output, 0, false), kInvalidPatchFile);
    EXPECT_EQ(output[0], 0);
}

struct VersionCase {
    std::uint8_t version[3];
    std::uint16_t revision;
    std::int32_t newer;
};

TEST_F(Ptc, PatchNewerByVersionThenRevision) {
    Put(34, {1, 2, 3});  // the device's patch version
    device->eepromHeader[16] = 0x10;
    device->eepromHeader[17] = 0x00;
    const VersionCase cases[] = {
        {{1, 2, 4}, 0x0000, 1}, {{1, 2, 2}, 0xFFFF, 0}, {{1, 2, 3}, 0x0011, 1},
        {{1, 2, 3}, 0x0010, 0}, {{0, 9, 9}, 0xFFFF, 0}, {{2, 0, 0}, 0x0000, 1},
    };
    for (const VersionCase& c : cases) {
        std::vector<std::uint8_t> image(64, 0);
        std::copy(c.version, c.version + 3, image.begin() + 34);
        image[48] = static_cast<std::uint8_t>(c.revision);
        image[49] = static_cast<std::uint8_t>(c.revision >> 8);
        const std::u16string path = scratch.Write("version.ptc", Joined(ImageRecords(image)));
        EXPECT_EQ(device->IsPatchNewer(path.c_str()), c.newer) << int(c.version[2]) << " " << c.revision;
    }
    EXPECT_EQ(device->IsPatchNewer(u"/nonexistent/patch.ptc"), 0);
}

}  // namespace
}  // namespace quillon::testing
