// SPDX-License-Identifier: MIT
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/os.h"

namespace quillon {
namespace {

// Captures what each callback receives; restores the default state afterwards.
class LogCapture : public ::testing::Test {
protected:
    std::vector<std::string> trace, errors;

    // The callbacks are plain function pointers and cannot capture, so the fixture's address
    // travels as the context number and is cast back here.
    static void OnTrace(std::uintptr_t ctx, const char* line) { reinterpret_cast<LogCapture*>(ctx)->trace.push_back(line); }
    static void OnError(std::uintptr_t ctx, const char* line) { reinterpret_cast<LogCapture*>(ctx)->errors.push_back(line); }

    void SetUp() override {
        SetLogCallbacks(&OnTrace, reinterpret_cast<std::uintptr_t>(this), &OnError, reinterpret_cast<std::uintptr_t>(this));
    }
    // The registered context is this fixture's address, so the callbacks must be removed before
    // the object goes away; a later log call would otherwise write into a dead vector.
    void TearDown() override {
        SetLogCallbacks(nullptr, 0, nullptr, 0);
        SetLogMask(kDefaultLogMask);
    }
};

TEST_F(LogCapture, PrefixFollowsTheFirstCategoryBitInFixedOrder) {
    struct Case { std::uint32_t flags; const char* line; };
    // The order is not that of the bit values: warning (128) comes first, then CON (4), S37 (32)
    // and SFS (64). So 4 | 32 gives CON, while 128 | 64 | 32 | 4 gives WARN.
    const Case cases[] = {
        {4, "CON:  Connect()\r\n"},
        {160, "WARN: Connect()\r\n"},  // warning wins over S37
        {48, "S37:  Connect()\r\n"},   // detail with S37 passes the mask through the S37 bit
        {64, "SFS:  Connect()\r\n"},
        {128 | 64 | 32 | 4, "WARN: Connect()\r\n"},
        {4 | 32, "CON:  Connect()\r\n"},
        {32 | 64, "S37:  Connect()\r\n"},
    };
    for (const Case& c : cases) {
        trace.clear();
        LogMessage(c.flags, "Connect()");
        ASSERT_EQ(trace.size(), 1u) << c.flags;
        EXPECT_EQ(trace[0], c.line) << c.flags;
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(LogCapture, MaskDecidesWhatReachesTheTraceCallback) {
    LogMessage(8, "io");      // IO bit is not in the default mask
    LogMessage(16, "detail");  // nor is the detail bit
    EXPECT_TRUE(trace.empty());
    SetLogMask(0xFF);
    LogMessage(8, "io");
    // One line, not three: those refused under the old mask were dropped and do not turn up once
    // the mask is widened.
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0], "IO:   io\r\n");
    LogMessage(16, "detail");
    EXPECT_EQ(trace.back(), "INFO: detail\r\n");
}

TEST_F(LogCapture, ErrorLineCarriesTheThreadsLastErrorOnBothCallbacks) {
    os::Current().SetLastError(5);
    // 7 is CON (4) with the keep bit (2) and the error bit (1). The category still sets the
    // prefix, and the error number follows as eight hex digits.
    LogMessage(7, "CreateMutex");
    const std::string expected = "CON:  ERROR(00000005): CreateMutex\r\n";
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], expected);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0], expected);
    EXPECT_EQ(LastLoggedError(), 5u);
}

TEST_F(LogCapture, TransportErrorReachesTraceThroughTheErrorBitOnly) {
    os::Current().SetLastError(31);
    // 9 is IO (8) plus the error bit (1). The default mask lacks IO but lets the error bit
    // through, and the prefix still names IO. The same text with 8 alone is dropped below.
    LogMessage(9, "ReadFile");
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0], "IO:   ERROR(0000001F): ReadFile\r\n");
    LogMessage(8, "ReadFile");
    EXPECT_EQ(trace.size(), 1u);
}

TEST_F(LogCapture, LastErrorIsKeptOnlyWithTheKeepBit) {
    os::Current().SetLastError(0x1234);
    LogMessage(3, "kept");
    EXPECT_EQ(LastLoggedError(), 0x1234u);
    os::Current().SetLastError(0x99);
    // Without the keep bit the line still shows the current number, 0x99, but LastLoggedError()
    // stays at the 0x1234 stored by the call before.
    LogMessage(1, "not kept");
    EXPECT_EQ(LastLoggedError(), 0x1234u);
    EXPECT_EQ(errors.back(), "INFO: ERROR(00000099): not kept\r\n");
}

TEST_F(LogCapture, FormattingHelpersShowNumbersInHexAndSignedDecimal) {
    LogValue(4, "  VendorID", 3);
    // The same 32 bits are printed unsigned in hex and signed in decimal, so 0xFFFFFFFF reads -1
    // and 0x80000000 reads -2147483648.
    LogValue(4, "value", 0xFFFFFFFFu);
    LogValueChange(4, "mode", 1, 0x80000000u);
    LogFieldChange(4, "reg", 0x4C, 2, 3);
    LogText(4, "name", "CAPE");
    LogWideText(4, "  Device path", u"\\\\?\\hid#1");
    const std::vector<std::string> expected = {
        "CON:    VendorID: 0x3 (3)\r\n",
        "CON:  value: 0xFFFFFFFF (-1)\r\n",
        "CON:  mode: 0x1 (1) -> 0x80000000 (-2147483648)\r\n",
        "CON:  reg: 0x4C [0x2 (2) => 0x3 (3)]\r\n",
        "CON:  name: CAPE\r\n",
        "CON:    Device path: \\\\?\\hid#1\r\n",
    };
    EXPECT_EQ(trace, expected);
}

TEST_F(LogCapture, LongLinesAreCutTo199Characters) {
    const std::string text(300, 'x');
    LogMessage(4, text.c_str());
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].size(), 199u);
    // The limit covers the whole line: 6 characters of prefix and 193 of text make 199. The line
    // ending falls beyond the cut, so a shortened line has none.
    EXPECT_EQ(trace[0], "CON:  " + std::string(193, 'x'));
    os::Current().SetLastError(0);
    LogMessage(5, text.c_str());
    // The error text in front of the message counts towards the same limit.
    EXPECT_EQ(errors.at(0).size(), 199u);
}

TEST(LogDefaults, NothingIsDeliveredWithoutCallbacks) {
    // No callback installed (as at load): logging must be harmless and silent, keep the error
    // number, and hold nothing back for a callback installed later.
    SetLogCallbacks(nullptr, 0, nullptr, 0);
    os::Current().SetLastError(0x57);
    LogMessage(7, "CreateMutex");
    LogValue(4, "x", 1);
    EXPECT_EQ(LogMask(), kDefaultLogMask);
    EXPECT_EQ(LastLoggedError(), 0x57u);

    // Static, so that the lambda can use it without a capture; only a lambda without captures
    // converts to the plain function pointer the logger takes.
    static std::vector<std::string> got;
    got.clear();
    const LogCallback collect = [](std::uintptr_t, const char* line) { got.push_back(line); };
    SetLogCallbacks(collect, 0, collect, 0);
    EXPECT_TRUE(got.empty());
    LogMessage(4, "after");
    SetLogCallbacks(nullptr, 0, nullptr, 0);
    EXPECT_EQ(got, std::vector<std::string>{"CON:  after\r\n"});
}

// Lines nobody receives are not formatted; what a line does besides its delivery (keeping the
// error number) and delivery to a callback installed alone must not depend on that.
TEST(LogSingleCallback, EachCallbackAloneGetsItsLinesAndTheErrorIsKeptWithNone) {
    static std::vector<std::string> got;
    const LogCallback collect = [](std::uintptr_t, const char* line) { got.push_back(line); };
    struct Case {
        bool trace, error;
        std::vector<std::string> expected;
    };
    // The error callback alone gets the two lines with the error bit, while the trace callback
    // alone gets those and the SFS line as well. The IO line is in no row because the default mask
    // stops it.
    const Case cases[] = {
        {false, false, {}},
        {false, true, {"CON:  ERROR(00000020): e: 0x2 (2)\r\n", "INFO: ERROR(00000021): k\r\n"}},
        {true, false,
         {"CON:  ERROR(00000020): e: 0x2 (2)\r\n", "INFO: ERROR(00000021): k\r\n", "SFS:  v: 0x1 (1) -> 0x2 (2)\r\n"}},
    };
    for (const Case& c : cases) {
        got.clear();
        SetLogCallbacks(c.trace ? collect : nullptr, 0, c.error ? collect : nullptr, 0);
        os::Current().SetLastError(0x20);
        LogValue(LOG_CON | LOG_ERROR | LOG_KEEP_ERROR, "e", 2);
        // Checked for each row, so the number must be kept even in the first one, where no
        // callback exists and no line is delivered.
        EXPECT_EQ(LastLoggedError(), 0x20u);
        os::Current().SetLastError(0x21);
        LogMessage(LOG_ERROR | LOG_KEEP_ERROR, "k");  // no category: the error bits pass the default mask
        EXPECT_EQ(LastLoggedError(), 0x21u);
        LogValueChange(LOG_SFS, "v", 1, 2);
        LogValue(LOG_IO, "io", 3);  // not in the default mask
        EXPECT_EQ(got, c.expected) << c.trace << c.error;
    }
    SetLogCallbacks(nullptr, 0, nullptr, 0);
}

}  // namespace
}  // namespace quillon
