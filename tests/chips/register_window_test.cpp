// SPDX-License-Identifier: MIT
// The register-window routines against a simulated chip: the registers the chip saw, the
// memories it holds afterwards, and the ends of every routine.
#include <numeric>
#include <string>

#include "chips/register_window.h"
#include "formats/s37_text.h"
#include "hid/patch_state.h"
#include "window_fixture.h"

namespace quillon::testing {
namespace {

using testing_support::S3Record;

// Builds test data where byte i is seed + 7 × i, cut to eight bits: seed 1 gives 1, 8, 15 and so
// on. Since 7 is odd, a value comes back only after 256 bytes, so a byte lost or shifted inside a
// chunk shows in a comparison. Another seed gives a run that differs at each index.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// Records what a transfer reports, one entry per call, and can end the transfer early. With
// stopAfter left at SIZE_MAX the callback in practice never asks for a stop.
struct Progress {
    std::vector<std::uint32_t> chunks;
    std::size_t stopAfter = SIZE_MAX;
    // The hook carries the address of this object as an integer, so the Progress must stay alive
    // and in place until the transfer returns. Assigning a fresh Progress{} to the same variable
    // keeps the address and only resets the contents.
    WindowProgress Hook() { return {&Progress::Callback, reinterpret_cast<std::uintptr_t>(this)}; }
    // A nonzero result stops the transfer. The entry is stored before the limit is tested, so
    // stopAfter = 1 records the first chunk and stops right there. The number reported is the size
    // of the chunk, not a running total.
    static std::int32_t Callback(std::uintptr_t context, std::uint32_t done, TransferStatus* status) {
        auto* self = reinterpret_cast<Progress*>(context);
        EXPECT_EQ(status, nullptr);
        self->chunks.push_back(done);
        return self->chunks.size() >= self->stopAfter ? 1 : 0;
    }
};

// The tests read the order of register traffic from the recorded accesses: address bytes at 0x2FC
// to 0x2FE, length at 0x2FF, data through the window at 0x300, and the command at 0x400, which is
// also what gets polled. Values(register, true) lists the writes to a register and
// Values(register, false) the reads.
class Window : public WindowTest {};

// Splits 600 bytes into 256 + 256 + 88. The start 0x012345 is written once, low byte first, and
// the later chunks rely on the chip carrying on from where the previous one ended, so the final
// comparison with the memory also proves that no chunk landed in the wrong place.
TEST_F(Window, SelectorThreeWriteNamesTheAddressOnceAndContinues) {
    chip.SetBusyPolls(1);
    std::vector<std::uint8_t> data = Pattern(600);
    Progress progress;
    ASSERT_EQ(RegisterMemoryTransfer(&registers, progress.Hook(), 1, 3, 0x012345, 600, data.data(), 600), kOk);
    EXPECT_EQ(registers.Values(0x2FC, true), std::vector<std::uint8_t>{0x45});
    EXPECT_EQ(registers.Values(0x2FD, true), std::vector<std::uint8_t>{0x23});
    EXPECT_EQ(registers.Values(0x2FE, true), std::vector<std::uint8_t>{0x01});
    // The length register takes the count minus one, which lets a full chunk of 256 fit in a byte
    // as 255; the last chunk of 88 gives 87.
    EXPECT_EQ(registers.Values(0x2FF, true), (std::vector<std::uint8_t>{255, 255, 87}));
    // The first command starts at the named address; the following ones add bit 0x08 (0x85 becomes
    // 0x8D) to continue without a new address.
    EXPECT_EQ(registers.Values(0x400, true), (std::vector<std::uint8_t>{0x85, 0x8D, 0x8D}));
    EXPECT_EQ(registers.Values(0x300, true).size(), 3u);  // one window write per chunk
    EXPECT_EQ(progress.chunks, (std::vector<std::uint32_t>{256, 256, 88}));
    const std::vector<std::uint8_t>& program = chip.Memory(3);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), program.begin() + 0x012345));
}

// Reads a short block from each accepted selector and expects its own command byte. Selectors 2
// and 4 must be refused before a register is touched, as the empty access list shows.
TEST_F(Window, ReadCommandByteFollowsTheSelectorAndRefusesOthers) {
    struct Case {
        std::uint32_t selector;
        ResultCode code;
        std::uint8_t command;
    };
    const Case cases[] = {{0, kOk, 0x82}, {1, kOk, 0x80}, {3, kOk, 0x84}, {2, kInvalidMemoryType, 0},
                          {4, kInvalidMemoryType, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        registers.accesses.clear();
        if (c.code == kOk) {
            // The seed depends on the selector (3, 4 and 6 for selectors 0, 1 and 3), so data
            // fetched from the wrong memory would not match.
            std::vector<std::uint8_t> stored = Pattern(40, static_cast<std::uint8_t>(c.selector + 3));
            std::copy(stored.begin(), stored.end(), chip.Memory(c.selector).begin() + 0x80);
        }
        std::uint8_t out[40] = {};
        EXPECT_EQ(RegisterMemoryTransfer(&registers, {}, 0, c.selector, 0x80, 40, out, sizeof out), c.code);
        if (c.code != kOk) {
            EXPECT_TRUE(registers.accesses.empty());
            continue;
        }
        EXPECT_EQ(registers.Values(0x400, true), std::vector<std::uint8_t>{c.command});
        EXPECT_TRUE(std::equal(out, out + 40, chip.Memory(c.selector).begin() + 0x80));
    }
}

TEST_F(Window, ArgumentChecksInOrderBeforeAnyAccess) {
    std::uint8_t buffer[4] = {};
    struct Case {
        ICxDevRegIO* registers;
        std::uint32_t direction, selector, count;
        std::uint8_t* buffer;
        std::uint32_t size;
        ResultCode code;
    };
    const Case cases[] = {
        {nullptr, 2, 2, 0, nullptr, 0, kInvalidInterface},   {&registers, 2, 2, 0, nullptr, 0, kInvalidOperation},
        {&registers, 1, 2, 0, nullptr, 0, kInvalidMemoryType}, {&registers, 1, 0, 0, nullptr, 0, kInvalidMemoryAddress},
        {&registers, 1, 0, 4, nullptr, 0, kNullBuffer},        {&registers, 1, 0, 4, buffer, 0, kZeroBufferSize},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RegisterMemoryTransfer(c.registers, {}, c.direction, c.selector, 0, c.count, c.buffer, c.size), c.code);
    // The window names 24 address bits: a transfer reaching 0x1000000 would wrap onto address 0.
    const std::pair<std::uint32_t, std::uint32_t> beyond[] = {{0xFFFFFF, 2}, {0x1000000, 1}, {0xFFFFFFFF, 2}};
    for (const auto& [address, count] : beyond)
        EXPECT_EQ(RegisterMemoryTransfer(&registers, {}, 1, 0, address, count, buffer, 4), kInvalidMemoryAddress) << address;
    EXPECT_TRUE(registers.accesses.empty());
    EXPECT_EQ(RegisterMemoryTransfer(&registers, {}, 1, 0, 0xFFFFFE, 2, buffer, 4), kOk);  // the last two bytes
    EXPECT_EQ(registers.Values(0x2FE, true), std::vector<std::uint8_t>{0xFF});
    registers.accesses.clear();

    // The shorter of count and buffer size is moved.
    EXPECT_EQ(RegisterMemoryTransfer(&registers, {}, 1, 1, 0, 100, buffer, 4), kOk);
    EXPECT_EQ(registers.Values(0x2FF, true), std::vector<std::uint8_t>{3});
}

// The wait is bounded: 100 busy reads with a sleep after each add up to at least 100,000 µs on the
// simulated clock. A progress report therefore does not prove that its bytes arrived, since it
// comes before the outcome is known.
TEST_F(Window, ABusyChipGivesNotReadyAfterAHundredPollsOfVirtualTime) {
    chip.SetBusyForever(true);
    std::uint8_t out[8] = {};
    Progress progress;
    const std::uint64_t before = machine.NowMicros();
    EXPECT_EQ(RegisterMemoryTransfer(&registers, progress.Hook(), 0, 0, 0, 8, out, 8), kDeviceNotReady);
    EXPECT_EQ(registers.Values(0x400, false).size(), 100u);
    EXPECT_GE(machine.NowMicros() - before, 100000u);  // a 1 ms sleep after each busy read
    EXPECT_EQ(progress.chunks, std::vector<std::uint32_t>{8});  // reported before the failure
    EXPECT_TRUE(registers.Values(0x300, false).empty());        // the window is not read
}

// A stop request takes effect after the chunk just reported, so exactly one command reaches the
// chip although 700 bytes need three.
TEST_F(Window, ProgressStopsTheTransferAndSeesFailedChunks) {
    std::vector<std::uint8_t> data = Pattern(700);
    Progress progress;
    progress.stopAfter = 1;
    EXPECT_EQ(RegisterMemoryTransfer(&registers, progress.Hook(), 1, 0, 0, 700, data.data(), 700), kAborted);
    EXPECT_EQ(registers.Values(0x400, true).size(), 1u);

    // A failing length write ends the transfer with its code, after the report.
    progress = Progress{};
    // The second argument lets one access pass first, so the length write of the second chunk is
    // the one that fails. That chunk is still reported, which is why two entries of 256 appear.
    registers.FailAccess(0x2FF, 1);
    EXPECT_EQ(RegisterMemoryTransfer(&registers, progress.Hook(), 1, 0, 0, 700, data.data(), 700), kDeviceWriteError);
    EXPECT_EQ(progress.chunks, (std::vector<std::uint32_t>{256, 256}));
}

// The caller's buffer must stay untouched unless every chunk was read. The 0xEE filling makes even
// a partly copied first chunk visible after the failure in the second.
TEST_F(Window, ReadHandsOverOnlyACompleteCopy) {
    std::vector<std::uint8_t> stored = Pattern(300, 9);
    std::copy(stored.begin(), stored.end(), chip.Memory(0).begin() + 0x40);
    std::vector<std::uint8_t> out(300, 0xEE);
    registers.FailAccess(0x300, 1);  // the second chunk's window
    EXPECT_EQ(RegisterMemoryRead(&registers, {}, 0x40, out.data(), 300), kDeviceReadError);
    EXPECT_EQ(out, std::vector<std::uint8_t>(300, 0xEE));
    EXPECT_EQ(RegisterMemoryRead(&registers, {}, 0x40, out.data(), 300), kOk);
    EXPECT_EQ(out, stored);
    // Two reads of 300 bytes take two chunks each. The failed attempt also issued both commands,
    // because its error came later, at the window; unlike the selector 3 write, later chunks
    // repeat the same command byte.
    EXPECT_EQ(registers.Values(0x400, true), (std::vector<std::uint8_t>{0x82, 0x82, 0x82, 0x82}));

    EXPECT_EQ(RegisterMemoryRead(nullptr, {}, 0, out.data(), 1), kInvalidInterface);
    EXPECT_EQ(RegisterMemoryRead(&registers, {}, 0, out.data(), 0), kInvalidMemoryAddress);
    EXPECT_EQ(RegisterMemoryRead(&registers, {}, 0, nullptr, 1), kNullBuffer);
}

// Feeds S-record text to the patch routine for selector 0. The gap between the two address ranges
// makes the routine handle them as separate runs, each with its own chunks.
class WindowPatch : public WindowTest {
protected:
    // Two runs of records: 300 bytes at 0x100 and 40 bytes at 0x800.
    void SetUp() override {
        first = Pattern(300, 0x11);
        second = Pattern(40, 0x55);
        // Three records of 100 bytes at 0x100, 0x164 and 0x1C8 follow each other without a gap, so
        // they have to be joined into one run of 300 before it is cut into chunks.
        for (std::size_t at = 0; at < first.size(); at += 100)
            text.push_back(S3Record(0x100 + static_cast<std::uint32_t>(at),
                                    std::vector<std::uint8_t>(first.begin() + at, first.begin() + at + 100)));
        text.push_back(S3Record(0x800, second));
        text.push_back("S70500000000FA");
        // The pointers are taken only after the last push_back, because growth of the vector moves
        // the strings and would leave earlier pointers dangling.
        for (const std::string& l : text) lines.push_back(l.c_str());
    }
    ResultCode Patch(std::uint32_t options, TransferStatus* status = nullptr, Progress* progress = nullptr) {
        return RegisterMemoryPatch(&registers, progress ? progress->Hook() : WindowProgress{}, 0, options, nullptr,
                                   lines.data(), static_cast<std::uint32_t>(lines.size()), status);
    }
    bool Holds() {
        const std::vector<std::uint8_t>& m = chip.Memory(0);
        return std::equal(first.begin(), first.end(), m.begin() + 0x100) &&
               std::equal(second.begin(), second.end(), m.begin() + 0x800);
    }
    std::vector<std::uint8_t> first, second;
    std::vector<std::string> text;
    std::vector<const char*> lines;
};

TEST_F(WindowPatch, WritesAndVerifiesEveryChunk) {
    TransferStatus status{};
    Progress progress;
    ASSERT_EQ(Patch(kPatchWrite | kPatchVerify, &status, &progress), kOk);
    EXPECT_TRUE(Holds());
    EXPECT_EQ(status.verified, 1u);
    // Write then read back per run: 256 + 44 twice, then 40 twice.
    EXPECT_EQ(progress.chunks, (std::vector<std::uint32_t>{256, 44, 256, 44, 40, 40}));
    EXPECT_EQ(Patch(kPatchVerify), kOk);
}

// The faulty cell at 0x120 holds what was written but reads back inverted. The four transfers are
// two writes and two reads of the first run: the run is read back whole, and the mismatch then
// ends the patch before 0x800 is touched.
TEST_F(WindowPatch, ADifferenceFailsVerificationAndStops) {
    chip.SetReadBackFault(0, 0x120);
    EXPECT_EQ(Patch(kPatchWrite | kPatchVerify), kPatchVerifyFailed);
    EXPECT_EQ(chip.transfers().size(), 4u);  // the second run is not written
    // Verify alone compares every chunk, not only the longest one.
    std::vector<std::uint8_t>& m = chip.Memory(0);
    std::copy(first.begin(), first.end(), m.begin() + 0x100);
    std::copy(second.begin(), second.end(), m.begin() + 0x800);
    EXPECT_EQ(Patch(kPatchVerify), kPatchVerifyFailed);  // the weak cell in the first run
    m[0x120] = static_cast<std::uint8_t>(~m[0x120]);       // now it reads back as the patch has it
    EXPECT_EQ(Patch(kPatchVerify), kOk);
    // 0x827 is 0x800 + 39, the end of the 40-byte run. A comparison that used the wrong length for
    // this run would miss it.
    m[0x827] ^= 0x01;  // the last byte of the short run
    EXPECT_EQ(Patch(kPatchVerify), kPatchVerifyFailed);
    m[0x827] ^= 0x01;
    // A read-back that fails is reported as itself.
    registers.FailAccess(0x300, 1);
    EXPECT_EQ(Patch(kPatchVerify), kDeviceReadError);
    EXPECT_EQ(Patch(kPatchVerify), kOk);
}

TEST_F(WindowPatch, ChecksAndAPatchWithoutRecords) {
    const char* only[] = {"S70500000000FA"};
    const char* bad[] = {"S3FF"};
    struct Case {
        ICxDevRegIO* registers;
        std::uint32_t selector, options;
        const char* const* lines;
        std::uint32_t count;
        ResultCode code;
    };
    const Case cases[] = {
        {nullptr, 0, 1, only, 1, kInvalidInterface},   {&registers, 2, 1, only, 1, kInvalidMemoryType},
        {&registers, 0, 4, only, 1, kInvalidOperation}, {&registers, 0, 1, nullptr, 0, kInvalidPatchFile},
        {&registers, 0, 1, only, 0, kInvalidPatchFile}, {&registers, 0, 1, nullptr, 1, kInvalidPatchFile},
        {&registers, 0, 1, bad, 1, kInvalidPatchFile},  {&registers, 0, 1, only, 1, kOk},
        {&registers, 0, 2, only, 1, kPatchVerifyFailed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RegisterMemoryPatch(c.registers, {}, c.selector, c.options, nullptr, c.lines, c.count, nullptr), c.code);
    // A record without data opens a chunk with nothing in it: skipped. Verify alone compares
    // nothing then, as with no records at all.
    const std::string empty = S3Record(0x40, {});
    const char* emptyLines[] = {empty.c_str()};
    EXPECT_EQ(RegisterMemoryPatch(&registers, {}, 0, 3, nullptr, emptyLines, 1, nullptr), kOk);
    EXPECT_EQ(RegisterMemoryPatch(&registers, {}, 0, 2, nullptr, emptyLines, 1, nullptr), kPatchVerifyFailed);
    EXPECT_TRUE(registers.accesses.empty());
}

TEST_F(WindowPatch, ARecordBeyondTheWindowsAddressesStopsThePatchBeforeAnyWrite) {
    const std::string beyond = S3Record(0x01000000, {0xDE, 0xAD, 0xBE, 0xEF});
    lines.insert(lines.end() - 1, beyond.c_str());
    const std::vector<std::uint8_t> before = chip.Memory(0);
    for (const std::uint32_t options : {kPatchWrite | kPatchVerify, kPatchVerify}) {
        EXPECT_EQ(Patch(options), kInvalidMemoryAddress) << options;
        EXPECT_TRUE(registers.accesses.empty()) << options;
    }
    EXPECT_EQ(chip.Memory(0), before);
}

}  // namespace
}  // namespace quillon::testing
