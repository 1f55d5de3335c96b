// SPDX-License-Identifier: MIT
// The VA20805 object: start-up probes, interface lookup, teardown.
#include "cape/tahiti_device.h"
#include "headset_fixture.h"

namespace quillon::testing {
namespace {

class Construction : public HeadsetTest {};

TEST_F(Construction, ProbeTrafficAndCapabilities) {
    LogLines log;
    Open();
    // Everything construction sent; no SPI flash, so nothing between the probes and the read.
    std::vector<SentFrame> sent = Frames(true);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].header, 0x00080000u);
    EXPECT_EQ(sent[1].header, 0x000C0000u);
    EXPECT_EQ(sent[2].header, 0x01060004u);
    for (const SentFrame& f : sent) EXPECT_EQ(f.module, 0xB32D2300u);
    EXPECT_EQ(sent[2].payload, Words({1, 0x0003F912, 0, 0}));
    EXPECT_TRUE(log.Contains("DoDudurEreVoz20805::MemoryReadDword: 0x3F912"));

    EXPECT_TRUE(cape->I2cTunnelSupported());  // the probe answered -1058: the command exists
    EXPECT_FALSE(cape->SpiFlashSupported());
    EXPECT_TRUE(cape->MemoryReadSupported());
    EXPECT_EQ(cape->DoDudurEreVozice::IsDeviceReady(), 1);  // the word read marks the device ready
    EXPECT_EQ(device->GetLayoutValue(39), 1);
    EXPECT_NE(cape->Tahiti(), nullptr);
    EXPECT_EQ(device->GetEepromSize(), -1);
}

TEST_F(Construction, RefusedProbesAndReadLeaveFlagsClear) {
    firmware().SetI2cProbeAnswer(-1);
    firmware().InjectError(0xB32D2300, 0x106, -4);
    Open();
    EXPECT_FALSE(cape->I2cTunnelSupported());
    EXPECT_FALSE(cape->MemoryReadSupported());
    EXPECT_EQ(cape->DoDudurEreVozice::IsDeviceReady(), 0);  // as the base left it
    EXPECT_EQ(device->GetLayoutValue(39), 1);               // set whatever the probes found
    EXPECT_EQ(device->QueryInterface("IDoDudurEreVozI2C"), nullptr);
    // Without SPI flash the flash operations refuse without traffic.
    EXPECT_EQ(cape->SpimemRead(0, 4, nullptr, 4, 0), kInvalidOperation);
    EXPECT_EQ(device->IsMemoryWritable(0), 0);
}

struct LookupCase {
    const char* name;
    bool expected;
};

TEST_F(Construction, LookupByNameInAnyCaseCountsReferencesOfAnswersOnly) {
    firmware().SetSpiProbeAnswer(0);  // SPI flash present
    Open();
    const LookupCase cases[] = {
        {"IDoDudurEreVoz", true},          {"idodudurerevoz", true},       {"IDODUDUREREVOZIO", true},
        {"IDoDudurEreVozI2C", true},       {"IDoDudurEreVozSendCmd", true}, {"iDoDudurErEvOzSpImEm", true},
        {"IDoDudurEreVozSfs", true},       {"ICxAudioBase", false},        {"ICxDevRegIO", false},
        {"IDoDudurEreVozSpimemX", false},  {"", false},
    };
    for (const LookupCase& c : cases) {
        std::int32_t before = device->AddRef() - 1;
        device->Release();
        ICxAudioBase* found = device->QueryInterface(c.name);
        EXPECT_EQ(found != nullptr, c.expected) << c.name;
        std::int32_t after = device->AddRef() - 1;
        device->Release();
        EXPECT_EQ(after, before + (c.expected ? 1 : 0)) << c.name;
        if (found) {
            EXPECT_EQ(found->Release(), before) << c.name;  // the same count through any interface
        }
    }
    EXPECT_EQ(device->QueryInterface(nullptr), nullptr);
    // An interface answers lookups of the others.
    auto* io = static_cast<IDoDudurEreVozIO*>(device->QueryInterface("IDoDudurEreVozIO"));
    ICxAudioBase* back = io->QueryInterface("IDoDudurEreVoz");
    EXPECT_EQ(static_cast<IDoDudurEreVoz*>(back), device);
    back->Release();
    io->Release();
}

TEST_F(Construction, SpimemRefusedWhenTheProbeFails) {
    firmware().SetSpiProbeAnswer(-1);
    Open();
    EXPECT_EQ(device->QueryInterface("idodudurerevozspimem"), nullptr);
    EXPECT_EQ(device->QueryInterface("IDoDudurEreVozSfs"), nullptr);
}

TEST_F(Construction, TeardownClosesSpiAccessOnceAndEveryHandle) {
    firmware().SetSpiProbeAnswer(0);
    std::size_t handlesBefore = machine.OpenHandleCount();
    Open();
    Mark();
    Close();
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);  // the close command, although access was never opened
    EXPECT_EQ(frames[0].header, 0x000C0005u);
    EXPECT_EQ(frames[0].payload, Words({0, 1, 0, 0, 0}));
    // Owner and Tahiti object share the handles: all closed, none twice.
    EXPECT_EQ(machine.OpenHandleCount(), handlesBefore);
}

TEST_F(Construction, TeardownWithoutSpiFlashSendsNothing) {
    Open();
    Close();
    EXPECT_TRUE(Frames().empty());
}

TEST_F(Construction, ProgressCallbackReachesTheTahitiObject) {
    Open();
    auto cb = +[](std::uintptr_t, std::uint32_t, TransferStatus*) -> std::int32_t { return 0; };
    EXPECT_EQ(device->SetProgressCallback(1, cb), nullptr);
    EXPECT_EQ(cape->Tahiti()->SetProgressCallback(0, nullptr), cb);
    EXPECT_EQ(device->SetProgressCallback(0, nullptr), cb);
}

}  // namespace
}  // namespace quillon::testing

namespace quillon::testing {
namespace {

TEST_F(Construction, SecondCollectionDeliversUnsolicitedReports) {
    Open();
    HidInterfaceInfo events;
    ASSERT_EQ(device->GetInterfaceInfo(1, &events), kOk);  // discovery opened it as a further interface
    EXPECT_EQ(events.usagePage, 0x000C);
    headset.model->SendEvent({0x01, 0x80});
    std::uint8_t report[3] = {};
    std::uint32_t read = 0;
    ASSERT_EQ(device->ReadInputReport(1, 2, report, sizeof report, &read), kOk);
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(report[0], 2);
    EXPECT_EQ(report[1], 0x01);
    EXPECT_EQ(report[2], 0x80);
}

}  // namespace
}  // namespace quillon::testing
