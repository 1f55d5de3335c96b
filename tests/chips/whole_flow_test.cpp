// SPDX-License-Identifier: MIT
// Every member of the RU2070v family as a host meets it through the exports: open, identity,
// reset, a serial number written and read back, a ".PTC" patch and an ".XPTC" container applied
// by UpgradeFirmware with its progress watched from a second thread, close.
#include <set>

#include "base/bytes.h"
#include "chips/family_fixture.h"
#include "e2e/progress_watch.h"
#include "hid/patch_state.h"
#include "sim/profiles.h"

namespace quillon::testing {
namespace {

// Takes each chip profile through one continuous session, in which later steps depend on earlier
// ones. The serial number written near the start must still read back after both patches, and the
// second patch lands on what the first one left. Before each upgrade the test copies the EEPROM,
// and ExpectPatched then compares every address with either that copy or the patch image. A
// separate test builds two machines one after the other on the same state folder to show that
// EEPROM and OTP contents outlive a machine.
struct FlowCase {
    const char* profile;
    std::uint32_t deviceType;
    const char* chipCode;
    std::uint8_t resetByte;
};

const FlowCase kFlows[] = {
    {"ru2070v", 1, "CX20700-21Z", 0x40}, {"ru2077z", 2, "CX31021", 0x40},        {"ve2085z", 4, "CX20850", 0x40},
    {"de2089z", 5, "CX20000", 0x40},     {"ri2098d", 7, "CX20980", 0x40},        {"de2198z", 6, "CX21980", 0x40},
    {"vu20562-forced", 1, "CX20700", 0x42},
};

class WholeFlow : public FamilyDevice, public ::testing::WithParamInterface<FlowCase> {
protected:
    // The addresses a patch leaves as the device has them: boot bytes, seal, serial-number
    // pointer and descriptor (and the DE2198z's second copy, and its backup area rewritten after
    // the patch).
    std::set<std::uint32_t> Kept(bool de2198z) {
        std::set<std::uint32_t> kept = {0, 1, 2, 43, 56, 57};
        // The descriptor takes 22 bytes, addresses 66 to 87.
        for (std::uint32_t a = 66; a < 66 + 22; ++a) kept.insert(a);
        if (de2198z)
            for (std::uint32_t a = 192; a < 192 + 112; ++a) kept.insert(a);
        return kept;
    }
    void ExpectPatched(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& before, bool de2198z) {
        const std::set<std::uint32_t> kept = Kept(de2198z);
        for (std::uint32_t a = 0; a < kSignatureAt; ++a) {
            const std::uint8_t expected = kept.count(a) ? before[a] : image[a];
            if (a >= 192 && a < 304 && de2198z) continue;  // checked as the backup below
            // A failed ASSERT returns from this helper only. The calling test goes on, so later
            // failures may be consequences of the first.
            ASSERT_EQ(eeprom()[a], expected) << "address " << a;
        }
        // Nothing from kPatchEnd upwards may change.
        EXPECT_TRUE(std::equal(before.begin() + kPatchEnd, before.end(), eeprom().begin() + kPatchEnd));
        EXPECT_FALSE(WriteEnabled());
        if (de2198z) {
            // The backup is the block 48 to 159 repeated 144 bytes higher, at 192 to 303. Bytes 52
            // to 57 are left out here because they hold addresses, which are not copied unchanged.
            for (std::uint32_t a = 48; a < 48 + 112; ++a)
                if (a < 52 || a > 57) {
                    ASSERT_EQ(eeprom()[a + 144], eeprom()[a]) << a;
                }
            // Each of these three 16-bit pointers must point into the copy, so it grows by the
            // same 144: a 66 at address 56 has to read 210 at address 200.
            for (std::uint32_t p : {52u, 54u, 56u})
                EXPECT_EQ(Load16(eeprom().data() + p + 144), Load16(eeprom().data() + p) + 144);
        }
    }
};

TEST_P(WholeFlow, OpenIdentityResetSerialPatchClose) {
    const FlowCase& c = GetParam();
    const bool de2198z = c.deviceType == 6;
    Open(c.profile);
    EXPECT_EQ(log.TraceCount("Device type (final): 0x" + std::to_string(c.deviceType) + " (" +
                             std::to_string(c.deviceType) + ")"),
              1u);
    quillon_char16 text[64] = {};
    EXPECT_EQ(ReadFirmwareVersion(text, 64), 0u);
    EXPECT_EQ(std::u16string(text, text + 11), u"00.15.00.01");
    EXPECT_EQ(ReadManufacturer(text, 64), 0u);
    EXPECT_EQ(std::u16string(text, text + 9), std::u16string(u"Divovare", 9));
    char code[32] = {};
    EXPECT_EQ(device->DeviceGetChipCodeString(code, sizeof code), kOk);
    EXPECT_STREQ(code, c.chipCode);

    EXPECT_EQ(ResetDevice(), 0u);
    EXPECT_EQ(model->ResetWrites(), std::vector<std::uint8_t>{c.resetByte});

    const std::u16string serial = u"SN00000777";
    EXPECT_EQ(device->WriteSerialNumber(serial.c_str(), 22, nullptr, 0), kOk);
    EXPECT_EQ(SerialNumber(), serial);

    // A ".PTC" patch.
    const sim::MemberSpec& spec = Member(c.profile);
    const char signature = OwnSignature(c.profile);
    const std::vector<std::uint8_t> first = PatchImage(spec, 0x10);
    const std::string ptc = WriteFile("first.ptc", PatchText(first, signature));
    std::vector<std::uint8_t> before = eeprom();
    {
        ProgressWatch watch;
        EXPECT_EQ(UpgradeFirmware(ptc.c_str()), 0u);
        EXPECT_EQ(watch.backwards.load(), 0u);
        std::uint16_t status[2] = {};
        ReadUpdateStatus(status);
        EXPECT_EQ(status[0], 100);
    }
    ExpectPatched(first, before, de2198z);
    EXPECT_EQ(SerialNumber(), serial);

    // An ".XPTC" container: partition 1 for a device whose byte 20 is not "P", else partition 2
    // (unless byte 369 is "P" too: both).
    const std::vector<std::uint8_t> one = PatchImage(spec, 0x20);
    const std::vector<std::uint8_t> two = PatchImage(spec, 0x30);
    std::filesystem::create_directories(dir / "patches.ptc");
    const std::string container = WriteFile("patches.ptc/both.xptc", "<Partition1>\n<PTC>\n" + PatchText(one, signature) +
                                                                         "</PTC>\n<Partition2>\n<PTC>\n" +
                                                                         PatchText(two, signature) + "</PTC>\n");
    eeprom()[20] = 'P';
    eeprom()[369] = 0;
    before = eeprom();
    {
        ProgressWatch watch;
        EXPECT_EQ(UpgradeFirmware(container.c_str()), 0u);
        EXPECT_EQ(watch.backwards.load(), 0u);
    }
    std::uint16_t status[2] = {};
    ReadUpdateStatus(status);
    EXPECT_EQ(status[0], 100);
    ExpectPatched(two, before, de2198z);
    EXPECT_EQ(SerialNumber(), serial);
    // Byte 369 alone marked: partition 1.
    eeprom()[20] = 0;
    eeprom()[369] = 'P';
    before = eeprom();
    EXPECT_EQ(UpgradeFirmware(container.c_str()), 0u);
    ReadUpdateStatus(status);
    EXPECT_EQ(status[0], 100);
    ExpectPatched(one, before, de2198z);
    EXPECT_EQ(SerialNumber(), serial);

    EXPECT_EQ(closeDevice(), 0u);
    device = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Members, WholeFlow, ::testing::ValuesIn(kFlows),
                         [](const ::testing::TestParamInfo<FlowCase>& info) {
                             std::string name = info.param.profile;
                             // Test names may hold only letters, digits and underscores, so
                             // vu20562-forced becomes vu20562_forced.
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

using FamilyState = FamilyDevice;

TEST_F(FamilyState, EepromAndOtpPersistInTheStateFolder) {
    const std::filesystem::path state = dir / "state";
    std::filesystem::create_directories(state);
    {
        std::unique_ptr<sim::Machine> m = sim::MakeMachine("de2198z", state);
        ASSERT_NE(m, nullptr);
        os::ScopedInstall install(*m);
        ASSERT_EQ(openDevice(0, 0), 0u);
        EXPECT_EQ(CurrentDevice()->WriteSerialNumber(u"KEPT000001", 22, nullptr, 0), kOk);
        // A short patch into the blank memory passes the one-time check.
        const char* lines[] = {"S306000000305A6F"};
        EXPECT_EQ(CurrentDevice()->ApplyPatch(5, kPatchWrite, nullptr, lines, 1, nullptr), kOk);
        closeDevice();
    }
    EXPECT_TRUE(std::filesystem::exists(state / "de2198z_eeprom.bin"));
    std::unique_ptr<sim::Machine> m = sim::MakeMachine("de2198z", state);
    ASSERT_NE(m, nullptr);
    os::ScopedInstall install(*m);
    ASSERT_EQ(openDevice(0, 0), 0u);
    char16_t text[32] = {};
    EXPECT_EQ(CurrentDevice()->ReadSerialNumber(text, 32, 0), kOk);
    EXPECT_EQ(std::u16string(text), u"KEPT000001");
    std::uint8_t otp = 0;
    EXPECT_EQ(CurrentDevice()->ReadMemoryOfType(5, 0, 0x30, 1, &otp, 1, nullptr), kOk);
    EXPECT_EQ(otp, 0x5A);
    // Programmed now: a second patch of the byte is refused before it is sent.
    const char* again[] = {"S30600000030A524"};
    EXPECT_EQ(CurrentDevice()->ApplyPatch(5, kPatchWrite, nullptr, again, 1, nullptr), kOtpAlreadyProgrammed);
    EXPECT_EQ(CurrentDevice()->ReadMemoryOfType(5, 0, 0x30, 1, &otp, 1, nullptr), kOk);
    EXPECT_EQ(otp, 0x5A);
    closeDevice();
}

}  // namespace
}  // namespace quillon::testing
