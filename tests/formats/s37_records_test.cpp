// SPDX-License-Identifier: MIT
// The S37 record reader: line syntax, its log messages, chunk layout and the buffer bound.
#include "formats/s37_records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "formats/s37_text.h"
#include "temp_name.h"
#include "hid/hid_log_capture.h"

namespace quillon {
namespace {

using testing_support::LogCapture;

// Builds S3 lines, passes them to HandleS37Records from memory or from a temporary file, and
// checks the result code, the logged message and what was collected. Without options the reader
// only checks and counts. With kS37ChunkMode it also copies the payload into one fixed-size
// buffer, as a linked list of chunks that the caller releases with FreeS37Chunks after a success.
std::string Record(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    return testing_support::S3Record(address, data);
}

// Uses the in-memory source, so the path is null. The pointers refer to the strings in lines,
// which outlive the call. Without a chunk buffer the size passed is 0.
ResultCode ReadLines(const std::vector<std::string>& lines, std::uint32_t options = 0, S37ChunkBuffer* chunks = nullptr) {
    std::vector<const char*> pointers;
    for (const std::string& l : lines) pointers.push_back(l.c_str());
    return HandleS37Records(options, nullptr, pointers.data(), static_cast<std::uint32_t>(pointers.size()), chunks,
                            chunks ? sizeof *chunks : 0);
}

// Exists as long as the object does. A temporary lives to the end of the full expression, so the
// file is still there while a call that takes its path is running.
class TempFile {
public:
    explicit TempFile(const std::string& contents) {
        path_ = quillon::testing::UniqueTempPath("quillon_s37_", ".s37");
        // Binary mode keeps CR LF exactly as given, and the unnamed stream is flushed and closed
        // at the end of this statement, before anyone opens the file.
        std::ofstream(path_, std::ios::binary) << contents;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    std::u16string wide() const { return path_.u16string(); }

private:
    std::filesystem::path path_;
};

// One line, the expected code, and the error text that must be logged once; with an empty text no
// error at all may be logged.
struct LineCase {
    std::string line;
    ResultCode code;
    std::string logged;  // part of the error line, "" for none
};

// The size field counts address, data and checksum bytes: 09 is 4 + 4 + 1, and 05 is the smallest
// allowed, with no data. One CR or one LF may follow the checksum, but not both. Length is checked
// before content: 524 characters still reach the parser, 525 do not. Of an S7 line only the first
// two characters matter.
TEST(S37Records, LineSyntax) {
    const LineCase cases[] = {
        {"S30900001000AABBCCDDD8", kOk, ""},
        {"S30900001000AABBCCDDEE", kInvalidPatchFile, "HandleS37Records(Bad Checksum): 0xEE (238) -> 0xD8 (216)"},
        {"s30900001000aabbccddd8", kOk, ""},
        {"S30500001000EA", kOk, ""},  // no data
        {"S30900001000AABBCCDDD8\n", kOk, ""},
        {"S30900001000AABBCCDDD8\r", kOk, ""},
        {"S30900001000AABBCCDDD8\r\n", kInvalidPatchFile, "HandleS37Records(tail detected): 0xA (10)"},
        {"S30900001000AABBCCDDD8X", kInvalidPatchFile, "HandleS37Records(tail detected): 0x58"},
        {"S7 whatever follows", kOk, ""},
        {"S1130000000102", kInvalidPatchFile, "HandleS37Records(invalid 'S')"},
        {"S0030000FC", kInvalidPatchFile, "HandleS37Records(invalid 'S')"},
        {"", kInvalidPatchFile, "HandleS37Records(invalid 'S')"},
        {"S3G900001000AABBCCDDD8", kInvalidPatchFile, "HandleS37Records(invalid size part)"},
        {"S30400001000EB", kInvalidPatchFile, "HandleS37Records(size is too small)"},
        {"S30900001Z00AABBCCDDD8", kInvalidPatchFile, "HandleS37Records(invalid Address part)"},
        {"S30900001000AABBCC", kInvalidPatchFile, "HandleS37Records(invalid Payload part)"},
        {"S30900001000AABBCCDDD", kInvalidPatchFile, "HandleS37Records(invalid Checksum part)"},
        {std::string(600, 'S'), kInvalidPatchFile, "HandleS37Records(line too long)"},
        {"S3" + std::string(522, '0'), kInvalidPatchFile, "HandleS37Records(size is too small)"},  // 524: parsed
        {"S3" + std::string(523, '0'), kInvalidPatchFile, "HandleS37Records(line too long)"},
    };
    for (const LineCase& c : cases) {
        // A new capture per line, so an error logged for an earlier case cannot satisfy or spoil
        // this one.
        LogCapture log;
        EXPECT_EQ(ReadLines({c.line}), c.code) << c.line;
        if (c.logged.empty()) EXPECT_TRUE(log.errors().empty()) << c.line;
        else EXPECT_EQ(log.ErrorCount(c.logged), 1u) << c.line;
    }
}

// Exactly one source must be given. The pointers decide, not the count: a path together with a
// line array is refused even when the count is 0.
TEST(S37Records, SourceRules) {
    const TempFile file(Record(0x1000, {1, 2}) + "\n");
    const char* lines[] = {"S30900001000AABBCCDDD8"};
    EXPECT_EQ(HandleS37Records(0, nullptr, nullptr, 0, nullptr, 0), kInvalidOperation);
    EXPECT_EQ(HandleS37Records(0, file.wide().c_str(), lines, 0, nullptr, 0), kInvalidOperation);
    EXPECT_EQ(HandleS37Records(0, file.wide().c_str(), nullptr, 0, nullptr, 0), kOk);
    LogCapture log;
    EXPECT_EQ(HandleS37Records(0, u"/nonexistent/quillon.s37", nullptr, 0, nullptr, 0), kFileOpenError);
    EXPECT_EQ(log.ErrorCount("HandleS37Records::fopen"), 1u);
}

TEST(S37Records, FileLines) {
    // CR LF endings read as in text mode; a final empty line and an overlong line both fail, at
    // their own line numbers.
    const std::string good = Record(0x10, {1, 2, 3}) + "\r\n" + Record(0x13, {4}) + "\r\nS70500000000FA\r\n";
    S37ReadSummary summary;
    EXPECT_EQ(HandleS37Records(0, TempFile(good).wide().c_str(), nullptr, 0, nullptr, 0, &summary), kOk);
    EXPECT_EQ(summary.s3Records, 2u);
    EXPECT_EQ(summary.s7Records, 1u);
    EXPECT_EQ(summary.payloadBytes, 4u);
    EXPECT_EQ(summary.highestAddress, 0x13u);
    EXPECT_EQ(summary.failedLine, 0u);
    // A record whose bytes run past 0xFFFFFFFF: its true last address, not a wrapped one.
    EXPECT_EQ(HandleS37Records(0, TempFile(good + Record(0xFFFFFFFE, {1, 2, 3, 4}) + "\n").wide().c_str(), nullptr, 0,
                               nullptr, 0, &summary),
              kOk);
    EXPECT_EQ(summary.highestAddress, 0x100000001u);

    EXPECT_EQ(HandleS37Records(0, TempFile(good + "\n").wide().c_str(), nullptr, 0, nullptr, 0, &summary),
              kInvalidPatchFile);
    EXPECT_EQ(summary.failedLine, 4u);
    const std::string longLine = Record(0x20, std::vector<std::uint8_t>(250, 0x5A)) + std::string(300, '0') + "\n";
    EXPECT_EQ(HandleS37Records(0, TempFile(good + longLine).wide().c_str(), nullptr, 0, nullptr, 0, &summary),
              kInvalidPatchFile);
    EXPECT_EQ(summary.failedLine, 4u);
}

TEST(S37Records, RecordAtAddressZeroDoesNotContinueOneThatEndedAtTheTop) {
    S37ChunkBuffer result;
    ASSERT_EQ(ReadLines({Record(0xFFFFFFFC, {1, 2, 3, 4}), Record(0, {5, 6})}, kS37ChunkMode, &result), kOk);
    EXPECT_EQ(+result.chunkCount, 2u);
    EXPECT_EQ(+result.bufferStart->length, 4u);
    EXPECT_EQ(+result.bufferStart->next->startAddress, 0u);
    FreeS37Chunks(&result);
}

// A record joins the open chunk when it starts where the previous one ended: 0x1000 + 4 is 0x1004.
// The S7 line neither closes nor opens a chunk, and the jump to 0x2000 starts the second.
TEST(S37Records, ContiguousRecordsShareAChunk) {
    S37ChunkBuffer result;
    LogCapture log;
    ASSERT_EQ(ReadLines({Record(0x1000, {1, 2, 3, 4}), Record(0x1004, {5, 6, 7, 8}), "S70500000000FA",
                         Record(0x2000, {9, 10, 11, 12, 13})},
                        kS37ChunkMode, &result),
              kOk);
    // The unary plus hands the assertion a copy of the field; otherwise the macro would bind a
    // reference to the field itself.
    ASSERT_NE(+result.bufferStart, nullptr);
    EXPECT_EQ(+result.chunkCount, 2u);
    EXPECT_EQ(+result.bufferSize, kS37ChunkBufferSize);
    EXPECT_EQ(+result.nextExpectedAddress, 0x2005u);

    const auto* base = reinterpret_cast<const std::uint8_t*>(result.bufferStart);
    const S37Chunk* first = result.bufferStart;
    EXPECT_EQ(+first->startAddress, 0x1000u);
    EXPECT_EQ(+first->length, 8u);
    // Eight data bytes already fill whole words, so the four marker bytes follow without padding.
    const std::uint8_t firstData[] = {1, 2, 3, 4, 5, 6, 7, 8, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(std::memcmp(base + sizeof(S37Chunk), firstData, sizeof firstData), 0);

    // The second header follows the first marker; five bytes, three of padding, the marker.
    const S37Chunk* second = first->next;
    ASSERT_EQ(reinterpret_cast<const std::uint8_t*>(second), base + sizeof(S37Chunk) + 12);
    EXPECT_EQ(second, +result.lastChunk);
    EXPECT_EQ(+second->startAddress, 0x2000u);
    EXPECT_EQ(+second->length, 5u);
    EXPECT_EQ(+second->next, nullptr);
    const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(second) + sizeof(S37Chunk);
    EXPECT_EQ(std::memcmp(data, "\x09\x0A\x0B\x0C\x0D", 5), 0);
    EXPECT_EQ(Load32(data + 8), kS37ChunkMarker);
    EXPECT_EQ(+result.writePosition, data + 12);
    // Padding after each chunk's data keeps the next header on a four-byte boundary from the
    // buffer's start.
    EXPECT_EQ((+result.writePosition - base) % 4, 0);
    EXPECT_EQ(log.TraceCount("HandleS37Records::Opening new memory chunk"), 2u);
    EXPECT_EQ(log.TraceCount("HandleS37Records::Closing memory chunk: 0x8"), 1u);
    EXPECT_EQ(log.TraceCount("HandleS37Records::Closing final memory chunk: 0x5"), 1u);
    FreeS37Chunks(&result);
}

// The first record has already opened a chunk when the second fails, yet the caller receives a
// null start and has nothing to release.
TEST(S37Records, FailureHandsBackNoBuffer) {
    S37ChunkBuffer result;
    // A recognisable value, so that a record left untouched can be told from one that was cleared.
    result.chunkCount = 99;
    EXPECT_EQ(ReadLines({Record(0x1000, {1}), "S30900001000AABBCCDDEE"}, kS37ChunkMode, &result), kInvalidPatchFile);
    EXPECT_EQ(+result.bufferStart, nullptr);
    // Outside chunk mode the record is left alone.
    result.chunkCount = 99;
    EXPECT_EQ(ReadLines({Record(0x1000, {1})}, 0, &result), kOk);
    EXPECT_EQ(+result.chunkCount, 99u);
}

// The bound covers headers, padding and markers as well as data. The contiguous lines carry 1100 x
// 250 = 275000 bytes against 262144.
TEST(S37Records, PayloadBeyondTheChunkBufferIsRefused) {
    // One long chunk, and many one-byte chunks whose headers and markers fill the buffer.
    std::vector<std::string> contiguous, scattered;
    for (std::uint32_t i = 0; i < 1100; ++i) contiguous.push_back(Record(i * 250, std::vector<std::uint8_t>(250, 0xA5)));
    // Addresses 16 apart never join, so each byte costs a header of 16, the byte, 3 of padding and
    // a marker of 4. That is 24 bytes, and 11000 of them need 264000.
    for (std::uint32_t i = 0; i < 11000; ++i) scattered.push_back(Record(i * 16, {0x5A}));
    for (const auto* lines : {&contiguous, &scattered}) {
        S37ChunkBuffer result;
        LogCapture log;
        EXPECT_EQ(ReadLines(*lines, kS37ChunkMode, &result), kInvalidPatchFile);
        EXPECT_EQ(+result.bufferStart, nullptr);
        EXPECT_EQ(log.ErrorCount("HandleS37Records(chunk buffer full)"), 1u);
        // Without chunks the same lines are fine.
        EXPECT_EQ(ReadLines(*lines), kOk);
    }
    // What fits exactly is accepted: a chunk of 262144 - 16 - 4 bytes.
    std::vector<std::string> exact;
    // 262124 is a multiple of four, so no padding is added and the marker ends exactly at the end
    // of the buffer. The last record carries the remaining 124 bytes.
    const std::uint32_t room = kS37ChunkBufferSize - sizeof(S37Chunk) - 4;
    for (std::uint32_t a = 0; a < room; a += 200)
        exact.push_back(Record(a, std::vector<std::uint8_t>(std::min<std::uint32_t>(200, room - a), 1)));
    S37ChunkBuffer result;
    ASSERT_EQ(ReadLines(exact, kS37ChunkMode, &result), kOk);
    EXPECT_EQ(+result.bufferStart->length, room);
    EXPECT_EQ(+result.writePosition, reinterpret_cast<std::uint8_t*>(+result.bufferStart) + kS37ChunkBufferSize);
    FreeS37Chunks(&result);
}

// Every character in every kind of place of a payload (the first and last of a sixteen-digit
// group, the digits after the groups) is either a digit of either case, taken for its value, or
// the end of the payload.
TEST(S37Records, EveryCharacterInThePayload) {
    std::vector<std::uint8_t> data(250);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string line = Record(0x400, data);
    const std::size_t places[] = {0, 1, 14, 15, 16, 31, 32, 2 * 248 - 1, 2 * 248, 2 * 250 - 1};
    for (const std::size_t place : places) {
        for (int c = 1; c < 256; ++c) {
            std::string changed = line;
            changed[12 + place] = static_cast<char>(c);
            S37Record record;
            const S37Fault fault = ParseS37Line(changed.c_str(), &record);
            const bool digit = std::isxdigit(c) != 0;
            if (!digit) {
                EXPECT_EQ(fault, S37Fault::kPayload) << place << " " << c;
                continue;
            }
            std::vector<std::uint8_t> expected = data;
            const int value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            std::uint8_t& byte = expected[place / 2];
            byte = static_cast<std::uint8_t>(place % 2 ? (byte & 0xF0) | value : (byte & 0x0F) | value << 4);
            EXPECT_EQ(fault, expected == data ? S37Fault::kNone : S37Fault::kBadChecksum) << place << " " << c;
            EXPECT_EQ(std::vector<std::uint8_t>(record.data, record.data + record.length), expected) << place << " " << c;
        }
    }
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    S37Record record;
    EXPECT_EQ(ParseS37Line(lower.c_str(), &record), S37Fault::kNone);
    EXPECT_EQ(std::vector<std::uint8_t>(record.data, record.data + record.length), data);
    EXPECT_EQ(ParseS37Line(line.substr(0, 12 + 300).c_str(), &record), S37Fault::kPayload);  // ends in the payload
}

// A file is read in blocks: lines across a block's end, one longer than a line buffer (in
// pieces), CR LF endings and a last line without one read as a line read gives them.
TEST(S37Records, FileLinesAcrossBlocks) {
    std::string text;
    std::uint32_t records = 0;
    std::uint32_t payload = 0;
    for (std::uint32_t a = 0; text.size() < 3 * 4096; a += 200, ++records, payload += 200)
        text += Record(a, std::vector<std::uint8_t>(200, static_cast<std::uint8_t>(a))) + (records % 2 ? "\r\n" : "\n");
    const std::string last = Record(0x80000, {1, 2, 3});
    S37ReadSummary summary;
    EXPECT_EQ(HandleS37Records(0, TempFile(text + last).wide().c_str(), nullptr, 0, nullptr, 0, &summary), kOk);
    EXPECT_EQ(summary.s3Records, records + 1);
    EXPECT_EQ(summary.payloadBytes, payload + 3);
    EXPECT_EQ(summary.highestAddress, 0x80002u);
    const std::string longLine = Record(0x90000, std::vector<std::uint8_t>(250, 0x5A)) + std::string(600, '0') + "\n";
    EXPECT_EQ(HandleS37Records(0, TempFile(text + longLine).wide().c_str(), nullptr, 0, nullptr, 0, &summary),
              kInvalidPatchFile);
    EXPECT_EQ(summary.failedLine, records + 1);  // its first piece: the record and ten zeros
    EXPECT_EQ(summary.s3Records, records);
}

// Kept records come back in order; past the bound nothing is kept.
TEST(S37Records, RecordListKeepsInOrderUpToItsBound) {
    S37RecordList list;
    const std::uint8_t bytes[3] = {7, 8, 9};
    ASSERT_TRUE(list.Add({0x10, 3, bytes}));
    ASSERT_TRUE(list.Add({0xFFFFFFFF, 0, bytes}));
    list.AddEnd();
    S37RecordList::Reader reader(list);
    S37Data r;
    ASSERT_TRUE(reader.Next(&r));
    EXPECT_EQ(r.address, 0x10u);
    EXPECT_EQ(std::vector<std::uint8_t>(r.data, r.data + r.length), (std::vector<std::uint8_t>{7, 8, 9}));
    ASSERT_TRUE(reader.Next(&r));
    EXPECT_EQ(r.address, 0xFFFFFFFFu);
    EXPECT_EQ(r.length, 0u);
    EXPECT_FALSE(reader.Next(&r));
    EXPECT_EQ(list.endRecords(), 1u);
    EXPECT_EQ(S37LineText({0x1000, 3, bytes}), Record(0x1000, {7, 8, 9}));

    std::vector<std::uint8_t> one(kS37MaxDataBytes, 0x33);
    std::size_t kept = 0;
    while (list.Add({0, kS37MaxDataBytes, one.data()})) kept += 5 + kS37MaxDataBytes;
    EXPECT_TRUE(list.overflowed());
    EXPECT_LE(kept, S37RecordList::kMaxBytes);
    EXPECT_GT(kept + 2 * (5 + kS37MaxDataBytes), S37RecordList::kMaxBytes);
    EXPECT_FALSE(list.Add({0, 1, bytes}));
}

// A field must consist entirely of hex digits in either case and fit 32 bits, so ten digits are
// refused. Stopping at the terminator keeps a short line from being read past its end.
TEST(S37Records, HexFields) {
    std::uint32_t v = 0;
    EXPECT_TRUE(ParseHexField("aBcD1234", 8, &v));
    EXPECT_EQ(v, 0xABCD1234u);
    EXPECT_FALSE(ParseHexField("12", 3, &v));  // the terminator fails the field
    EXPECT_FALSE(ParseHexField("1G", 2, &v));
    EXPECT_FALSE(ParseHexField("1234567890", 10, &v));
}

}  // namespace
}  // namespace quillon
