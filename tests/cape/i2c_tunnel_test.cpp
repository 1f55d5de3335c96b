// SPDX-License-Identifier: MIT
// The I2C tunnel of the VA20805: channel set-up, one-byte transfers, the register view and the
// probe for the attached chip, as the firmware's I2C master sees them.
#include <future>
#include <thread>

#include "headset_fixture.h"
#include "sim/models/cape_i2c_tunnel.h"

namespace quillon::testing {
namespace {

constexpr std::uint32_t kSystem = 0xB32D2300;

class I2cTunnel : public HeadsetTest {
protected:
    sim::HeadsetI2cChip attached = sim::AddI2cChip(*headset.model);
    sim::RegisterWindowChip& chip() { return *attached.chip; }

    // The tunnel commands sent since the mark.
    std::vector<SentFrame> TunnelFrames() const {
        std::vector<SentFrame> out;
        for (const SentFrame& f : Frames()) {
            const std::uint32_t id = f.commandId();
            if (f.module == kSystem && (id == 0x008 || id == 0x009 || id == 0x00A || id == 0x109)) out.push_back(f);
        }
        return out;
    }
    // Device addresses of the channel set-ups since the mark, in order.
    std::vector<std::uint32_t> ConfiguredAddresses() const {
        std::vector<std::uint32_t> out;
        for (const SentFrame& f : TunnelFrames())
            if (f.header == 0x00080008) out.push_back(f.payload[4]);
        return out;
    }
    std::size_t Loads() const {
        std::size_t n = 0;
        for (const SentFrame& f : TunnelFrames()) n += f.header == 0x00090004;
        return n;
    }
};

TEST_F(I2cTunnel, ProbeSetsUpBothChannelsAndFindsTheChipOnTheSecondCandidate) {
    // Something at 0x14 whose kind register reads 0; the chip at 0x54 reads 3, 2, 5, 1.
    attached.tunnel->bus().Attach(0x14, std::make_shared<sim::I2cRegisterDevice>());
    Open();
    LogLines log;
    cape->IsI2cMemoryPresent();
    std::vector<SentFrame> sent = TunnelFrames();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, Words({0, 0, 2, 1, 0x14, 0, 2, 400000}));
    EXPECT_EQ(sent[1].payload, Words({1, 0, 3, 0, 0x14, 0, 2, 400000}));
    EXPECT_EQ(ConfiguredAddresses(), (std::vector<std::uint32_t>{0x14, 0x14, 0x54, 0x54}));
    // All four registers are read at 0x14 (only the first fails its range), then at 0x54.
    EXPECT_EQ(Loads(), 8u);
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::AutoConfigure(I2C-address): 0x14"));
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::AutoConfigure(I2C-register): 0x1000 (4096) -> 0x0 (0)"));
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::AutoConfigure(I2C-register): 0x1005 (4101) -> 0x1 (1)"));
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::AutoConfigure(I2C-address-final): 0x54"));
    EXPECT_EQ(attached.tunnel->channel(0).address, 0x54u);
}

TEST_F(I2cTunnel, ProbeStopsAtAFailedReadAndRefusesARegisterOutOfRange) {
    attached.tunnel->SetReportNack(true);  // nothing at 0x14, and the master says so
    Open();
    LogLines log;
    cape->IsI2cMemoryPresent();
    EXPECT_EQ(ConfiguredAddresses(), (std::vector<std::uint32_t>{0x14, 0x14}));  // 0x54 is not tried
    EXPECT_EQ(Loads(), 1u);
    EXPECT_FALSE(log.Contains("I2C-register"));

    attached.tunnel->SetReportNack(false);
    chip().Register(0x1001) = 3;
    Mark();
    log.Clear();
    cape->IsI2cMemoryPresent();  // the probe runs again: nothing was found
    EXPECT_EQ(ConfiguredAddresses(), (std::vector<std::uint32_t>{0x14, 0x14, 0x54, 0x54}));
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::AutoConfigure(I2C-register): 0x1001 (4097) -> 0x3 (3)"));
    EXPECT_FALSE(log.Contains("I2C-address-final"));
}

TEST_F(I2cTunnel, WriteByteSendsRegisterAndDataInOneWord) {
    Open();
    cape->IsI2cMemoryPresent();
    Mark();
    IDoDudurEreVozI2C* i2c = static_cast<IDoDudurEreVozI2C*>(device->QueryInterface("IDoDudurEreVozI2C"));
    ASSERT_NE(i2c, nullptr);
    EXPECT_EQ(i2c->I2cWriteByte(0x7F, 0x1234, 0xAB), kOk);  // the address argument is not used
    std::vector<SentFrame> sent = TunnelFrames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header, 0x00090004u);
    EXPECT_EQ(sent[0].payload, Words({1, 0, 1, 0x00AB3412}));
    EXPECT_EQ(sent[1].header, 0x000A0001u);
    EXPECT_EQ(sent[1].payload, Words({1}));
    EXPECT_EQ(chip().Register(0x1234), 0xAB);
    i2c->Release();
}

TEST_F(I2cTunnel, ReadMovesOneByteWhateverTheLength) {
    Open();
    cape->IsI2cMemoryPresent();
    chip().Register(0x0102) = 0x5C;
    chip().Register(0x0103) = 0x77;
    Mark();
    std::uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(cape->I2cRead(0, 0x0102, data, 4), kOk);
    EXPECT_EQ(data[0], 0x5C);
    EXPECT_EQ(data[1], 0xEE);
    std::vector<SentFrame> sent = TunnelFrames();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload, Words({0, 0, 1, 0x0201}));
    EXPECT_EQ(sent[1].payload, Words({0}));
    EXPECT_EQ(sent[2].header, 0x01090003u);
    EXPECT_EQ(sent[2].payload, Words({0, 0, 1}));
}

TEST_F(I2cTunnel, TransferChecksComeBeforeAnyTraffic) {
    Open();
    std::uint8_t byte = 0;
    EXPECT_EQ(cape->I2cRead(0, 0x1000, &byte, 1), kInvalidConfiguration);  // never configured
    // The set-up of the read channel for the second candidate is refused: the probe stops, and
    // that channel is unusable although it was set up for the first candidate before.
    firmware().InjectError(kSystem, 0x008, -2, 2, 1);
    EXPECT_EQ(cape->IsI2cMemoryPresent(), 0);
    EXPECT_EQ(ConfiguredAddresses(), (std::vector<std::uint32_t>{0x14, 0x14, 0x54}));
    Mark();
    EXPECT_EQ(cape->I2cRead(0, 0x1000, &byte, 1), kInvalidConfiguration);
    EXPECT_EQ(cape->I2cWrite(0, 0x1000, nullptr, 1), kNullBuffer);
    EXPECT_EQ(cape->I2cWrite(0, 0x1000, &byte, 0), kZeroBufferSize);
    EXPECT_EQ(cape->RegWriteBytes(0x1000, 2, nullptr), kNullBuffer);
    EXPECT_EQ(cape->RegReadBytes(0x1000, 2, nullptr), kNullBuffer);
    EXPECT_TRUE(TunnelFrames().empty());
}

// The channels carry 2-byte register addresses: a register beyond 0xFFFF, or a run of them that
// would reach past it, is refused unsent rather than wrapped onto register 0.
TEST_F(I2cTunnel, RegistersBeyondTheRegisterWidthAreRefusedUnsent) {
    Open();
    ASSERT_EQ(cape->IsI2cMemoryPresent(), 1);
    chip().Register(0x0000) = 0x5A;
    Mark();
    std::uint8_t byte = 0;
    const std::uint8_t two[2] = {0x11, 0x22};
    std::uint8_t out[2] = {};
    EXPECT_EQ(cape->I2cRead(0, 0x10000, &byte, 1), kInvalidMemoryAddress);
    EXPECT_EQ(cape->I2cWriteByte(0, 0x10000, 0x22), kInvalidMemoryAddress);
    EXPECT_EQ(cape->RegWriteBytes(0xFFFF, 2, two), kInvalidMemoryAddress);
    EXPECT_EQ(cape->RegReadBytes(0xFFFF, 2, out), kInvalidMemoryAddress);
    EXPECT_EQ(cape->RegReadBytes(0xFFFFFFFF, 2, out), kInvalidMemoryAddress);
    EXPECT_TRUE(TunnelFrames().empty());
    EXPECT_EQ(chip().Register(0x0000), 0x5A);
    // The last register itself is there.
    EXPECT_EQ(cape->RegWriteBytes(0xFFFE, 2, two), kOk);
    EXPECT_EQ(cape->RegReadBytes(0xFFFE, 2, out), kOk);
    EXPECT_EQ(out[1], 0x22);
    EXPECT_EQ(chip().Register(0x0000), 0x5A);
}

TEST_F(I2cTunnel, ALockHeldElsewhereFailsTheTransferUnsent) {
    Open();
    cape->IsI2cMemoryPresent();
    HidInterfaceInfo primary;
    ASSERT_EQ(device->GetPrimaryInterfaceInfo(&primary), kOk);
    std::promise<void> held, done;
    std::thread holder([&] {
        EXPECT_EQ(machine.WaitForSingleObject(primary.mutex, 0), os::kWaitObject0);
        held.set_value();
        done.get_future().wait();
        machine.ReleaseMutex(primary.mutex);
    });
    held.get_future().wait();
    Mark();
    std::uint8_t byte = 0;
    EXPECT_EQ(cape->I2cReadByte(0, 0x1000, &byte), kSystemError);
    EXPECT_TRUE(TunnelFrames().empty());
    done.set_value();
    holder.join();
    EXPECT_EQ(cape->I2cReadByte(0, 0x1000, &byte), kOk);
    EXPECT_EQ(byte, 3);
}

TEST_F(I2cTunnel, WithoutTheTunnelEveryTransferAnswersNotImplemented) {
    firmware().SetI2cProbeAnswer(-1);
    Open();
    std::uint8_t byte = 0;
    EXPECT_EQ(cape->IsI2cMemoryPresent(), 0);
    EXPECT_EQ(cape->I2cReadByte(0, 0x1000, &byte), kNotImplemented);
    EXPECT_EQ(cape->RegWriteByte(0x1000, 1), kNotImplemented);
    EXPECT_TRUE(TunnelFrames().empty());
}

struct Reported {
    std::vector<TransferStatus> records;
    std::int32_t answer = 0;
    static std::int32_t Callback(std::uintptr_t context, std::uint32_t done, TransferStatus* status) {
        auto* self = reinterpret_cast<Reported*>(context);
        EXPECT_EQ(done, 1u);
        self->records.push_back(*status);
        return self->answer;
    }
};

TEST_F(I2cTunnel, RegisterBytesStopAtTheFirstFailureAndAreReported) {
    Open();
    cape->IsI2cMemoryPresent();
    chip().Register(0x1584) = 0x01;
    Reported reported;
    device->SetTransferCallback(reinterpret_cast<std::uintptr_t>(&reported), &Reported::Callback);
    firmware().InjectError(kSystem, 0x109, -2, 1, 1);  // the second byte's fetch fails
    Mark();
    std::uint8_t out[3] = {};
    EXPECT_EQ(cape->RegReadBytes(0x1584, 3, out), kCapeCommandError);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(Loads(), 2u);  // the third byte is not tried
    ASSERT_EQ(reported.records.size(), 2u);
    const TransferStatus& ok = reported.records[0];
    EXPECT_EQ(ok.size, 1316u);
    EXPECT_EQ(ok.operation, 0u);
    EXPECT_EQ(ok.memoryType, 1u);
    EXPECT_EQ(ok.total, 1u);
    EXPECT_EQ(ok.firstAddress, 0x1584u);
    EXPECT_EQ(ok.lastAddress, 0x1585u);
    EXPECT_EQ(ok.data[0], 0x01);
    EXPECT_EQ(reported.records[1].total, 0u);  // the failed byte: an empty record

    // A callback that says stop turns a done write into 1.
    reported.answer = 1;
    EXPECT_EQ(cape->RegWriteByte(0x0200, 0x42), kAborted);
    EXPECT_EQ(chip().Register(0x0200), 0x42);
    EXPECT_EQ(reported.records.back().operation, 1u);
}

}  // namespace
}  // namespace quillon::testing
