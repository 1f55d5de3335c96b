// SPDX-License-Identifier: MIT
// The audio exports against the default simulated headset, end to end: discovery, the VA20805
// object, the CAPE firmware and back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "os/os.h"
#include "quillon/quillon.h"
#include "sim/models/cape_headset.h"
#include "sim/profiles.h"

namespace quillon::testing {
namespace {

std::u16string Text(const quillon_char16* units) {
    std::u16string s;
    for (; *units; ++units) s.push_back(static_cast<char16_t>(*units));
    return s;
}

// SetUp builds the machine, installs it and opens the device last, since opening looks for the
// headset on the installed machine. TearDown goes the other way: the device closes while its
// machine is still installed, and the install ends before the machine is destroyed.
class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        machine = sim::MakeMachine(sim::kDefaultProfile);
        ASSERT_NE(machine, nullptr);
        installed = std::make_unique<os::ScopedInstall>(*machine);
        headset = sim::FindHeadset(*machine);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use
        // `headset` without a check of their own.
        ASSERT_NE(headset, nullptr);
        ASSERT_EQ(openDevice(0, 0), 0u);
    }
    void TearDown() override {
        closeDevice();
        installed.reset();
    }
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<os::ScopedInstall> installed;
    std::shared_ptr<sim::CapeHeadsetModel> headset;
};

TEST_F(Exports, AudioFeaturesRoundTrip) {
    EXPECT_EQ(SetANC(2), 0u);
    EXPECT_EQ(GetANC(), 2u);
    EXPECT_EQ(SetANC(1), 0u);
    EXPECT_EQ(GetANC(), 1u);
    EXPECT_EQ(SetANC(3), 12u);

    EXPECT_EQ(SetEQProfile(9), 0u);
    EXPECT_EQ(GetEQProfile(), 9u);
    EXPECT_EQ(SetEQProfile(16), 12u);
    // A refused value changes nothing: the profile set before, 9, is still active.
    EXPECT_EQ(GetEQProfile(), 9u);

    EXPECT_EQ(SetSideTone(1), 0u);
    EXPECT_EQ(GetSideTone(), 1u);
    EXPECT_EQ(SetVoicePrompt(0), 0u);
    EXPECT_EQ(GetVoicePrompt(), 0u);
    EXPECT_EQ(SetVoicePrompt(1), 0u);
    EXPECT_EQ(GetVoicePrompt(), 1u);
    EXPECT_EQ(GetEQProfile(), 9u);  // the shared query keeps both apart

    EXPECT_EQ(SetANCStatus(0x100), 0u);  // only the low byte counts: off
    EXPECT_FALSE(headset->firmware().state().ancStatusOn);
    EXPECT_EQ(SetANCStatus(1), 0u);
    EXPECT_TRUE(headset->firmware().state().ancStatusOn);
    EXPECT_EQ(SetAFStatus(1), 0u);
    EXPECT_TRUE(headset->firmware().state().afStatusOn);
    EXPECT_EQ(SetAFStatus(0), 0u);
    EXPECT_FALSE(headset->firmware().state().afStatusOn);

    // Counted from the present value, so resets that happened earlier, such as during opening, do
    // not matter.
    std::uint32_t resets = headset->firmware().resetCount();
    EXPECT_EQ(ResetDevice(), 0u);
    EXPECT_EQ(headset->firmware().resetCount(), resets + 1);
}

TEST_F(Exports, FirmwareErrorsReachTheHost) {
    // 0xFFFFFFFF matches any command of the module, so setting and reading both fail from here on.
    // The setter reports 48; the getter has no room for a code in its result and gives 0.
    headset->firmware().InjectError(0x8E4A6800, 0xFFFFFFFF, -3);
    EXPECT_EQ(SetEQProfile(2), 48u);
    EXPECT_EQ(GetEQProfile(), 0u);
    EXPECT_EQ(SetSideTone(1), 48u);
}

TEST_F(Exports, IdentityOfTheHeadset) {
    // Changed after the device was opened, so the expected text also proves that the version is
    // asked for at the call and not remembered from opening. The parts are decimal without
    // padding.
    headset->firmware().state().firmwareVersion = {3, 1, 4, 15};
    quillon_char16 text[64] = {};
    ASSERT_EQ(ReadFirmwareVersion(text, 64), 0u);
    EXPECT_EQ(Text(text), u"3.1.4.15");
    ASSERT_EQ(ReadProductString(text, 64), 0u);
    EXPECT_EQ(Text(text), u"Quillon Headset");
    ASSERT_EQ(ReadManufacturer(text, 64), 0u);
    EXPECT_EQ(Text(text), u"Divovare");
    ASSERT_EQ(ReadDeviceSN(text, 64), 0u);
    EXPECT_EQ(Text(text), u"QH-000001");
    ASSERT_EQ(ReadUSBVersion(text, 64), 0u);
    EXPECT_EQ(Text(text), u"0100");
}

TEST(HeadsetProfile, SettingsSurviveARestartWithAStateDirectory) {
    // The process number keeps test runs that happen at the same time apart. The directory is
    // removed first because an earlier process with the same number may have left one behind.
    auto dir = std::filesystem::temp_directory_path() / ("cape_profile_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        auto machine = sim::MakeMachine(sim::kDefaultProfile, dir);
        ASSERT_NE(machine, nullptr);
        os::ScopedInstall installed(*machine);
        ASSERT_EQ(openDevice(0x1209, 0x0001), 0u);
        EXPECT_EQ(SetEQProfile(12), 0u);
        EXPECT_EQ(SetANC(2), 0u);
        closeDevice();
    }
    {
        auto machine = sim::MakeMachine(sim::kDefaultProfile, dir);
        ASSERT_NE(machine, nullptr);
        os::ScopedInstall installed(*machine);
        ASSERT_EQ(openDevice(0x1209, 0x0001), 0u);
        // This machine is a new object and nothing was set on it, so 12 and 2 can only come from
        // what the first one left in the directory. The first block's scope ended that machine
        // before this one was made.
        EXPECT_EQ(GetEQProfile(), 12u);
        EXPECT_EQ(GetANC(), 2u);
        closeDevice();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon::testing
