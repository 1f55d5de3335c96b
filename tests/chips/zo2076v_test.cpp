// SPDX-License-Identifier: MIT
// The ZO2076v class on its simulated accessory: chip code and version from the chip's registers,
// the writable EEPROM and its patch rules.
#include "chips/chip_fixture.h"

namespace quillon::testing {
namespace {

// Each test runs the device class against a simulated ZO2076v accessory that SetUp starts.
// Registers are set through the model's ram() and stored bytes through its eeprom(). Whatever the
// class reads while it is being constructed has to be in place between Replug and Open. Results
// are judged twice, by the returned code and by the commands the model recorded, so a test can
// also prove that nothing was sent.
class Zo2076v : public ChipTest {
protected:
    void SetUp() override { Start(NarrowFamily::ZO2076v); }
    // Looks through every recorded command, start-up traffic included, so the record has to be
    // cleared first when only one call is of interest.
    bool RegisterRead(std::uint32_t address) const {
        for (const Command& c : Commands())
            if (!c.write && !c.eeprom && c.address == address) return true;
        return false;
    }
    // A patch this device accepts; tests change single fields of it. Signatures '1' and '2' in its
    // place are refused as meant for another device.
    static PatchLayout ZoPatch() {
        PatchLayout l;
        l.signature = '5';
        l.productId = 0x2076;
        return l;
    }
};

TEST_F(Zo2076v, ChipCodeFromTheVariantAndOptionRegisters) {
    struct Case {
        int variant;  // −1: the read fails
        std::uint8_t option;
        std::uint32_t code;
        bool optionRead;
    };
    // Bit 0 of the option register decides between 20763 and 20762: 0xFE is not zero but has that
    // bit clear, so it gives 20762 just as 0x00 does. Variant 0 settles the code alone, and 0x80
    // ends at 20760 like a failed read, both without asking for the option.
    const Case cases[] = {
        {-1, 0x01, 20760, false}, {0, 0x01, 20765, false}, {3, 0x01, 20763, true},
        {1, 0x00, 20762, true},   {4, 0xFE, 20762, true},  {0x80, 0x01, 20760, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        // Replugging for each row keeps the ignored read of the first row from affecting the later
        // ones.
        Replug(NarrowFamily::ZO2076v);
        if (c.variant < 0) model->IgnoreReadsAt(0x1005);
        else model->ram()[0x1005] = static_cast<std::uint8_t>(c.variant);
        model->ram()[0x0007] = c.option;
        Open();
        // Cleared after Open, so that a read of 0x0007 during start-up is not taken for one made
        // by GetChipCode.
        model->ClearReceived();
        std::uint32_t code = 0;
        EXPECT_EQ(device->GetChipCode(&code), kOk);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(RegisterRead(0x0007), c.optionRead);
    }
    char text[16] = {};
    // The device stays open from the last row, which gave 20760. That the string now says 20763
    // shows the registers are read again on each call.
    model->ram()[0x1005] = 3;
    model->ram()[0x0007] = 1;
    ASSERT_EQ(device->DeviceGetChipCodeString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "CX20763");
    EXPECT_EQ(device->GetChipCode(nullptr), kNullBuffer);
}

TEST_F(Zo2076v, ChipVersionFromTheRevisionRegister) {
    // The row with the failing read has to stay last: the loop does not replug, so reads of 0x1002
    // would stay ignored for any row after it.
    const std::pair<int, std::uint8_t> cases[] = {{0, 0xA0}, {1, 0xB1}, {2, 0xB2}, {7, 0xFF}, {255, 0xFF}, {-1, 0x00}};
    for (const auto& [revision, version] : cases) {
        SCOPED_TRACE(revision);
        if (revision < 0) model->IgnoreReadsAt(0x1002);
        else model->ram()[0x1002] = static_cast<std::uint8_t>(revision);
        // A value no row expects, so an output left unwritten shows up, also where the read fails
        // and the version is 0x00 with kOk.
        std::uint8_t out = 0x55;
        EXPECT_EQ(device->GetChipVersion(&out), kOk);
        EXPECT_EQ(out, version);
    }
    char text[8] = {};
    EXPECT_EQ(device->GetChipVersion(nullptr), kNullBuffer);
    Replug(NarrowFamily::ZO2076v);
    Open();
    ASSERT_EQ(device->DeviceGetChipVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "B1");
}

TEST_F(Zo2076v, WritableFromTheStartWithoutResetOrPreparation) {
    EXPECT_EQ(device->IsMemoryWritable(0), 1);
    EXPECT_EQ(device->GetEepromSize(), 8192);
    // Compares the traffic before and after: preparing succeeds and resetting is refused, and
    // neither sends a command.
    const std::size_t before = model->Received().size();
    EXPECT_EQ(device->EepromPrepareForPatch(), kOk);
    EXPECT_EQ(device->ResetDevice(), kNotImplemented);
    EXPECT_EQ(model->Received().size(), before);
}

TEST_F(Zo2076v, BlankEepromGetsTheWriteTestAtConstruction) {
    Replug(NarrowFamily::ZO2076v);
    std::fill(model->eeprom().begin(), model->eeprom().end(), 0xFF);
    // Differs from the 0xFF around it, so the second write can be recognised as putting the old
    // byte back after the test value 0x54.
    model->eeprom()[43] = 0x22;
    Open();
    const std::vector<Command> writes = EepromWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, 43u);
    EXPECT_EQ(writes[0].data, 0x54);
    EXPECT_EQ(writes[1].data, 0x22);
    EXPECT_EQ(device->GetLayoutValue(39), 1);
    EXPECT_EQ(device->GetLayoutValue(40), 0);

    // Without a header the size comes from the chip's own copy of the size code: up to code 9
    // (128 KiB); beyond that the register names no size.
    for (const auto& [code, size] : {std::pair<std::uint8_t, std::int32_t>{5, 0x2000}, {9, 0x20000}, {10, -1}}) {
        // Code 5 gives 8192 bytes, and code 9, four doublings further, gives 131072.
        SCOPED_TRACE(int(code));
        Replug(NarrowFamily::ZO2076v);
        std::fill(model->eeprom().begin(), model->eeprom().end(), 0xFF);
        model->ram()[0x149B] = code;
        Open();
        EXPECT_EQ(device->GetEepromSize(), size);
    }
}

TEST_F(Zo2076v, PatchChecks) {
    struct Case {
        const char* name;
        char signature;
        std::uint32_t highest;
        ResultCode expected;
    };
    // The third row keeps the right signature but reaches 0x1FFF, the last byte of the 8192-byte
    // EEPROM, and that is already refused.
    const Case cases[] = {
        {"VU20562 patch", '1', 0x1FF, kPatchWrongDevice},
        {"RU2070v patch", '2', 0x1FF, kPatchWrongDevice},
        {"reaching 0x1FFF", '5', 0x1FFF, kPatchConflictsEepromSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchLayout layout = ZoPatch();
        layout.signature = c.signature;
        layout.signatureEnd = c.highest;
        model->ClearReceived();
        EXPECT_EQ(Patch(3, WritePatch(BuildPatch(layout))), c.expected);
        EXPECT_TRUE(EepromWrites().empty());
    }
}

TEST_F(Zo2076v, SerialNumberProtectionDecisions) {
    struct Case {
        const char* name;
        std::uint8_t sig41, ver42, status43;
        std::uint16_t serialAddress;
        std::uint8_t patchSignature;
        std::uint16_t vendorId, productId;
        bool protect;
    };
    // The first row differs from the device in product, and in the case of the layout letter ('s'
    // against 'S'), and is still protected. The other rows each bring one reason against
    // protection.
    const Case cases[] = {
        {"another product, status 0", 's', 1, 0x00, 0x100, 'S', 0x1209, 0x3333, true},
        {"another vendor", 's', 1, 0x00, 0x100, 'S', 0x1234, 0x2076, false},
        {"no serial address", 's', 1, 0x01, 0x000, 's', 0x1209, 0x2076, false},
        {"device without layout", 's', 0, 0x01, 0x100, 's', 0x1209, 0x2076, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& e = model->eeprom();
        e[41] = c.sig41;
        e[42] = c.ver42;
        e[43] = c.status43;
        // The address is stored low byte first: 0x100 becomes 0x00 at 56 and 0x01 at 57.
        e[56] = static_cast<std::uint8_t>(c.serialAddress);
        e[57] = static_cast<std::uint8_t>(c.serialAddress >> 8);
        PatchLayout layout = ZoPatch();
        layout.layoutSignature = c.patchSignature;
        layout.vendorId = c.vendorId;
        layout.productId = c.productId;
        LogCapture log;
        // Operation 2 only verifies, so no row changes the EEPROM for the next one.
        ASSERT_EQ(Patch(2, WritePatch(BuildPatch(layout))), kOk);
        EXPECT_EQ(log.TraceCount(std::string("EepromPatch::shouldProtectSerialNumber: 0x") + (c.protect ? "1" : "0")), 1u);
        // Protection adds 0x20 to the options, 0x2 becoming 0x22. The space after the 2 keeps the
        // unprotected text from matching 0x22 as well.
        EXPECT_EQ(log.TraceCount(std::string("ApplyPatch(options): 0x") + (c.protect ? "22" : "2 ")), 1u);
    }
}

TEST_F(Zo2076v, VerifyOnlyTouchesNoHeader) {
    model->ClearReceived();
    TransferStatus status;
    status.size = sizeof status;
    ASSERT_EQ(Patch(2, WritePatch(BuildPatch(ZoPatch())), &status), kOk);
    EXPECT_TRUE(EepromWrites().empty());
    EXPECT_EQ(status.verified, 1u);
    // Differences are only counted; the call itself still returns kOk.
    EXPECT_GT(status.mismatches, 0u);  // the EEPROM does not hold the patch yet
}

TEST_F(Zo2076v, WriteOnADeviceWithoutLayoutInitialisesTheApplicationStatus) {
    model->eeprom()[41] = 0x00;
    model->eeprom()[43] = 0x5A;
    model->eeprom()[1] = 0x07;
    ASSERT_EQ(Patch(1, WritePatch(BuildPatch(ZoPatch()))), kOk);
    const std::vector<Command> writes = EepromWrites();
    ASSERT_GE(writes.size(), 3u);
    // Address 0 is overwritten with 0xFF first and gets 0x4C last, after the status byte at 43, so
    // a write that is cut short leaves no valid magic byte behind.
    EXPECT_EQ(writes.front().address, 0u);
    EXPECT_EQ(writes.front().data, 0xFF);
    EXPECT_EQ(writes[writes.size() - 2].address, 43u);
    EXPECT_EQ(writes[writes.size() - 2].data, 0x00);
    EXPECT_EQ(writes.back().address, 0u);
    EXPECT_EQ(writes.back().data, 0x4C);
    // The patch's own magic byte is held back: address 0 sees 0xFF first and 0x4C last only.
    std::vector<std::uint8_t> magic;
    for (const Command& w : writes)
        if (w.address == 0) magic.push_back(w.data);
    EXPECT_EQ(magic, (std::vector<std::uint8_t>{0xFF, 0x4C}));
    // No protection: the patch's own bytes everywhere, byte 1 as the patch leaves it.
    EXPECT_EQ(model->eeprom()[1], 5);
    EXPECT_EQ(model->eeprom()[43], 0x00);
    EXPECT_EQ(model->eeprom()[0], 0x4C);
}

}  // namespace
}  // namespace quillon::testing
