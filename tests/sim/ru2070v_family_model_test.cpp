// SPDX-License-Identifier: MIT
// The RU2070v family's accessory model as the device: its acting registers, its factory EEPROM,
// the DE2198z's one-time-programmable memory and vendor-mode report, driven by hand-made reports.
#include "sim/models/ru2070v_family.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An unknown profile is not reported: the loop falls through and the first member comes back, so a
// misspelled name would quietly test a different chip.
const MemberSpec& Spec(const std::string& profile) {
    for (const MemberSpec& s : Ru2070vFamilyMembers())
        if (s.profile == profile) return s;
    return Ru2070vFamilyMembers().front();
}

// A write command of the wide format: id 4, command byte, length, address high and low, data.
Bytes WideWrite(bool eeprom, std::uint32_t address, const Bytes& data, bool program = false) {
    // The report has a fixed size of 39 bytes with zero padding. Five of them are header, so data
    // may hold at most 34 bytes; the copy below does not check this.
    Bytes r(39, 0);
    r[0] = 4;
    // The two address bytes carry only the low 16 bits, so bit 16 travels in the command byte. An
    // EEPROM write to 0x300 gives 0x60, one to 0x10300 gives 0x70 with the same address bytes, and
    // a program write to 0x30 gives 0x48.
    r[1] = static_cast<std::uint8_t>(0x40 | (eeprom ? 0x20 : 0) | (program ? 0x08 : 0) |
                                     ((address & 0x10000) ? 0x10 : 0));
    r[2] = static_cast<std::uint8_t>(data.size());
    r[3] = static_cast<std::uint8_t>(address >> 8);
    r[4] = static_cast<std::uint8_t>(address);
    std::copy(data.begin(), data.end(), r.begin() + 5);
    return r;
}

void Send(Ru2070vFamilyModel& m, const Bytes& r) { m.OnOutputReport(0, r.data(), r.size()); }

TEST(Ru2070vFamilyModel, ResetRegisterRestartsTheChip) {
    Ru2070vFamilyModel m(Spec("de2089z"));
    EXPECT_EQ(m.registers()[0x04B8], 5);
    Send(m, WideWrite(false, 0x1000, {0x80}));
    // Moves the register away from its start value, so that the 5 read after the restart proves a
    // reload and not merely an untouched register.
    Send(m, WideWrite(false, 0x04B8, {0x33}));
    EXPECT_EQ(m.registers()[0x1000], 0x80);
    Send(m, WideWrite(false, 0x0400, {0x40}));
    EXPECT_EQ(m.Restarts(), 1u);
    EXPECT_EQ(m.ResetWrites(), Bytes{0x40});
    EXPECT_EQ(m.registers()[0x1000], 0);
    EXPECT_EQ(m.registers()[0x04B8], 5);
    // Not every register restarts at zero: this one holds the member's EEPROM size code again.
    EXPECT_EQ(m.registers()[0x128B], m.spec().eepromSizeCode);
}

TEST(Ru2070vFamilyModel, WriteEnableAndWriteFaults) {
    Ru2070vFamilyModel m(Spec("ri2098d"));
    Send(m, WideWrite(true, 0x300, {1, 2}));  // not enforced by default
    EXPECT_EQ(m.eeprom()[0x300], 1);
    // Enforcement starts only now, so the refused write below has to leave the 1 stored above in
    // place. Setting 0x80 in register 0x1000 then lets the same write through.
    m.SetWriteEnableEnforced(true);
    Send(m, WideWrite(true, 0x300, {9, 9}));
    EXPECT_EQ(m.eeprom()[0x300], 1);
    Send(m, WideWrite(false, 0x1000, {0x80}));
    Send(m, WideWrite(true, 0x300, {9, 9}));
    EXPECT_EQ(m.eeprom()[0x301], 9);

    // Refused from the third byte on.
    m.FailEepromWritesAfter(2, false);
    Send(m, WideWrite(true, 0x400, {1, 2, 3, 4}));
    EXPECT_EQ(Bytes(m.eeprom().begin() + 0x400, m.eeprom().begin() + 0x404), (Bytes{1, 2, 0xFF, 0xFF}));
    // A power cut at the third byte: registers reset, the write enable with them.
    m.FailEepromWritesAfter(2, true);
    // The enable set earlier still holds, because a plain refusal does not reset the registers.
    // That is also why the restart count below is 1 and not 2.
    Send(m, WideWrite(true, 0x500, {1, 2, 3, 4}));
    EXPECT_EQ(Bytes(m.eeprom().begin() + 0x500, m.eeprom().begin() + 0x504), (Bytes{1, 2, 0xFF, 0xFF}));
    EXPECT_EQ(m.Restarts(), 1u);
    EXPECT_EQ(m.registers()[0x1000], 0);
}

TEST(Ru2070vFamilyModel, FactoryEepromOfTheDE2198z) {
    const std::vector<std::uint8_t> e = Ru2070vFactoryEeprom(Spec("de2198z"));
    ASSERT_EQ(e.size(), 0x20000u);
    EXPECT_EQ(e[0], 0x4C);
    EXPECT_EQ(e[1], 9);
    EXPECT_EQ(e[41], 'S');
    auto word = [&](std::uint32_t a) { return e[a] | (e[a + 1] << 8); };
    EXPECT_EQ(word(52), 100);
    EXPECT_EQ(word(54), 122);
    EXPECT_EQ(word(56), 66);
    // These three words act as offsets into their own 144-byte block, so the second copy holds
    // them moved by 144: word(52) is 100 and word(196) is 244. The word at 48 is copied unchanged
    // to 192.
    for (std::uint32_t p : {52u, 54u, 56u}) EXPECT_EQ(word(p + 144), word(p) + 144);
    EXPECT_EQ(word(192), word(48));
    EXPECT_EQ(e[66], 22);
    EXPECT_EQ(e[66 + 144], 22);
    EXPECT_EQ(e[66 + 1], 3);
}

TEST(Ru2070vFamilyModel, OtpAndVendorModeOfTheDE2198z) {
    Ru2070vFamilyModel m(Spec("de2198z"));
    std::vector<std::uint8_t>& otp = m.chip().Memory(ChipSpace::Program);
    EXPECT_EQ(otp[0x30], 0x00);  // blank: not programmed
    Send(m, WideWrite(false, 0x30, {0x5A}, true));
    EXPECT_EQ(otp[0x30], 0x5A);
    Send(m, WideWrite(false, 0x30, {0x81}, true));
    EXPECT_EQ(otp[0x30], 0xDB);  // programmed bits stay
    Bytes vendor(39, 0);
    vendor[0] = 16;
    vendor[1] = 0;
    Send(m, vendor);
    EXPECT_EQ(m.VendorModeReports(), Bytes{0});
}

}  // namespace
}  // namespace quillon::sim
