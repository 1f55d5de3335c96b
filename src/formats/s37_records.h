// SPDX-License-Identifier: MIT
// S37 record files: Motorola S-records with 32-bit addresses, S3 data records and S7 end
// records, one per line. One record parser serves the file reader here (HandleS37Records, which
// can also gather the payload into contiguous chunks) and the patch engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result_codes.h"

namespace quillon {

inline constexpr std::uint32_t kS37LineBufferSize = 525;  // a line and its terminator
inline constexpr std::uint32_t kS37MaxLineLength = kS37LineBufferSize - 1;
inline constexpr std::uint32_t kS37MaxDataBytes = 0xFF - 5;  // count byte minus address and checksum
inline constexpr std::uint32_t kS37ChunkMode = 0x40;          // HandleS37Records option
inline constexpr std::uint32_t kS37ChunkBufferSize = 0x40000;
inline constexpr std::uint32_t kS37ChunkMarker = 0xEFBEADDE;  // bytes DE AD BE EF

// `digits` characters (at most 9) of either case spelling an unsigned hexadecimal number. Any
// other character, the terminator included, fails the field; nothing past it is read.
bool ParseHexField(const char* text, std::uint32_t digits, std::uint32_t* value);

// What is wrong with a line, in the order the parser checks.
enum class S37Fault { kNone, kType, kSize, kSizeTooSmall, kAddress, kPayload, kChecksumField, kBadChecksum, kTail };

struct S37Record {
    bool endRecord = false;  // S7: counted, contents not examined
    std::uint32_t address = 0;
    std::uint32_t length = 0;  // data bytes
    std::uint8_t data[kS37MaxDataBytes] = {};
    std::uint8_t checksumFound = 0;
    std::uint8_t checksumExpected = 0;
    char tail = 0;  // the character that broke the tail rule
};

// Parses one line (first character case-folded). The address and length are valid from
// kPayload on, and all data bytes from kChecksumField on.
S37Fault ParseS37Line(const char* line, S37Record* record);

// Logs the fault's message under `owner` ("HandleS37Records", "ApplyPatch") with its flags.
void LogS37Fault(const char* owner, S37Fault fault, const S37Record& record);

// A data record as a pass over a patch takes it: `length` bytes for `address` on.
struct S37Data {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
};

// The record as an S3 line (upper-case digits, no line end), as a well-formed file spells it.
std::string S37LineText(const S37Data& record);

// The S3 records of a source in file order and its S7 count, kept so that the passes of one
// operation read and parse a file once. Bounded: room for the largest EEPROM's worth of data
// (128 KiB) even in one-byte records; a longer file (records written again and again) is not
// kept, Add answers false from then on and the passes read the file each time.
class S37RecordList {
public:
    static constexpr std::size_t kMaxBytes = 6 * 0x20000;  // five bytes of address and length a record

    bool Add(const S37Data& record);
    void AddEnd() { ++endRecords_; }
    bool overflowed() const { return overflowed_; }
    std::uint32_t endRecords() const { return endRecords_; }

    // The records in order: Next gives false after the last.
    class Reader {
    public:
        explicit Reader(const S37RecordList& list)
            : at_(list.bytes_.data()), end_(list.bytes_.data() + list.bytes_.size()) {}
        bool Next(S37Data* record) {
            if (at_ == end_) return false;
            record->address = Load32(at_);
            record->length = at_[4];
            record->data = at_ + 5;
            at_ += 5 + record->length;
            return true;
        }

    private:
        const std::uint8_t* at_;
        const std::uint8_t* end_;
    };

private:
    std::vector<std::uint8_t> bytes_;  // per record: address (4, little-endian), length (1), data
    std::uint32_t endRecords_ = 0;
    bool overflowed_ = false;
};

// The lines of an S37 source, from a file opened in text mode ("rt") or from an array of
// strings, each in a 525-byte buffer. A file line longer than that comes in pieces, as a
// fixed-size line read gives it; a CR LF pair at the end of a file line reads as LF on every
// system, as Windows text mode gives it. A file is read in blocks and its lines split here.
class S37LineSource {
public:
    enum Status { kLine, kEnd, kReadError, kTooLong };
    explicit S37LineSource(std::FILE* file) : file_(file) {}
    S37LineSource(const char* const* lines, std::uint32_t count) : lines_(lines), count_(count) {}

    Status Next();
    const char* line() const { return buffer_; }
    std::uint32_t lineNumber() const { return number_; }  // 1 for the first line or piece

private:
    Status NextFromFile();

    std::FILE* file_ = nullptr;
    const char* const* lines_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t number_ = 0;
    char buffer_[kS37LineBufferSize] = {};
    char block_[4096];  // the file's bytes from blockAt_ to blockEnd_ not yet taken
    std::size_t blockAt_ = 0;
    std::size_t blockEnd_ = 0;
};

// The next line for the reader `owner`: kOk with a line, kOk and `ended` at the end, 27 on a read
// error ("owner::fgets"), 30 for a line from memory beyond 524 characters.
ResultCode NextS37Line(S37LineSource& source, const char* owner, bool* ended);

// A patch or record file opened in text mode for one reader; failures are logged under its name
// ("owner::fopen" 26, "owner::fclose" 29).
class S37File {
public:
    explicit S37File(const char* owner) : owner_(owner) {}
    ~S37File();
    S37File(const S37File&) = delete;
    S37File& operator=(const S37File&) = delete;
    ResultCode Open(const char16_t* path);
    // Closes the file; a failure turns a result of 0 into 29.
    ResultCode Close(ResultCode result);
    std::FILE* get() const { return file_; }

private:
    const char* owner_;
    std::FILE* file_ = nullptr;
};

// 11 when neither a path nor lines are given, or lines with a count of 0.
ResultCode CheckS37Source(const char16_t* path, const char* const* lines, std::uint32_t lineCount);

#pragma pack(push, 1)
// Header of one chunk in the chunk buffer; its data, 0..3 padding bytes and the marker follow.
struct S37Chunk {
    S37Chunk* next = nullptr;  // none for the last chunk
    std::uint32_t startAddress = 0;
    std::uint32_t length = 0;
};

// The result of a chunk-mode read; the caller owns the buffer after a successful call and frees
// it with FreeS37Chunks.
struct S37ChunkBuffer {
    S37Chunk* bufferStart = nullptr;  // the first chunk's header
    std::uint8_t* writePosition = nullptr;  // past the last marker
    std::uint32_t bufferSize = 0;
    std::uint32_t nextExpectedAddress = 0;
    std::uint32_t chunkCount = 0;
    S37Chunk* lastChunk = nullptr;
};
#pragma pack(pop)
static_assert(sizeof(S37ChunkBuffer) == 3 * sizeof(void*) + 12);

void FreeS37Chunks(S37ChunkBuffer* buffer);

// What a read saw, for tools that report on a file (optional).
struct S37ReadSummary {
    std::uint32_t s3Records = 0;
    std::uint32_t s7Records = 0;
    std::uint32_t payloadBytes = 0;
    std::uint64_t highestAddress = 0;  // of the last data byte (past 0xFFFFFFFF for a record that reaches it); 0 without data
    std::uint32_t failedLine = 0;      // line (or piece) number of the first error, 0 if none
};

// Checks a whole S37 source (the file when a path is given, else the lines) and with option
// kS37ChunkMode gathers the payload of consecutive contiguous S3 records into chunks, handing
// min(size, sizeof) bytes of the result record to `chunks`. A payload whose chunks, headers,
// padding and markers would not fit the buffer is refused with 30.
ResultCode HandleS37Records(std::uint32_t options, const char16_t* path, const char* const* lines,
                            std::uint32_t lineCount, S37ChunkBuffer* chunks, std::uint32_t chunksSize,
                            S37ReadSummary* summary = nullptr);

}  // namespace quillon
