// SPDX-License-Identifier: MIT
// Power cuts during a two-partition upgrade. Whatever report the power goes after, the flash
// keeps one header that reads "SFSE" over a partition that passes its CRC, so the headset still
// starts: the upgrade only rewrites the partition that is not active, and turns a header
// temporary only while the other one is valid.
//
// The single-partition layout (and the old layout without partitions) can promise no such thing:
// its header is invalidated and the only copy rewritten in place, so a cut between the
// invalidation and the validation leaves no valid header; the device then needs the boot
// loader's own recovery. What it does promise is that a cut never leaves a valid header over a
// partly written partition, because the header is validated last.
#include <algorithm>
#include <set>

#include "upgrade_fixture.h"

namespace quillon::testing {
namespace {

// Notes the exchange count whenever a header block is erased (a header write begins there).
class HeaderWatch : public sim::CapeCommandPort {
public:
    std::optional<sim::CapeAnswer> Handle(const sim::CapeRequest& r) override {
        if (machine != nullptr && r.moduleId == sim::kCapeSystemModule && r.commandId == 0x00F && r.payload[1] < 2 * 4096)
            headerErases.push_back(machine->ExchangeCount());
        return std::nullopt;
    }
    sim::Machine* machine = nullptr;
    std::vector<std::uint64_t> headerErases;
};

TEST(UpgradePowerCut, OneValidPartitionSurvivesEveryCut) {
    const std::vector<std::uint8_t> update = sim::HeadsetSfsImage(0x00030001, 7);
    ImageFile file(update);

    // A whole run first: how many reports it takes, where the header blocks are written.
    std::uint64_t total = 0;
    std::vector<std::uint64_t> headers;
    {
        HeaderWatch watch;
        UpgradeMachine m(&watch);
        watch.machine = &m.machine;
        ASSERT_EQ(openDevice(0, 0), 0u);
        const std::uint64_t start = m.machine.ExchangeCount();
        ASSERT_EQ(UpgradeFirmware(file.path()), 0u);
        total = m.machine.ExchangeCount() - start;
        for (std::uint64_t e : watch.headerErases) headers.push_back(e - start);
        closeDevice();
    }
    ASSERT_GT(total, 1000u);
    ASSERT_EQ(headers.size(), 4u);  // header 1 invalidated, written temporary, validated; header 0 invalidated

    std::set<std::uint64_t> cuts;
    for (std::uint64_t i = 1; i <= 240; ++i) cuts.insert(i * total / 241);
    for (std::uint64_t h : headers)  // dense through each header erase and rewrite
        for (std::uint64_t d = 0; d < 200; d += 5) cuts.insert(std::max<std::uint64_t>(1, h + d - 2));

    std::size_t cutMidway = 0;
    for (std::uint64_t n : cuts) {
        UpgradeMachine m;
        ASSERT_EQ(openDevice(0, 0), 0u);
        m.machine.PowerCutAfterReports(n);
        const std::uint32_t rc = UpgradeFirmware(file.path());
        closeDevice();
        const auto& f = m.flash.contents();
        // A cut in the closing protect/close (whose answers are not waited on) ends a finished upgrade.
        if (rc != 0) ++cutMidway;
        else EXPECT_TRUE(sim::FlashPartitionValid(f, 1)) << "cut after report " << n;
        EXPECT_TRUE(sim::FlashPartitionValid(f, 0) || sim::FlashPartitionValid(f, 1)) << "cut after report " << n;
    }
    EXPECT_GE(cuts.size(), 200u);
    EXPECT_GE(cutMidway, cuts.size() - 5);  // nearly every cut fell inside the run
}

}  // namespace
}  // namespace quillon::testing
