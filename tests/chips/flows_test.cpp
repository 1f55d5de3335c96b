// SPDX-License-Identifier: MIT
// Whole flows on the two simulated accessories: through the exports from openDevice to an
// upgrade with a ".PTC" patch, a power cut at every EEPROM write of a patch, and the EEPROM
// saved, blanked and restored.
#include <chrono>
#include <thread>

#include "chips/chip_fixture.h"
#include "e2e/progress_watch.h"
#include "quillon/quillon.h"

namespace quillon::testing {
namespace {

struct Flow {
    NarrowFamily family;
    const char* firmwareVersion;
    std::uint32_t resetResult;
    char signature;
    std::uint16_t productId;
};
const Flow kFlows[] = {
    {NarrowFamily::VU20562, "00.33.00.00", 0, '1', 0x2056},
    {NarrowFamily::ZO2076v, "01.02.00.07", kNotImplemented, '5', 0x2076},
};

std::u16string Text(std::uint32_t (*read)(quillon_char16*, int32_t)) {
    quillon_char16 buffer[64] = {};
    EXPECT_EQ(read(buffer, 64), 0u);
    return std::u16string(reinterpret_cast<const char16_t*>(buffer));
}

// Protected by a layout-aware patch on the default accessories: boot bytes, application status,
// serial-number pointer and the 22-byte descriptor at 0x100.
bool Protected(std::uint32_t address) {
    return address <= 2 || address == 43 || address == 56 || address == 57 || (address >= 0x100 && address < 0x116);
}

class Flows : public ChipTest {};

TEST_F(Flows, FromOpenToUpgradeThroughTheExports) {
    for (const Flow& flow : kFlows) {
        SCOPED_TRACE(flow.firmwareVersion);
        Replug(flow.family);
        const std::vector<std::uint8_t> before = model->eeprom();
        ASSERT_EQ(openDevice(0, 0), 0u);
        EXPECT_EQ(Text(&ReadManufacturer), u"Divovare");
        EXPECT_EQ(Text(&ReadProductString), sim::DefaultIdentity(flow.family).product);
        EXPECT_EQ(Text(&ReadDeviceSN), sim::DefaultIdentity(flow.family).serialNumber);
        EXPECT_EQ(Text(&ReadUSBVersion), u"0100");
        const std::string firmware = flow.firmwareVersion;
        EXPECT_EQ(Text(&ReadFirmwareVersion), std::u16string(firmware.begin(), firmware.end()));
        EXPECT_EQ(ResetDevice(), flow.resetResult);
        EXPECT_EQ(model->resets(), flow.resetResult == 0 ? 1 : 0);

        PatchLayout layout;
        layout.signature = flow.signature;
        layout.productId = flow.productId;
        const BuiltPatch patch = BuildPatch(layout);
        const std::string path = scratch.Write("firmware.ptc", patch.text).string();
        std::uint32_t rc = 0;
        std::uint32_t highest = 0;
        {
            ProgressWatch watch;
            rc = UpgradeFirmware(path.c_str());
            // One more sample after the end.
            const std::uint32_t seen = watch.samples.load();
            while (watch.samples.load() < seen + 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
            highest = watch.highest.load();
            EXPECT_EQ(watch.backwards.load(), 0u);
        }
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(highest, 100u);
        EXPECT_EQ(closeDevice(), 0u);

        const auto& e = model->eeprom();
        for (const auto& [address, byte] : patch.bytes) {
            if (address == 0) EXPECT_EQ(e[0], 0x4C);
            else EXPECT_EQ(e[address], Protected(address) ? before[address] : byte) << address;
        }
        // Nothing beyond the patch.
        for (std::uint32_t a = 0x200; a < e.size(); ++a) ASSERT_EQ(e[a], before[a]) << a;
    }
}

// A cut before the n-th EEPROM write of a patch, for every n: the header never reads valid while
// the patch is incomplete, only the patch's addresses and the header change, and the patch
// written again completes the EEPROM.
TEST_F(Flows, PowerCutAtEveryEepromWriteOfAPatch) {
    // Both accessories with a patch that protects the serial number, and the ZO2076v also with
    // one for another vendor (nothing protected: the patch carries its own header bytes).
    const std::pair<const Flow*, std::uint16_t> cases[] = {{&kFlows[0], 0x1209}, {&kFlows[1], 0x1209}, {&kFlows[1], 0x1234}};
    for (const auto& [flowPointer, vendorId] : cases) {
        const Flow& flow = *flowPointer;
        SCOPED_TRACE(std::string(flow.firmwareVersion) + " vendor " + std::to_string(vendorId));
        PatchLayout layout;
        layout.signature = flow.signature;
        layout.productId = flow.productId;
        layout.vendorId = vendorId;
        layout.imageSize = 0x40;
        layout.signatureEnd = 0x42;
        const BuiltPatch patch = BuildPatch(layout);
        const std::u16string path = WritePatch(patch);

        // The complete result, and how many EEPROM writes it takes.
        Replug(flow.family);
        const std::vector<std::uint8_t> original = model->eeprom();
        Open();
        ASSERT_EQ(Patch(3, path), kOk);
        const std::vector<std::uint8_t> complete = model->eeprom();
        const std::size_t writes = model->eepromWrites();
        ASSERT_GT(writes, 10u);

        for (std::size_t n = 0; n < writes; ++n) {
            SCOPED_TRACE(n);
            Replug(flow.family);
            model->CutPowerAfterEepromWrites(static_cast<long>(n));
            Open();
            EXPECT_NE(Patch(3, path), kOk);
            ASSERT_TRUE(model->powerCut());
            const auto& e = model->eeprom();
            if (n == 0) EXPECT_EQ(e, original);
            else EXPECT_NE(e[0], 0x4C);
            for (std::uint32_t a = 0; a < e.size(); ++a)
                if (!patch.bytes.count(a) && a > 1) {
                    ASSERT_EQ(e[a], original[a]) << a;
                }

            // Power back: the layout reads invalid, and the patch written again completes it.
            model->PowerCycle();
            Open();
            EXPECT_EQ(device->GetLayoutValue(40), n == 0 ? 1 : 0);
            ASSERT_EQ(Patch(3, path), kOk);
            EXPECT_EQ(model->eeprom(), complete);
        }
    }
}

TEST_F(Flows, SaveBlankRestoreGivesTheEepromBack) {
    for (const Flow& flow : kFlows) {
        SCOPED_TRACE(flow.firmwareVersion);
        Replug(flow.family, 0x800);
        Open();
        const std::vector<std::uint8_t> original = model->eeprom();
        const std::u16string file = (scratch.path() / "eeprom.bin").u16string();
        ASSERT_EQ(device->EepromContentsOperation(1, file.c_str()), kOk);
        ASSERT_EQ(device->EepromContentsOperation(3, nullptr), kOk);
        EXPECT_EQ(model->eeprom(), std::vector<std::uint8_t>(0x800, 0xFF));
        // A new object on the blank EEPROM (as a later command would open it) still restores it.
        model->PowerCycle();
        Open();
        EXPECT_EQ(device->GetLayoutValue(40), 0);
        ASSERT_EQ(device->EepromContentsOperation(2, file.c_str()), kOk);
        EXPECT_EQ(model->eeprom(), original);
    }
}

}  // namespace
}  // namespace quillon::testing
