// SPDX-License-Identifier: MIT
// The VU20562 class on its simulated accessory: identity, reset, the RAM unlock program and the
// layout-aware patch, checked on the reports the chip received and on its EEPROM and RAM.
#include <algorithm>
#include <cstring>

#include "chips/chip_fixture.h"

namespace quillon::testing {
namespace {

// Runs the VU20562 device class against a simulated chip that records each report it receives,
// then judges the class by that record and by the chip's EEPROM and RAM. SetUp starts the device
// before each test, so the record already holds the traffic of opening. Tests that care about one
// call therefore note the record's length beforehand or clear it. A different chip state at
// opening takes Replug first and Open second. RamWrites and RamReadsAt filter the record down to
// RAM traffic, which is where the unlock program is loaded and answers.
class Vu20562 : public ChipTest {
protected:
    void SetUp() override { Start(NarrowFamily::VU20562); }
    // Fill and program writes to RAM (not EEPROM) from report `from` on.
    std::vector<Command> RamWrites(std::size_t from = 0) const {
        std::vector<Command> out;
        for (const Command& c : Commands(from))
            if (c.write && !c.eeprom) out.push_back(c);
        return out;
    }
    // Counts over the whole record, so reads made by the RAM check are included along with the
    // later polls.
    std::size_t RamReadsAt(std::uint32_t address) const {
        std::size_t n = 0;
        for (const Command& c : Commands())
            if (!c.write && !c.eeprom && c.address == address) ++n;
        return n;
    }
};

TEST_F(Vu20562, FixedIdentity) {
    char text[16] = {};
    ASSERT_EQ(device->DeviceGetFirmwareVersionString(text, sizeof text), kOk);
    // The string shows each field in hexadecimal: 33 here is the 51 that GetFirmwareVersion
    // returns as a number below.
    EXPECT_STREQ(text, "00.33.00.00");
    ASSERT_EQ(device->DeviceGetChipVersionString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "B0");
    ASSERT_EQ(device->DeviceGetChipCodeString(text, sizeof text), kOk);
    EXPECT_STREQ(text, "VU20562");
    // Filled with 9 so that an element the call leaves untouched would show in the comparison.
    std::uint32_t version[4] = {9, 9, 9, 9};
    ASSERT_EQ(device->GetFirmwareVersion(version), kOk);
    EXPECT_EQ(std::vector<std::uint32_t>(version, version + 4), (std::vector<std::uint32_t>{0, 51, 0, 0}));
    std::uint8_t chipVersion = 0;
    std::uint32_t code = 0;
    ASSERT_EQ(device->GetChipVersion(&chipVersion), kOk);
    ASSERT_EQ(device->GetChipCode(&code), kOk);
    EXPECT_EQ(chipVersion, 0xB0);
    EXPECT_EQ(code, 20562u);
    EXPECT_EQ(device->GetChipCode(nullptr), kNullBuffer);
    EXPECT_EQ(device->GetChipVersion(nullptr), kNullBuffer);
    // Construction: one register read at 0, then the EEPROM (valid layout, 8 KiB).
    const Command first = Commands().front();
    EXPECT_FALSE(first.write || first.eeprom);
    EXPECT_EQ(first.address, 0u);
    EXPECT_EQ(device->GetEepromSize(), 8192);
    EXPECT_EQ(device->GetLayoutValue(40), 1);
    EXPECT_EQ(device->GetStorageSize(), 0);
}

TEST_F(Vu20562, ResetThroughRegisterBitSevenOnlyWhenReady) {
    ASSERT_EQ(device->IsDeviceReady(), 1);  // string 50 "RESET"
    // Bit 0 is set beforehand to show that the reset keeps the register's other bits: 0x01 with
    // bit 7 added gives the 0x81 expected below.
    model->ram()[0x1671] = 0x01;
    EXPECT_EQ(device->ResetDevice(), kOk);
    EXPECT_EQ(model->resets(), 1);
    const std::vector<Command> writes = RamWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 0x1671u);
    EXPECT_EQ(writes[0].data, 0x81);

    sim::NarrowChipIdentity quiet = sim::DefaultIdentity(NarrowFamily::VU20562);
    // Without its feature strings the chip does not report itself ready, and ResetDevice must then
    // refuse.
    quiet.features.clear();
    Replug(NarrowFamily::VU20562, quiet);
    Open();
    // Counted after Open, which sends reports of its own. An unchanged count proves the refusal
    // cost no report at all, neither a read nor a write.
    const std::size_t before = model->Received().size();
    EXPECT_EQ(device->ResetDevice(), kNotImplemented);
    EXPECT_EQ(model->Received().size(), before);
}

TEST_F(Vu20562, PrepareUnlocksTheEepromOnce) {
    ASSERT_EQ(device->IsMemoryWritable(0), 0);
    LogCapture log;
    ASSERT_EQ(device->EepromPrepareForPatch(), kOk);
    EXPECT_TRUE(model->programRunning());
    EXPECT_EQ(device->IsMemoryWritable(0), 1);
    EXPECT_EQ(device->GetEepromSize(), 8192);  // "LL" and size code 5
    EXPECT_EQ(device->IsDeviceReady(), 1);
    EXPECT_EQ(log.TraceCount("DoDudurEreVoz20562::EepromPrepareForPatch: EEPROM is valid"), 1u);
    // One of these reads is the RAM check's read-back, so at least one more must be a poll for the
    // answer.
    EXPECT_GE(RamReadsAt(0x166E), 2u);  // the answer came after some polls
    // The RAM checks first, then the program: its first line begins at 0x1671.
    const std::vector<Command> writes = RamWrites();
    // The offsets follow from the block sizes. 147 single-byte writes from 0x15DB end at 0x166D, 8
    // more start at 0xF30, and 3 cover 0x166E to 0x1670. 147 + 8 + 3 = 158 is thus the index of
    // the program's first byte.
    ASSERT_GE(writes.size(), 147u + 8 + 3);
    EXPECT_EQ(writes[0].address, 0x15DBu);
    EXPECT_EQ(writes[147].address, 0xF30u);
    EXPECT_EQ(writes[155].address, 0x166Eu);
    EXPECT_EQ(writes[158].address, 0x1671u);

    const std::size_t before = model->Received().size();
    EXPECT_EQ(device->EepromPrepareForPatch(), kOk);  // writable now: nothing to do
    EXPECT_EQ(model->Received().size(), before);
}

TEST_F(Vu20562, PrepareFailures) {
    struct Case {
        const char* name;
        std::function<void(sim::NarrowChipModel&)> fault;
    };
    // Address 0x1600 lies inside the checked block 0x15DB to 0x166D, so the first two faults hit a
    // byte that the check covers.
    const Case cases[] = {
        {"a RAM byte reads 0x61", [](sim::NarrowChipModel& m) { m.StickRamByte(0x1600, 0x61); }},
        {"two differences in the check", [](sim::NarrowChipModel& m) { m.ProgramAlsoSets(0x1600, 0x00); }},
        {"no answer", [](sim::NarrowChipModel& m) { m.ProgramNeverAnswers(); }},
        {"LL without a size", [](sim::NarrowChipModel& m) { m.SetProgramSizeCode(0xFF); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault goes in between Replug and Open, and each case gets a new chip so that one
        // fault cannot carry over into the next.
        c.fault(Replug(NarrowFamily::VU20562));
        Open();
        // Different causes end in the same code, so a caller learns only that the memory stays
        // locked, not which step failed.
        EXPECT_EQ(device->EepromPrepareForPatch(), kMemoryNotPatchable);
        EXPECT_EQ(device->IsMemoryWritable(0), 0);
    }
}

TEST_F(Vu20562, StuckRamByteStopsBeforeAnyProgramLine) {
    model->StickRamByte(0x15E0, 0x61);
    EXPECT_EQ(device->EepromPrepareForPatch(), kMemoryNotPatchable);
    // 0x166E starts the last checked block and the program follows at 0x1671. Staying below it
    // means that the failure in the first block ended the sequence before either was written.
    for (const Command& c : RamWrites()) EXPECT_LT(c.address, 0x166Eu);
    EXPECT_FALSE(model->programRunning());
}

TEST_F(Vu20562, SizeCodeFfKeepsWaitingForAHundredTries) {
    model->SetProgramSizeCode(0xFF);
    const std::uint64_t start = machine.NowMicros();
    EXPECT_EQ(device->EepromPrepareForPatch(), kMemoryNotPatchable);
    EXPECT_EQ(RamReadsAt(0x166E), 1u + 100);  // the RAM check's read-back, then the tries
    // 100 tries at 5000 microseconds each make at least 500,000 microseconds, measured on the
    // machine's virtual clock.
    EXPECT_GE(machine.NowMicros() - start, 100u * 5000);
    // The 8192 known since opening does not survive the failed attempt; the size now reads as -1.
    EXPECT_EQ(device->GetEepromSize(), -1);
}

TEST_F(Vu20562, AnalysisOnlyCopiesTheStatistics) {
    const std::u16string path = WritePatch(BuildPatch({}));
    const std::size_t before = model->Received().size();
    S37FileStats stats;
    stats.size = 24;  // the caller's record is shorter
    // Everything past the declared 24 bytes is marked with 0xEE. A copy that ignored the caller's
    // size would overwrite the marker at offset 24, which is checked below.
    std::memset(reinterpret_cast<std::uint8_t*>(&stats) + 24, 0xEE, sizeof stats - 24);
    ASSERT_EQ(Patch(0, path, &stats), kOk);
    EXPECT_EQ(stats.highestAddress, 0x1FFu);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(&stats)[24], 0xEE);
    EXPECT_TRUE(EepromWrites(before).empty());
    // Looks at RAM and EEPROM alike, since analysis must not write to either.
    for (const Command& c : Commands(before)) EXPECT_FALSE(c.write);
}

TEST_F(Vu20562, SizeAndDeviceChecks) {
    struct Case {
        std::uint32_t highest;
        char signature;
        ResultCode expected;
    };
    const Case cases[] = {
        {0x1FFE, '1', kOk},
        {0x1FFF, '1', kPatchConflictsEepromSize},  // not below map A's lastAddress
        {0x1FFE, '2', kPatchWrongDevice},          // a RU2070v patch
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.highest);
        PatchLayout layout;
        layout.signatureEnd = c.highest;
        layout.signature = c.signature;
        EXPECT_EQ(Patch(2, WritePatch(BuildPatch(layout))), c.expected);
    }
    // A 4 KiB EEPROM: a patch reaching its size is refused.
    Replug(NarrowFamily::VU20562, 0x1000);
    Open();
    PatchLayout layout;
    layout.signatureEnd = 0x1000;
    model->ClearReceived();
    EXPECT_EQ(Patch(3, WritePatch(BuildPatch(layout))), kPatchConflictsEepromSize);
    EXPECT_TRUE(EepromWrites().empty());
    // A record whose last byte lies beyond 0xFFFFFFFF reaches past every EEPROM, though the
    // low 32 bits of its last address are small.
    std::string text = BuildPatch({}).text;
    text.insert(text.rfind("S7"), testing_support::S3Record(0xFFFFFFFE, {1, 2, 3, 4}) + "\n");
    EXPECT_EQ(Patch(3, WritePatch({{}, text})), kPatchConflictsEepromSize);
    EXPECT_TRUE(EepromWrites().empty());
}

// The decisions by the EEPROM's layout fields and the patch's, on a verify pass (no writes).
TEST_F(Vu20562, SerialNumberProtectionDecisions) {
    struct Case {
        const char* name;
        std::uint8_t sig41, ver42, status43;
        std::uint16_t serialAddress;
        std::uint8_t patchSignature, patchVersion;
        std::uint16_t productId;
        bool protect;
    };
    // The first row meets the conditions for protection, and each later row spoils one of them.
    const Case cases[] = {
        {"all hold", 's', 2, 0x01, 0x100, 's', 1, 0x2056, true},
        {"seal bit clear", 's', 2, 0x00, 0x100, 's', 1, 0x2056, false},
        {"no serial address", 's', 2, 0x01, 0x000, 's', 1, 0x2056, false},
        {"other product", 's', 2, 0x01, 0x100, 's', 1, 0x2057, false},
        {"device without layout (capital S)", 'S', 3, 0x01, 0x100, 's', 1, 0x2056, false},
        {"patch without layout", 's', 2, 0x01, 0x100, 'x', 1, 0x2056, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes change under an already open device, so the decision has to come from the
        // EEPROM as it is when Patch runs, not as it was at opening.
        auto& e = model->eeprom();
        e[41] = c.sig41;
        e[42] = c.ver42;
        e[43] = c.status43;
        // The pointer is stored low byte first: 0x100 becomes 0x00 at 56 and 0x01 at 57.
        e[56] = static_cast<std::uint8_t>(c.serialAddress);
        e[57] = static_cast<std::uint8_t>(c.serialAddress >> 8);
        PatchLayout layout;
        layout.layoutSignature = c.patchSignature;
        layout.layoutVersion = c.patchVersion;
        layout.productId = c.productId;
        LogCapture log;
        ASSERT_EQ(Patch(2, WritePatch(BuildPatch(layout))), kOk);
        EXPECT_EQ(log.TraceCount(std::string("EepromPatch::shouldProtectSerialNumber: 0x") + (c.protect ? "1" : "0")), 1u);
        // Protection adds 0x20 to the requested 2, giving 0x22. The space after the 2 keeps the
        // unprotected text from matching 0x22 as well.
        EXPECT_EQ(log.TraceCount(std::string("ApplyPatch(options): 0x") + (c.protect ? "22" : "2 ")), 1u);
        // Without the lowercase s at byte 41 the version counts as 0, whatever byte 42 holds; the
        // capital S row has 3 there.
        EXPECT_EQ(log.TraceCount(std::string("EepromPatch::eepromLayoutVersion: 0x") +
                                 (c.sig41 == 's' ? std::to_string(c.ver42) : "0")),
                  1u);
    }
}

TEST_F(Vu20562, WriteHoldsTheHeaderInvalidUntilTheEnd) {
    PatchLayout layout;
    const BuiltPatch patch = BuildPatch(layout);
    const std::vector<std::uint8_t> before = model->eeprom();
    ASSERT_EQ(Patch(3, WritePatch(patch)), kOk);
    const std::vector<Command> writes = EepromWrites();
    ASSERT_GE(writes.size(), 3u);
    // Address 0 is spoiled first and gets 0x4C back last, so a write that is cut short leaves a
    // header that does not pass as valid.
    EXPECT_EQ(writes.front().address, 0u);
    EXPECT_EQ(writes.front().data, 0xFF);
    EXPECT_EQ(writes[writes.size() - 2].address, 1u);  // the size code of the EEPROM
    EXPECT_EQ(writes[writes.size() - 2].data, 5);
    EXPECT_EQ(writes.back().address, 0u);
    EXPECT_EQ(writes.back().data, 0x4C);
    // Protected: boot bytes, application status, serial pointer and descriptor.
    const auto& e = model->eeprom();
    for (const auto& [address, byte] : patch.bytes) {
        const bool kept = address <= 2 || address == 43 || address == 56 || address == 57 ||
                          (address >= 0x100 && address < 0x100 + 22);
        // Bytes 0 and 1 are written during the patch, so they are compared with their final values
        // instead of the general rule.
        if (address == 0) EXPECT_EQ(e[0], 0x4C);
        else if (address == 1) EXPECT_EQ(e[1], 5);
        else EXPECT_EQ(e[address], kept ? before[address] : byte) << address;
    }
}

// Without serial-number protection of its own (seal bit clear) the patch writes the serial
// number over, unless the caller asks to honour the ignore ranges (0x20): then the ranges the
// analysis recorded stay, and only byte 0 is held back besides them.
TEST_F(Vu20562, CallersIgnoreRangesAreHonouredWithoutProtection) {
    for (const std::uint32_t options : {0x03u, 0x23u}) {
        SCOPED_TRACE(options);
        Replug(NarrowFamily::VU20562);
        model->eeprom()[43] = 0x00;  // seal bit clear: no protection of the patch's own
        Open();
        const std::vector<std::uint8_t> before = model->eeprom();
        const BuiltPatch patch = BuildPatch({});
        model->ClearReceived();
        ASSERT_EQ(Patch(options, WritePatch(patch)), kOk);
        const bool honoured = options & 0x20;
        std::vector<std::uint32_t> written;
        for (const Command& c : EepromWrites()) written.push_back(c.address);
        const auto& e = model->eeprom();
        for (std::uint32_t a : {2u, 43u, 56u, 57u, 0x100u, 0x101u, 0x115u}) {
            SCOPED_TRACE(a);
            EXPECT_EQ(std::count(written.begin(), written.end(), a), honoured ? 0 : 1);
            EXPECT_EQ(e[a], honoured ? before[a] : patch.bytes.at(a));
        }
        EXPECT_EQ(e[0x120], patch.bytes.at(0x120));
        EXPECT_EQ(written.front(), 0u);
        EXPECT_EQ(written.back(), 0u);
        EXPECT_EQ(std::count(written.begin(), written.end(), 0u), 2);  // 0xFF first, 0x4C last
        EXPECT_EQ(e[0], 0x4C);
    }
}

// A file without a single data byte is no patch: refused before anything is written (no unlock
// program, no header byte, no layout fields cleared), and ZO2076v's alike.
TEST_F(Vu20562, PatchWithoutDataIsRefused) {
    for (const NarrowFamily family : {NarrowFamily::VU20562, NarrowFamily::ZO2076v}) {
        for (const char* text : {"", "S70500000000FA\n", "S30500001000EA\nS70500000000FA\n"}) {
            SCOPED_TRACE(std::string(family == NarrowFamily::VU20562 ? "VU20562 " : "ZO2076v ") + text);
            Replug(family);
            Open();
            const std::vector<std::uint8_t> before = model->eeprom();
            model->ClearReceived();
            for (const std::uint32_t options : {0x01u, 0x03u, 0x02u})
                EXPECT_EQ(Patch(options, scratch.Write("empty.ptc", text).u16string()), kInvalidPatchFile) << options;
            for (const Command& c : Commands()) EXPECT_FALSE(c.write) << c.address;
            EXPECT_EQ(model->eeprom(), before);
            S37FileStats stats;
            EXPECT_EQ(Patch(0, scratch.Write("empty.ptc", text).u16string(), &stats), kOk);  // analysed, as it is
            EXPECT_EQ(stats.payloadBytes, 0u);
        }
    }
}

TEST_F(Vu20562, LayoutSignatureInitialisedForAPatchWithoutLayout) {
    PatchLayout layout;
    layout.layoutSignature = 'x';
    model->eeprom()[43] = 0x00;  // no protection
    ASSERT_EQ(Patch(1, WritePatch(BuildPatch(layout))), kOk);
    const std::vector<Command> writes = EepromWrites();
    ASSERT_GE(writes.size(), 3u);
    // The old signature and version are reset before the patch's content goes in. Otherwise the
    // device would still claim a layout that this patch does not bring.
    EXPECT_EQ(writes[1].address, 41u);
    EXPECT_EQ(writes[1].data, 0x00);
    EXPECT_EQ(writes[2].address, 42u);
    EXPECT_EQ(writes.back().data, 0x4C);
}

}  // namespace
}  // namespace quillon::testing
