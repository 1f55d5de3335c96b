// SPDX-License-Identifier: MIT
// Every I2C routine of the headset ends, with a failure, against a chip or firmware that never
// answers; the virtual time each one takes is recorded (test property "virtual_ms").
#include "firmware/patch_fixture.h"
#include "formats/s37_text.h"
#include "headset_fixture.h"
#include "sim/models/cape_i2c_tunnel.h"

namespace quillon::testing {
namespace {

constexpr std::uint32_t kAll = 0xFFFFFFFF;

class I2cBounds : public HeadsetTest {
protected:
    sim::HeadsetI2cChip attached = sim::AddI2cChip(*headset.model);
    // Runs `what`, checks its code and returns the virtual time it took in milliseconds.
    template <typename F>
    double Timed(const char* name, ResultCode expected, F what) {
        const std::uint64_t before = machine.NowMicros();
        EXPECT_EQ(static_cast<ResultCode>(what()), expected) << name;
        const double ms = static_cast<double>(machine.NowMicros() - before) / 1000.0;
        RecordProperty(name, std::to_string(ms));
        return ms;
    }
    ScratchDir scratch;
};

TEST_F(I2cBounds, ASilentFirmwareEndsEveryTunnelRoutine) {
    Open();
    firmware().SetSilent(kAll);
    // One command of 3000 polls ends the probe (the first set-up is not answered).
    EXPECT_LT(Timed("probe", 0, [&] { return static_cast<ResultCode>(cape->IsI2cMemoryPresent()); }), 10000.0);
    EXPECT_LT(Frames().size(), 2u);
    std::uint8_t byte = 0;
    EXPECT_EQ(cape->I2cReadByte(0, 0x1000, &byte), kInvalidConfiguration);  // the channel never came up
}

TEST_F(I2cBounds, AFirmwareThatFallsSilentEndsTheEngineRoutines) {
    std::string text;
    for (std::uint32_t at = 0; at < 512; at += 64)
        text += testing_support::S3Record(at, std::vector<std::uint8_t>(64, 0x5A)) + "\n";
    const std::u16string path = scratch.Write("p.s37", text + "S70500000000FA\n");
    Open();
    ASSERT_EQ(cape->IsI2cMemoryPresent(), 1);
    firmware().SetSilent(kAll);
    std::uint8_t byte = 0;
    char version[32];
    char16_t product[32];
    EXPECT_LT(Timed("register_read", kDeviceReadError, [&] { return cape->RegReadByte(0x1000, &byte); }), 10000.0);
    EXPECT_LT(Timed("firmware_version", kDeviceReadError,
                    [&] { return device->DeviceGetFirmwareVersionString(version, sizeof version); }),
              10000.0);
    // The address writes fail unreported; the length write ends the read.
    EXPECT_LT(Timed("product_string", kDeviceReadError, [&] { return device->GetProductString(product, sizeof product); }),
              20000.0);
    // The preparation command is not answered.
    EXPECT_LT(Timed("patch", kDeviceReadError, [&] { return device->EepromPatchFile(3, path.c_str(), nullptr); }),
              10000.0);
}

TEST_F(I2cBounds, AChipThatStaysBusyEndsEveryWindowRoutine) {
    const std::u16string path =
        scratch.Write("p.s37", testing_support::S3Record(0, std::vector<std::uint8_t>(200, 1)) + "\nS70500000000FA\n");
    Open();
    ASSERT_EQ(cape->IsI2cMemoryPresent(), 1);
    attached.chip->SetBusyForever(true);
    char name[64];
    char16_t product[32];
    EXPECT_LT(Timed("busy_product_string", kDeviceNotReady,
                    [&] { return device->GetProductString(product, sizeof product); }),
              5000.0);
    EXPECT_LT(Timed("busy_default_name", kDeviceNotReady,
                    [&] { return device->DeviceGetDefaultNameString(name, sizeof name); }),
              5000.0);
    // A whole chunk goes into the window, one register per transfer, before the polls.
    EXPECT_LT(Timed("busy_patch", kDeviceNotReady, [&] { return device->EepromPatchFile(3, path.c_str(), nullptr); }),
              10000.0);
}

}  // namespace
}  // namespace quillon::testing
