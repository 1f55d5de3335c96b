// SPDX-License-Identifier: MIT
#include "formats/s37_records.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "base/bytes.h"
#include "base/log.h"
#include "os/os.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon {
namespace {

constexpr std::uint32_t kFlags = LOG_S37;
constexpr std::uint32_t kErrorFlags = LOG_S37 | LOG_ERROR;
// For failures to open, read or close the file; faults in the text of a record use kErrorFlags.
constexpr std::uint32_t kSystemErrorFlags = LOG_S37 | LOG_ERROR | LOG_KEEP_ERROR;
constexpr std::uint32_t kDetailFlags = LOG_S37 | LOG_DETAIL;
constexpr std::uint32_t kMinimumCount = 5;  // four address bytes and the checksum

// Digit values by character, 0xFF for anything else: a table, not comparisons, because the digits
// of a payload are random and branches on them mispredict.
struct HexTable {
    std::uint8_t value[256];
    constexpr HexTable() : value() {
        for (int c = 0; c < 256; ++c) value[c] = 0xFF;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<std::uint8_t>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<std::uint8_t>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    }
};
constexpr HexTable kHex;

int HexDigit(char c) {
    // The cast matters where char is signed: a character such as 0xE9 would otherwise give a
    // negative index.
    const std::uint8_t v = kHex.value[static_cast<unsigned char>(c)];
    return v == 0xFF ? -1 : v;
}

bool ParseByte(const char* text, std::uint8_t* value) {
    const std::uint8_t high = kHex.value[static_cast<unsigned char>(text[0])];
    if (high == 0xFF) return false;  // stops at the terminator: the second character is not read
    const std::uint8_t low = kHex.value[static_cast<unsigned char>(text[1])];
    if (low == 0xFF) return false;
    *value = static_cast<std::uint8_t>(high << 4 | low);
    return true;
}

// `count` bytes from the 2 × count digits at `text` (all of them there), their sum added to
// `sum`; false when one is not a digit (`out` and `sum` are then of no use). With SSE2, sixteen
// digits at a time: each byte checked for a digit of either case and turned into its value
// without a branch.
bool DecodeHexBytes(const char* text, std::uint32_t count, std::uint8_t* out, std::uint32_t* sum) {
    std::uint32_t i = 0;
    std::uint32_t total = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    for (; i + 8 <= count; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i));
        const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
        // Signed compares: a byte from 0x80 on is below every bound.
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                            _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                             _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
        if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) return false;
        const __m128i value =
            _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
        // Each 16-bit lane holds a pair, its high digit first: high × 16 + low.
        const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(value, _mm_set1_epi16(0x00FF)), 4),
                                           _mm_srli_epi16(value, 8));
        const __m128i bytes = _mm_packus_epi16(pairs, zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
    }
    total = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums));
#endif
    for (; i < count; ++i) {
        const std::uint8_t high = kHex.value[static_cast<unsigned char>(text[2 * i])];
        const std::uint8_t low = kHex.value[static_cast<unsigned char>(text[2 * i + 1])];
        if ((high | low) & 0x80) return false;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
        total += out[i];
    }
    *sum += total;
    return true;
}

// Callers pass c_str() of the returned temporary, which lives until the logging call returns and
// no longer.
std::string Label(const char* owner, const char* what) { return std::string(owner) + what; }

// The chunk-mode layout inside the reader's buffer. Every step keeps room for the marker that
// closes the open chunk, so closing never runs past the end.
class ChunkWriter {
public:
    // Without a buffer (not chunk mode) the writer is never used; its end is not computed from null.
    explicit ChunkWriter(std::uint8_t* buffer)
        : begin_(buffer), position_(buffer), end_(buffer ? buffer + kS37ChunkBufferSize : nullptr) {}

    // Counted in 64 bits: a record at 0 does not continue one that ended at the top of the
    // address space.
    bool ContinuesOpenChunk(std::uint32_t address) const { return open_ != nullptr && address == nextExpected_; }

    // When this fails, the chunk just closed already links to a header that was not written, so
    // the caller has to discard the buffer, as HandleS37Records does.
    bool Open(std::uint32_t address) {
        if (open_) Close(false);
        if (static_cast<std::size_t>(end_ - position_) < sizeof(S37Chunk) + sizeof(kS37ChunkMarker)) return false;
        open_ = reinterpret_cast<S37Chunk*>(position_);
        open_->next = nullptr;
        open_->startAddress = address;
        open_->length = 0;
        position_ += sizeof(S37Chunk);
        ++count_;
        LogValue(kDetailFlags, "HandleS37Records::Opening new memory chunk", address);
        return true;
    }

    // Must come before Append, which adds the record's length: a 16-byte record at 0x1000 leaves
    // 0x1010 as the address that continues the chunk.
    void SetNextExpected(std::uint32_t address) { nextExpected_ = address; }

    bool Append(const std::uint8_t* data, std::uint32_t length) {
        const std::uint32_t newLength = open_->length + length;
        // Padding is worked out for the chunk's new total, not for this piece: with 3 bytes held
        // and 6 arriving, the total of 9 needs 3 padding bytes, so 6 + 3 + 4 = 13 bytes must be
        // free.
        const std::size_t needed = length + Padding(newLength) + sizeof(kS37ChunkMarker);
        if (static_cast<std::size_t>(end_ - position_) < needed) return false;
        std::memcpy(position_, data, length);
        position_ += length;
        open_->length = newLength;
        nextExpected_ += length;
        return true;
    }

    // Needs no room check, because Open and Append have already reserved the padding and the
    // marker. open_ is left pointing at the closed chunk so that Result can report it as
    // lastChunk.
    void Close(bool final) {
        if (!open_) return;
        const std::uint32_t padding = Padding(open_->length);
        std::memset(position_, 0, padding);
        position_ += padding;
        Store32(position_, kS37ChunkMarker);
        position_ += sizeof(kS37ChunkMarker);
        // The next header goes directly behind this marker, so a close that is not final is valid
        // only when Open follows it.
        open_->next = final ? nullptr : reinterpret_cast<S37Chunk*>(position_);
        LogValue(kDetailFlags, final ? "HandleS37Records::Closing final memory chunk" : "HandleS37Records::Closing memory chunk",
                 open_->length);
    }

    S37ChunkBuffer Result() const {
        S37ChunkBuffer r;
        r.bufferStart = reinterpret_cast<S37Chunk*>(begin_);
        r.writePosition = position_;
        r.bufferSize = kS37ChunkBufferSize;
        r.nextExpectedAddress = static_cast<std::uint32_t>(nextExpected_);
        r.chunkCount = count_;
        r.lastChunk = open_;
        return r;
    }

private:
    // The outer modulo turns a full 4 into 0: a length of 5 gives 3, a length of 8 gives 0.
    static std::uint32_t Padding(std::uint32_t length) { return (4 - length % 4) % 4; }

    std::uint8_t* begin_;
    std::uint8_t* position_;
    std::uint8_t* end_;
    S37Chunk* open_ = nullptr;
    std::uint64_t nextExpected_ = 0;
    std::uint32_t count_ = 0;
};

}  // namespace

bool ParseHexField(const char* text, std::uint32_t digits, std::uint32_t* value) {
    // Nine digits make 36 bits, which is why v is 64 bits wide; the final cast keeps the low 32,
    // so "123456789" gives 0x23456789.
    if (digits > 9) return false;
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < digits; ++i) {
        const int d = HexDigit(text[i]);
        if (d < 0) return false;  // stops at the terminator: nothing beyond it is read
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

S37Fault ParseS37Line(const char* line, S37Record* record) {
    const char type = line[0] == 's' ? 'S' : line[0];
    if (type != 'S') return S37Fault::kType;
    if (line[1] == '7') {
        record->endRecord = true;
        return S37Fault::kNone;
    }
    if (line[1] != '3') return S37Fault::kType;
    record->endRecord = false;
    std::uint32_t count = 0;
    if (!ParseHexField(line + 2, 2, &count)) return S37Fault::kSize;
    if (count < kMinimumCount) return S37Fault::kSizeTooSmall;
    if (!ParseHexField(line + 4, 8, &record->address)) return S37Fault::kAddress;
    record->length = count - kMinimumCount;
    std::uint32_t sum = count + (record->address >> 24) + ((record->address >> 16) & 0xFF) +
                        ((record->address >> 8) & 0xFF) + (record->address & 0xFF);
    const char* p = line + 12;
    const std::uint32_t length = record->length;
    std::uint8_t* data = record->data;
    // With all the payload's digits and the checksum's there before the terminator, the digits
    // are taken many at a time; a line with a wrong one goes the careful way.
    bool taken = false;
    if (std::memchr(p, '\0', 2 * length + 2) == nullptr && DecodeHexBytes(p, length, data, &sum)) {
        p += 2 * length;
        taken = true;
    }
    for (std::uint32_t i = 0; !taken && i < length; ++i, p += 2) {
        if (!ParseByte(p, &data[i])) return S37Fault::kPayload;
        sum += data[i];
    }
    if (!ParseByte(p, &record->checksumFound)) return S37Fault::kChecksumField;
    record->checksumExpected = static_cast<std::uint8_t>(~sum);
    if (record->checksumFound != record->checksumExpected) return S37Fault::kBadChecksum;
    p += 2;
    if (*p == '\r' || *p == '\n') ++p;
    if (*p != '\0') {
        record->tail = *p;
        return S37Fault::kTail;
    }
    return S37Fault::kNone;
}

void LogS37Fault(const char* owner, S37Fault fault, const S37Record& record) {
    switch (fault) {
        case S37Fault::kNone: break;
        case S37Fault::kType: LogMessage(kErrorFlags, Label(owner, "(invalid 'S')").c_str()); break;
        case S37Fault::kSize: LogMessage(kErrorFlags, Label(owner, "(invalid size part)").c_str()); break;
        case S37Fault::kSizeTooSmall: LogMessage(kErrorFlags, Label(owner, "(size is too small)").c_str()); break;
        case S37Fault::kAddress: LogMessage(kErrorFlags, Label(owner, "(invalid Address part)").c_str()); break;
        case S37Fault::kPayload: LogMessage(kErrorFlags, Label(owner, "(invalid Payload part)").c_str()); break;
        case S37Fault::kChecksumField: LogMessage(kErrorFlags, Label(owner, "(invalid Checksum part)").c_str()); break;
        case S37Fault::kBadChecksum:
            LogValueChange(kErrorFlags, Label(owner, "(Bad Checksum)").c_str(), record.checksumFound,
                           record.checksumExpected);
            break;
        case S37Fault::kTail:
            // The cast keeps a character of 0x80 or above from being sign-extended in the log.
            LogValue(kErrorFlags, Label(owner, "(tail detected)").c_str(), static_cast<unsigned char>(record.tail));
            break;
    }
}

std::string S37LineText(const S37Data& record) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string line = "S3";
    std::uint32_t sum = 0;
    auto put = [&](std::uint32_t byte) {
        line += kDigits[byte >> 4 & 0xF];
        line += kDigits[byte & 0xF];
        sum += byte;
    };
    put(record.length + kMinimumCount);
    for (int shift = 24; shift >= 0; shift -= 8) put(record.address >> shift & 0xFF);
    for (std::uint32_t i = 0; i < record.length; ++i) put(record.data[i]);
    put(~sum & 0xFF);
    return line;
}

bool S37RecordList::Add(const S37Data& record) {
    if (overflowed_) return false;
    const std::size_t size = bytes_.size();
    if (record.length > kS37MaxDataBytes || kMaxBytes - size < 5 + record.length) {
        overflowed_ = true;
        std::vector<std::uint8_t>().swap(bytes_);
        return false;
    }
    if (bytes_.capacity() == 0) bytes_.reserve(4096);
    bytes_.resize(size + 5 + record.length);
    std::uint8_t* at = bytes_.data() + size;
    Store32(at, record.address);
    at[4] = static_cast<std::uint8_t>(record.length);
    std::memcpy(at + 5, record.data, record.length);
    return true;
}

// As a line read of kS37LineBufferSize bytes takes it: up to kS37MaxLineLength characters,
// through the first line feed; nothing read before the end is the end, and a read error fails
// the line it interrupts.
S37LineSource::Status S37LineSource::NextFromFile() {
    std::size_t n = 0;
    while (n < kS37MaxLineLength) {
        if (blockAt_ == blockEnd_) {
            blockAt_ = 0;
            blockEnd_ = std::fread(block_, 1, sizeof block_, file_);
            if (blockEnd_ == 0) {
                if (std::ferror(file_)) return kReadError;
                break;
            }
        }
        const char* from = block_ + blockAt_;
        const std::size_t available = std::min(blockEnd_ - blockAt_, kS37MaxLineLength - n);
        const void* feed = std::memchr(from, '\n', available);
        const std::size_t take = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - from) + 1 : available;
        std::memcpy(buffer_ + n, from, take);
        n += take;
        blockAt_ += take;
        if (feed) break;
    }
    if (n == 0) return kEnd;
    buffer_[n] = '\0';
    ++number_;
    n = std::strlen(buffer_);  // a zero byte in the line ends it
    if (n >= 2 && buffer_[n - 2] == '\r' && buffer_[n - 1] == '\n') {
        buffer_[n - 2] = '\n';
        buffer_[n - 1] = '\0';
    }
    return kLine;
}

S37LineSource::Status S37LineSource::Next() {
    if (file_) return NextFromFile();
    if (number_ >= count_) return kEnd;
    const char* text = lines_[number_++];
    if (!text) text = "";
    std::size_t n = 0;
    while (n <= kS37MaxLineLength && text[n] != '\0') ++n;
    if (n > kS37MaxLineLength) return kTooLong;
    std::memcpy(buffer_, text, n + 1);
    return kLine;
}

ResultCode NextS37Line(S37LineSource& source, const char* owner, bool* ended) {
    *ended = false;
    switch (source.Next()) {
        case S37LineSource::kLine: return kOk;
        case S37LineSource::kEnd: *ended = true; return kOk;
        case S37LineSource::kReadError:
            LogMessage(kSystemErrorFlags, Label(owner, "::fgets").c_str());
            return kFileReadError;
        case S37LineSource::kTooLong: break;
    }
    LogValue(kErrorFlags, Label(owner, "(line too long)").c_str(), source.lineNumber());
    return kInvalidPatchFile;
}

S37File::~S37File() {
    if (file_) std::fclose(file_);
}

// Call it once per object: a second successful call would overwrite the first handle without
// closing it.
ResultCode S37File::Open(const char16_t* path) {
    file_ = os::Current().OpenFile(path, "rt");
    if (file_) return kOk;
    LogMessage(kSystemErrorFlags, Label(owner_, "::fopen").c_str());
    return kFileOpenError;
}

ResultCode S37File::Close(ResultCode result) {
    if (!file_) return result;
    std::FILE* f = file_;
    // Cleared before fclose so that the destructor does not close the handle again, even when
    // fclose reports a failure.
    file_ = nullptr;
    if (std::fclose(f) == 0) return result;
    LogMessage(kSystemErrorFlags, Label(owner_, "::fclose").c_str());
    return result == kOk ? kFileCloseError : result;
}

ResultCode CheckS37Source(const char16_t* path, const char* const* lines, std::uint32_t lineCount) {
    // A zero count is refused even when a path is given as well, although HandleS37Records would
    // then read the file.
    return FirstFailure({{path == nullptr && lines == nullptr, kInvalidOperation},
                         {lines != nullptr && lineCount == 0, kInvalidOperation}});
}

void FreeS37Chunks(S37ChunkBuffer* buffer) {
    if (!buffer) return;
    // The buffer was allocated as bytes, so it has to be deleted as bytes. Resetting the record
    // afterwards makes a repeated call harmless.
    delete[] reinterpret_cast<std::uint8_t*>(buffer->bufferStart);
    *buffer = S37ChunkBuffer{};
}

ResultCode HandleS37Records(std::uint32_t options, const char16_t* path, const char* const* lines,
                            std::uint32_t lineCount, S37ChunkBuffer* chunks, std::uint32_t chunksSize,
                            S37ReadSummary* summary) {
    LogValue(kFlags, "HandleS37Records(options)", options);
    if (ResultCode rc = CheckS37Source(path, lines, lineCount); rc != kOk) return rc;

    const bool chunkMode = (options & kS37ChunkMode) != 0;
    std::uint8_t* buffer = nullptr;
    if (chunkMode) {
        // Not cleared: the writer fills every byte up to its position (padding included), and
        // nothing reads past it.
        buffer = new (std::nothrow) std::uint8_t[kS37ChunkBufferSize];
        if (!buffer) return kNullBuffer;
    }
    ChunkWriter writer(buffer);

    S37File file("HandleS37Records");
    ResultCode rc = path ? file.Open(path) : kOk;

    S37ReadSummary seen;
    S37Record record;
    S37LineSource source = path ? S37LineSource(file.get()) : S37LineSource(lines, lineCount);
    for (bool ended = false; rc == kOk;) {
        if ((rc = NextS37Line(source, "HandleS37Records", &ended)) != kOk || ended) break;
        const S37Fault fault = ParseS37Line(source.line(), &record);
        if (fault == S37Fault::kNone && record.endRecord) {
            ++seen.s7Records;
            continue;
        }
        // A chunk opens as soon as the address is known, before the data is examined.
        if (chunkMode && (fault == S37Fault::kNone || fault > S37Fault::kAddress)) {
            if (!writer.ContinuesOpenChunk(record.address) && !writer.Open(record.address)) {
                LogValue(kErrorFlags, "HandleS37Records(chunk buffer full)", record.address);
                rc = kInvalidPatchFile;
                break;
            }
            writer.SetNextExpected(record.address);
        }
        if (fault != S37Fault::kNone) {
            LogS37Fault("HandleS37Records", fault, record);
            rc = kInvalidPatchFile;
            break;
        }
        if (chunkMode && !writer.Append(record.data, record.length)) {
            LogValue(kErrorFlags, "HandleS37Records(chunk buffer full)", record.address);
            rc = kInvalidPatchFile;
            break;
        }
        ++seen.s3Records;
        seen.payloadBytes += record.length;
        if (record.length > 0)
            seen.highestAddress =
                std::max(seen.highestAddress, static_cast<std::uint64_t>(record.address) + record.length - 1);
    }
    if (rc != kOk) seen.failedLine = source.lineNumber();

    rc = file.Close(rc);

    if (chunkMode) {
        S37ChunkBuffer result;
        if (rc == kOk) {
            writer.Close(true);
            result = writer.Result();
        }
        if (rc != kOk || !chunks || chunksSize == 0) {
            delete[] buffer;
            result.bufferStart = nullptr;
        }
        if (chunks && chunksSize != 0)
            std::memcpy(chunks, &result, std::min<std::size_t>(chunksSize, sizeof result));
    }
    if (summary) *summary = seen;
    LogMessage(kFlags, "HandleS37Records(end)");
    return rc;
}

}  // namespace quillon
