// SPDX-License-Identifier: MIT
// The simulated I2C pieces from the device side: the CAPE firmware's tunnel commands, the
// report 6/7 I2C request of the older chips, and the register-window chip.
#include <gtest/gtest.h>

#include "sim/models/cape_i2c_tunnel.h"
#include "sim/models/report_i2c.h"

namespace quillon::sim {
namespace {

CapeRequest System(std::uint32_t command, std::uint32_t words, std::initializer_list<std::uint32_t> payload) {
    return CapeRequest::Make(kCapeSystemModule, command, words, payload);
}

TEST(CapeI2cTunnelModel, ConfigureLoadRunFetch) {
    CapeI2cTunnel tunnel;
    auto chip = std::make_shared<RegisterWindowChip>();
    tunnel.bus().Attach(0x54, chip);
    // Channel set-ups outside what the master can do are refused; the probe is not ours.
    EXPECT_EQ(tunnel.Handle(System(0x008, 8, {2, 0, 2, 1, 0x54, 0, 2, 400000}))->error, kCapeErrBadArgument);
    EXPECT_EQ(tunnel.Handle(System(0x008, 8, {0, 0, 2, 1, 0x54, 0, 4, 400000}))->error, kCapeErrBadArgument);
    EXPECT_FALSE(tunnel.Handle(System(0x008, 0, {})).has_value());
    EXPECT_EQ(tunnel.Handle(System(0x00A, 1, {1}))->error, kCapeErrBadArgument);  // not configured

    ASSERT_EQ(tunnel.Handle(System(0x008, 8, {1, 0, 3, 0, 0x54, 0, 2, 400000}))->error, 0);
    ASSERT_EQ(tunnel.Handle(System(0x008, 8, {0, 0, 2, 1, 0x54, 0, 2, 400000}))->error, 0);
    // The word's bytes go out lowest first: register 0x1234, then the data byte 0xAB.
    ASSERT_EQ(tunnel.Handle(System(0x009, 4, {1, 0, 1, 0x00AB3412}))->error, 0);
    ASSERT_EQ(tunnel.Handle(System(0x00A, 1, {1}))->error, 0);
    EXPECT_EQ(chip->Register(0x1234), 0xAB);
    ASSERT_EQ(tunnel.Handle(System(0x009, 4, {0, 0, 1, 0x3412}))->error, 0);
    ASSERT_EQ(tunnel.Handle(System(0x00A, 1, {0}))->error, 0);
    EXPECT_EQ(tunnel.Handle(System(0x109, 3, {0, 0, 1}))->words[0], 0xABu);

    // Nobody at the address: the idle bus, or with the acknowledge checked an error.
    ASSERT_EQ(tunnel.Handle(System(0x008, 8, {0, 0, 2, 1, 0x14, 0, 2, 400000}))->error, 0);
    ASSERT_EQ(tunnel.Handle(System(0x00A, 1, {0}))->error, 0);
    EXPECT_EQ(tunnel.Handle(System(0x109, 3, {0, 0, 1}))->words[0], 0xFFu);
    tunnel.SetReportNack(true);
    EXPECT_EQ(tunnel.Handle(System(0x00A, 1, {0}))->error, kCapeErrI2cNack);
}

TEST(ReportI2cModel, WriteAndReadRequests) {
    ReportI2cMaster master(33);
    auto device = std::make_shared<I2cRegisterDevice>();
    master.bus().Attach(0x1A, device);
    std::uint8_t write[37] = {6, 0x82, 0x34, 0x12, 0x34, 0xC1, 0xC2};
    EXPECT_FALSE(master.Handle(write, sizeof write).has_value());  // writes are not answered
    EXPECT_EQ(device->Register(0x1234), 0xC1);
    EXPECT_EQ(device->Register(0x1235), 0xC2);
    std::uint8_t read[37] = {6, 0x02, 0x35, 0x12, 0x34};
    std::optional<std::vector<std::uint8_t>> answer = master.Handle(read, sizeof read);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 33u);
    EXPECT_EQ((*answer)[0], 7);
    EXPECT_EQ((*answer)[1], 0xC1);
    EXPECT_EQ((*answer)[2], 0xC2);
    std::uint8_t tooLong[37] = {6, 33, 0x35, 0, 0};
    EXPECT_FALSE(master.Handle(tooLong, sizeof tooLong).has_value());
}

TEST(RegisterWindowChipModel, BusyPollsThenTheWindow) {
    RegisterWindowChip chip;
    chip.SetBusyPolls(3);
    chip.Memory(1)[0x10] = 0x77;
    auto put = [&](std::uint16_t reg, std::uint8_t v) {
        const std::uint8_t b[3] = {static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg), v};
        chip.OnWrite(b, 3);
    };
    auto get = [&](std::uint16_t reg) {
        const std::uint8_t a[2] = {static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg)};
        std::uint8_t v = 0;
        chip.OnWrite(a, 2);
        chip.OnRead(&v, 1);
        return v;
    };
    put(0x2FC, 0x10);
    put(0x2FD, 0);
    put(0x2FE, 0);
    put(0x2FF, 0);
    put(0x400, 0x80);  // read one byte of selector 1
    EXPECT_EQ(get(0x400) & 0x80, 0x80);
    EXPECT_EQ(get(0x400) & 0x80, 0x80);
    EXPECT_EQ(get(0x400) & 0x80, 0x80);
    EXPECT_EQ(get(0x400) & 0x80, 0);
    EXPECT_EQ(get(0x300), 0x77);
    // A continued selector-3 write goes on where the last transfer ended.
    put(0x300, 0x99);
    put(0x400, 0x8D);
    for (int i = 0; i < 3; ++i) get(0x400);
    EXPECT_EQ(chip.Memory(3)[0x11], 0x99);
}

}  // namespace
}  // namespace quillon::sim
