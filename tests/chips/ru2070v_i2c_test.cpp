// SPDX-License-Identifier: MIT
// The RU2070v family's I2C transfers over reports 6 and 7, as the chip's bus saw them.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/device_factory.h"
#include "chips/ru2070v.h"
#include "hid/discovery.h"
#include "os/trace_os.h"
#include "sim/machine.h"
#include "sim/models/ru2070v_family.h"

namespace quillon::testing {
namespace {

const sim::MemberSpec& Member(const std::string& profile) {
    for (const sim::MemberSpec& spec : sim::Ru2070vFamilyMembers())
        if (spec.profile == profile) return spec;
    throw std::invalid_argument(profile);
}

class Ru2070vI2c : public ::testing::Test {
protected:
    explicit Ru2070vI2c(const std::string& profile = "ru2070v")
        : model(std::make_shared<sim::Ru2070vFamilyModel>(Member(profile))) {}
    void SetUp() override {
        model->i2c().bus().Attach(0x1A, target);
        machine.AddInterface(sim::Ru2070vFamilyInterface(model));
        ResultCode code = kOk;
        device = Connect(CreateDeviceObject, kAnyDeviceType, 0, 0, &code);
        ASSERT_NE(device, nullptr);
        i2c = static_cast<IDoDudurEreVozI2C*>(device->QueryInterface("IDoDudurEreVozI2C"));
        ASSERT_NE(i2c, nullptr);
        mark = text.str().size();
    }
    void TearDown() override {
        if (i2c) i2c->Release();
        if (device) {
            device->Release();
            device->Release();
        }
    }
    // Trace lines since the mark: direction and bytes ("ERR" lines keep their text).
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Seen() const {
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
        std::istringstream in(text.str().substr(mark));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string t, index, dir, hex;
            f >> t >> index >> dir >> hex;
            std::vector<std::uint8_t> bytes;
            for (std::size_t i = 0; dir != "ERR" && i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            out.emplace_back(dir, bytes);
        }
        return out;
    }

    sim::Machine machine;
    std::ostringstream text;
    os::TraceOs trace{machine, text, [this] { return machine.NowMicros(); }};
    os::ScopedInstall installed{trace};
    std::shared_ptr<sim::Ru2070vFamilyModel> model;
    std::shared_ptr<sim::I2cRegisterDevice> target = std::make_shared<sim::I2cRegisterDevice>();
    IDoDudurEreVoz* device = nullptr;
    IDoDudurEreVozI2C* i2c = nullptr;
    std::size_t mark = 0;
};

TEST_F(Ru2070vI2c, WriteRequestCarriesLengthOptionsAddressRegisterAndData) {
    i2c->I2cSetup(1, 0);
    const std::uint8_t data[2] = {0xC1, 0xC2};
    ASSERT_EQ(i2c->I2cWrite(0x1A, 0x1234, data, 2), kOk);
    auto seen = Seen();
    ASSERT_EQ(seen.size(), 1u);  // a write is not answered, and not waited for
    EXPECT_EQ(seen[0].first, "OUT");
    std::vector<std::uint8_t> expected(model->chip().outputReportLength(), 0);
    // Report id 6; then the length 2 with option bit 0x80; the address 0x1A shifted left to 0x34;
    // the register 0x1234 high byte first; then the data. The rest of the report stays zero up to
    // its full length.
    const std::uint8_t head[] = {6, 0x82, 0x34, 0x12, 0x34, 0xC1, 0xC2};
    std::copy(std::begin(head), std::end(head), expected.begin());
    EXPECT_EQ(seen[0].second, expected);
    EXPECT_EQ(target->Register(0x1234), 0xC1);
    EXPECT_EQ(target->Register(0x1235), 0xC2);

    i2c->I2cSetup(0, 7);  // option B alone
    ASSERT_EQ(i2c->I2cWriteByte(0x1A, 0x0001, 0x99), kOk);
    // Option bit 0x40 plus length 1. The setup value 7 acts as a plain yes, since no other bit
    // appears.
    EXPECT_EQ(Seen()[1].second[1], 0x41);
}

// After the answer that brings both bytes, the transfer still reads once more and ends only when
// that read times out. Even a successful read therefore costs at least 100 ms of simulated time.
TEST_F(Ru2070vI2c, ReadTakesAnswersUntilAReadTimesOut) {
    target->Register(0x0200) = 0x5A;
    target->Register(0x0201) = 0xA5;
    std::uint8_t out[2] = {};
    const std::uint64_t before = machine.NowMicros();
    ASSERT_EQ(i2c->I2cRead(0x1A, 0x0200, out, 2), kOk);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(out[1], 0xA5);
    auto seen = Seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second[1], 2);
    EXPECT_EQ(seen[0].second[2], 0x35);  // 0x1A × 2 + 1
    EXPECT_EQ(seen[1].first, "IN");
    EXPECT_EQ(seen[1].second[0], 7);
    EXPECT_EQ(seen[2].first, "ERR");  // the read that ends the transfer waits its whole timeout
    EXPECT_GE(machine.NowMicros() - before, 100000u);
}

TEST_F(Ru2070vI2c, ChecksComeBeforeTheLockAndASilentChipFailsTheRead) {
    std::uint8_t out[33] = {};
    EXPECT_EQ(i2c->I2cRead(0x1A, 0, out, 33), kZeroBufferSize);
    EXPECT_EQ(i2c->I2cRead(0x1A, 0, out, 0), kZeroBufferSize);
    EXPECT_EQ(i2c->I2cWrite(0x1A, 0, nullptr, 1), kNullBuffer);
    // The request carries a 16-bit register and a 7-bit device address: more is refused, not cut.
    EXPECT_EQ(i2c->I2cWrite(0x1A, 0x10000, out, 1), kInvalidMemoryAddress);
    EXPECT_EQ(i2c->I2cRead(0x1A, 0x1FFFF, out, 1), kInvalidMemoryAddress);
    EXPECT_EQ(i2c->I2cWriteByte(0x9A, 0x0010, 0x22), kInvalidParameter);
    EXPECT_TRUE(Seen().empty());
    EXPECT_EQ(target->Register(0x0000), 0);

    model->i2c().SetSilent(true);
    out[0] = 0xEE;
    EXPECT_EQ(i2c->I2cReadByte(0x1A, 0, out), kDeviceReadError);
    EXPECT_EQ(out[0], 0xEE);
}

// The VU20562-like member, whose collection carries 3-byte input reports.
class ForcedRu2070vI2c : public Ru2070vI2c {
protected:
    ForcedRu2070vI2c() : Ru2070vI2c("vu20562-forced") {}
};

// The HID class driver may complete a read with every queued report its buffer holds: a report
// queued ahead of the answer (after the exchange began, so no drain drops it) must not take the
// answer with it. Each read takes one report.
TEST_F(ForcedRu2070vI2c, AnAnswerQueuedBehindAnotherReportIsStillTaken) {
    machine.SetPackedReads(true);
    target->Register(0x0200) = 0x5A;
    target->Register(0x0201) = 0xA5;
    model->SendReport1AheadOfNextI2cAnswer({0x01, 0x02});
    std::uint8_t out[2] = {};
    ASSERT_EQ(i2c->I2cRead(0x1A, 0x0200, out, 2), kOk);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(out[1], 0xA5);
    std::vector<std::vector<std::uint8_t>> in;
    for (const auto& [dir, bytes] : Seen())
        if (dir == "IN") in.push_back(bytes);
    EXPECT_EQ(in, (std::vector<std::vector<std::uint8_t>>{{1, 0x01, 0x02}, {7, 0x5A, 0xA5}}));
}

}  // namespace
}  // namespace quillon::testing
