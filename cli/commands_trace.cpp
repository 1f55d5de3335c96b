// SPDX-License-Identifier: MIT
// trace decode FILE: an HID trace (--trace) as protocol lines a person can read. CAPE frames by
// module and command with their words and the reply's status (polls counted, not listed), the
// I2C tunnel's channel commands with their fields by name, the Tahiti link's window transfers and the loader's mailbox
// messages with their checksum verdict; virtual time and the gap to the previous report on each
// line; the memory-access reports of the older families (type, address, length, data, checksum)
// by the signature table's first family that uses the report id. Reports of no known protocol
// are shown as they are. --json: one record per line.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "cape/cape_protocol.h"
#include "cape/tahiti_download.h"
#include "cape/tahiti_link.h"
#include "cli/cli.h"
#include "formats/fletcher32.h"
#include "hid/signatures.h"

namespace quillon::cli {
namespace {

// Decodes a recorded HID trace into readable lines or JSON records, in file order. TraceDecode
// checks the header and parses lines into TraceReports, which the Decoder sorts by interface,
// direction and report id into CAPE frames, memory access or raw bytes. Meaning spans several
// reports, so the Decoder keeps state between them: the request awaiting its reply and its polls,
// the last memory request, the bytes written to the Tahiti window and the time of the last record.
// One Decoder therefore has to see the reports in order, with Finish called at the end.
struct TraceReport {
    std::uint64_t micros = 0;
    std::uint32_t iface = 0;
    std::string dir;  // OUT, IN, GET, FEAT
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> error;  // a failed exchange: its Win32 error
};

// The digits argument is a minimum that does not count the prefix: Hex(0xA, 3) gives 0x00A and
// Hex(0xA) gives 0xA.
std::string Hex(std::uint64_t value, int digits = 0) {
    std::ostringstream s;
    s << "0x" << std::uppercase << std::hex << std::setfill('0') << std::setw(digits) << value;
    return s.str();
}

std::string HexBytes(const std::uint8_t* data, std::size_t length) {
    std::ostringstream s;
    s << std::hex << std::setfill('0');
    // The cast makes the byte print as a number, since a uint8_t would be written as a character.
    // The width lasts for one output, so it is set again for each byte.
    for (std::size_t i = 0; i < length; ++i) s << std::setw(2) << static_cast<unsigned>(data[i]);
    return s.str();
}

// A field of decimal digits only (no sign, no space) that fits `max`; nullopt otherwise, so that
// "-1" is refused instead of being read as 2^64 - 1.
std::optional<std::uint64_t> Decimal(const std::string& field, std::uint64_t max) {
    if (field.empty() || field.size() > 20 || field.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : field) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// One line of the trace; false with `error` set when it is malformed.
bool ParseLine(const std::string& line, TraceReport* report, std::string* error) {
    std::istringstream in(line);
    std::string time, iface, dir, rest;
    if (!(in >> time >> iface >> dir)) {
        *error = "expected '<t_us> <if> <dir> <hex>'";
        return false;
    }
    const std::optional<std::uint64_t> micros = Decimal(time, UINT64_MAX);
    if (!micros) {
        *error = "the time is not a number of microseconds: " + time;
        return false;
    }
    // A device keeps at most six interface records.
    const std::optional<std::uint64_t> index = Decimal(iface, 5);
    if (!index) {
        *error = "the interface is not a record index 0 to 5: " + iface;
        return false;
    }
    report->micros = *micros;
    report->iface = static_cast<std::uint32_t>(*index);
    if (dir == "ERR") {
        std::string code;
        const std::optional<std::uint64_t> value = in >> report->dir >> code ? Decimal(code, UINT32_MAX) : std::nullopt;
        if (!value) {
            *error = "expected '<t_us> <if> ERR <dir> <win32-error>'";
            return false;
        }
        report->error = static_cast<std::uint32_t>(*value);
        return true;
    }
    report->dir = dir;
    if (!(in >> rest) || rest.size() % 2 != 0) {
        *error = "report bytes missing or of odd length";
        return false;
    }
    for (std::size_t i = 0; i < rest.size(); i += 2) {
        const std::string pair = rest.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            *error = "not hexadecimal: " + pair;
            return false;
        }
        report->bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return true;
}

// Null stands for an unknown module; the callers then show its number as eight hex digits.
const char* ModuleName(std::uint32_t module) {
    switch (module) {
        case cape::kSystemModule: return "system";
        case cape::kAudioModule: return "audio";
        case cape::kTahitiModule: return "tahiti";
        case cape::kTahitiLoaderModule: return "tahiti-loader";
        case cape::kStreamerModule: return "streamer";
        case cape::kPairModule: return "pair";
        case cape::kSettingModule: return "setting";
        case cape::kRecordModule: return "record";
        case cape::kSwitchModule: return "switch";
        case cape::kModeModule: return "mode";
        default: return nullptr;
    }
}

// What the library sends, by module and command number.
const char* CommandName(std::uint32_t module, std::uint32_t command) {
    struct Entry {
        std::uint32_t module, command;
        const char* name;
    };
    // Most command numbers are literals, but the Tahiti I2C pair comes from the link's constants.
    // kI2cReadHeader is a whole first frame word, so the shift by 16 leaves its command half, the
    // form the other rows use.
    static const Entry kNames[] = {
        {cape::kSystemModule, 0x004, "run system code"},
        {cape::kSystemModule, 0x008, "I2C configure channel"},
        {cape::kSystemModule, 0x009, "I2C load transfer"},
        {cape::kSystemModule, 0x109, "I2C fetch read data"},
        {cape::kSystemModule, 0x00A, "I2C run transfer"},
        {cape::kSystemModule, 0x00C, "SPI flash open/close"},
        {cape::kSystemModule, 0x00D, "SPI flash write data"},
        {cape::kSystemModule, 0x10D, "SPI flash read data"},
        {cape::kSystemModule, 0x00E, "SPI flash write window"},
        {cape::kSystemModule, 0x10E, "SPI flash read window"},
        {cape::kSystemModule, 0x00F, "SPI flash erase block"},
        {cape::kSystemModule, 0x010, "SPI flash protect"},
        {cape::kSystemModule, 0x10B, "SPI flash identification"},
        {cape::kSystemModule, 0x03A, "string store write"},
        {cape::kSystemModule, 0x13A, "string store read"},
        {cape::kSystemModule, 0x0AF, "reset"},
        {cape::kSystemModule, 0x1AF, "ready probe"},
        {cape::kSystemModule, 0x103, "firmware version"},
        {cape::kSystemModule, 0x106, "memory read"},
        {cape::kSystemModule, 0x0C7, "fixed-point set write"},
        {cape::kSystemModule, 0x0C8, "hid image start"},
        {cape::kSystemModule, 0x0C9, "hid image data"},
        {cape::kSystemModule, 0x0CA, "hid image end"},
        {cape::kSystemModule, 0x0CB, "store control value"},
        {cape::kSystemModule, 0x0CC, "lock sequence"},
        {cape::kSystemModule, 0x1CC, "system word read"},
        {cape::kSystemModule, 0x0CD, "indexed words read"},
        {cape::kSystemModule, 0x0CE, "system value write"},
        {cape::kSystemModule, 0x1CF, "byte pair read"},
        {cape::kSystemModule, 0x05F, "Tahiti download bracket"},
        {cape::kSystemModule, 0x0A6, "Tahiti boot select"},
        {cape::kSystemModule, 0x1D8, "Tahiti boot preparation"},
        {cape::kTahitiLoaderModule, 0x402, "boot preparation"},
        {cape::kTahitiLoaderModule, 0x405, "boot preparation"},
        {cape::kTahitiModule, 0x403, "boot preparation"},
        {cape::kSystemModule, tahiti::kI2cWriteCommand, "Tahiti I2C write"},
        {cape::kSystemModule, tahiti::kI2cReadHeader >> 16, "Tahiti I2C read"},
        {cape::kAudioModule, 0x006, "set voice prompt"},
        {cape::kAudioModule, 0x007, "set EQ profile"},
        {cape::kAudioModule, 0x008, "read audio settings"},
        {cape::kAudioModule, 0x009, "set ANC mode"},
        {cape::kAudioModule, 0x00A, "get ANC mode"},
        {cape::kAudioModule, 0x00B, "set side tone"},
        {cape::kAudioModule, 0x00C, "get side tone"},
        {cape::kAudioModule, 0x010, "set inverted feature"},
        {cape::kAudioModule, 0x110, "get inverted feature"},
        {cape::kTahitiModule, 0x409, "set EQ profile"},
        {cape::kTahitiModule, 0x40F, "set parameter"},
        {cape::kTahitiModule, 0x50E, "get parameter"},
        {cape::kTahitiModule, 0x427, "set voice prompt"},
        {cape::kTahitiModule, 0x527, "get voice prompt"},
        {cape::kTahitiModule, 0x436, "serial number write start"},
        {cape::kTahitiModule, 0x438, "serial number write data"},
        {cape::kTahitiModule, 0x439, "serial number write commit"},
        {cape::kTahitiModule, 0x437, "serial number write end"},
        {cape::kTahitiModule, 0x538, "serial number read"},
        {cape::kTahitiModule, 0x501, "firmware version"},
        {cape::kTahitiModule, 0x508, "active query"},
        {cape::kStreamerModule, 0x001, "reset streamer app"},
        {cape::kPairModule, 0x040, "word pair write"},
        {cape::kSettingModule, 0x002, "byte setting write"},
        {cape::kSettingModule, 0x003, "word setting write"},
        {cape::kRecordModule, 0x104, "setting record read"},
        {cape::kSwitchModule, 0x007, "switch write"},
        {cape::kModeModule, 0x007, "select mode"},
        {cape::kModeModule, 0x041, "select mode (parameters)"},
    };
    // Both numbers have to match because commands repeat across modules: 0x007 is an EQ profile
    // for audio, a switch write for the switch module and a mode selection for the mode module.
    for (const Entry& e : kNames)
        if (e.module == module && e.command == command) return e.name;
    return nullptr;
}

// Null for an unknown code, in which case the message is shown by its hex code alone.
const char* LoaderCodeName(std::uint8_t code) {
    switch (code) {
        case tahiti::kGetInformation: return "get information";
        case tahiti::kSetImageType: return "set image type";
        case tahiti::kEraseSector: return "erase sector";
        case tahiti::kEraseAll: return "erase all";
        case tahiti::kWriteSector: return "write sector";
        case tahiti::kFinish: return "finish";
        default: return nullptr;
    }
}

// The I2C tunnel's channel commands, their payload words by name.
const std::vector<const char*>* I2cFieldNames(std::uint32_t module, std::uint32_t command, std::size_t words) {
    // These are static because the function returns pointers to them, which the caller uses after
    // the call.
    static const std::vector<const char*> kConfigure = {"channel", "option", "write length", "read length",
                                                        "address", "address mode", "register width", "clock"};
    static const std::vector<const char*> kLoad = {"channel", "0", "1", "register word"};
    static const std::vector<const char*> kRun = {"channel"};
    if (module != cape::kSystemModule) return nullptr;
    // The word count has to match as well, so the caller can index the payload by field position.
    // A frame of another length, such as the empty capability probe of 0x008, is shown as plain
    // words.
    if (command == 0x008 && words == kConfigure.size()) return &kConfigure;
    if (command == 0x009 && words == kLoad.size()) return &kLoad;
    if (command == 0x00A && words == kRun.size()) return &kRun;
    return nullptr;
}

// A space precedes each word, so the result can be appended straight after a colon or comma: the
// words 1 and 0x20 give " 0x1 0x20".
std::string WordsText(const std::vector<std::uint32_t>& words) {
    std::string text;
    for (std::uint32_t w : words) text += " " + Hex(w);
    return text;
}

Json WordsJson(const std::vector<std::uint32_t>& words) {
    Json array = Json::MakeArray();
    for (std::uint32_t w : words) array.Push(w);
    return array;
}

// Turns the reports into records and prints each as it is complete.
class Decoder {
public:
    explicit Decoder(Context& context) : c_(context) {}

    // Sorts one report, and the order of the tests matters. Failed exchanges come first because
    // they carry no bytes, then CAPE frames, then memory access, and what is left is dumped raw.
    void Add(const TraceReport& r) {
        if (r.error) {
            FlushPolls();
            Emit(r, "error", "failed " + r.dir + ": Win32 error " + std::to_string(*r.error),
                 Json::MakeObject().Set("win32Error", *r.error));
            return;
        }
        // The length test protects FrameWords, which reads a whole frame after two leading bytes
        // without a check of its own. The same report id on another interface is not treated as
        // CAPE.
        const bool capeReport = r.iface == 0 && r.bytes.size() >= 2 + cape::kFrameBytes &&
                                r.bytes[0] == cape::kCommandReportId;
        if (capeReport && r.dir == "OUT") return Request(r);
        // No flush here: a GET may be one more poll for the pending request, and Reply has to
        // count it with the others.
        if (capeReport && r.dir == "GET") return Reply(r);
        // A report that gets this far ends a run of polls, so the no-reply line is printed ahead
        // of it and the output keeps the order of the trace.
        FlushPolls();
        // The memory handlers return false for a report they do not recognise, which then falls
        // through to the raw dump.
        if (!r.bytes.empty() && r.dir == "OUT" && MemoryRequest(r)) return;
        if (!r.bytes.empty() && r.dir == "IN" && MemoryAnswer(r)) return;
        Emit(r, "hid", "report " + Hex(r.bytes.empty() ? 0 : r.bytes[0], 2) + ", " + std::to_string(r.bytes.size()) +
                           " bytes: " + HexBytes(r.bytes.data(), r.bytes.size()),
             Json::MakeObject().Set("bytes", HexBytes(r.bytes.data(), r.bytes.size())));
    }

    // Has to follow the last report, or polls still open at the end of the trace would not be
    // printed.
    void Finish() { FlushPolls(); }

private:
    // The CAPE exchange in progress. The payload is kept because a Tahiti read reply makes sense
    // only with the sub-address its request asked for. Command and module stay 0 when polls turn
    // up with no request before them.
    struct Pending {
        std::uint32_t command = 0, module = 0;
        std::vector<std::uint32_t> payload;
        TraceReport poll;  // the last unanswered poll
        std::uint32_t polls = 0;
    };

    // Word 0 holds the command in its upper half and a count or status in its lower half, word 1
    // the module, and the payload starts at word 2. The result has the full frame length, whatever
    // the count says.
    static std::vector<std::uint32_t> FrameWords(const TraceReport& r) {
        std::vector<std::uint32_t> words(cape::kFrameWords);
        for (std::uint32_t i = 0; i < cape::kFrameWords; ++i) words[i] = Load32(r.bytes.data() + 2 + 4 * i);
        return words;
    }

    // An unnamed command ends after its number. Command 0x00A of the system module gives "system
    // 0x00A I2C run transfer".
    static std::string Describe(std::uint32_t module, std::uint32_t command) {
        const char* m = ModuleName(module);
        const char* name = CommandName(module, command);
        return std::string(m ? m : Hex(module, 8).c_str()) + " " + Hex(command, 3) + (name ? std::string(" ") + name : "");
    }

    static Json CommandJson(std::uint32_t module, std::uint32_t command) {
        const char* m = ModuleName(module);
        const char* name = CommandName(module, command);
        return Json::MakeObject()
            .Set("module", m ? Json(m) : Json(Hex(module, 8)))
            .Set("command", Hex(command, 3))
            .Set("name", name ? Json(name) : Json());
    }

    void Request(const TraceReport& r) {
        FlushPolls();
        const std::vector<std::uint32_t> w = FrameWords(r);
        // A first word of 0x00080008 is command 0x008 with 8 payload words; the mask drops the top
        // bit. The count comes from the trace, so it is cut to the payload size before it is used
        // to copy words out of the frame.
        const std::uint32_t command = (w[0] >> 16) & 0x7FFF, count = std::min<std::uint32_t>(w[0] & 0xFFFF, cape::kPayloadWords);
        // Replaces the previous request even if no reply was seen. One that was never polled
        // leaves no line of its own, as FlushPolls prints only when polls were counted.
        pending_ = Pending{command, w[1], std::vector<std::uint32_t>(w.begin() + 2, w.begin() + 2 + count), {}, 0};
        // The device's capabilities are probed with these two commands sent without a payload.
        const bool probe = w[1] == cape::kSystemModule && count == 0 && (command == 0x008 || command == 0x00C);
        Json record = CommandJson(w[1], command).Set("words", WordsJson(pending_->payload)).Set("probe", probe);
        std::string words = count ? WordsText(pending_->payload) : " -";
        // When the names are known they replace the plain word list in the text, while the JSON
        // record keeps both the words and the fields.
        if (const auto* names = I2cFieldNames(w[1], command, count)) {
            Json fields = Json::MakeObject();
            words.clear();
            for (std::size_t i = 0; i < names->size(); ++i) {
                fields.Set((*names)[i], pending_->payload[i]);
                words += std::string(i ? ", " : " ") + (*names)[i] + " " + Hex(pending_->payload[i]);
            }
            record.Set("fields", std::move(fields));
        }
        Emit(r, "cape", "CAPE " + Describe(w[1], command) + (probe ? " (capability probe)" : "") + ":" + words,
             std::move(record));
        // Comes after Emit so that a completed Tahiti message is printed below the frame that
        // completed it. TahitiWrite reads p[1] and p[2] and subtracts 3 from the size, so shorter
        // payloads must not reach it.
        if (w[1] == tahiti::kI2cModule && command == tahiti::kI2cWriteCommand && count >= 3) TahitiWrite(r, pending_->payload);
    }

    void Reply(const TraceReport& r) {
        const std::vector<std::uint32_t> w = FrameWords(r);
        // Without the reply flag this is an unanswered poll, which is counted and kept but not
        // printed. A trace that starts in the middle of an exchange has no request, so an empty
        // Pending is made to hold the count.
        if (!(w[0] & cape::kReplyFlag)) {
            if (!pending_) pending_ = Pending{};
            pending_->poll = r;
            ++pending_->polls;
            return;
        }
        // The poll that brought the reply counts too, so three unanswered ones before it give 4.
        const std::uint32_t polls = pending_ ? pending_->polls + 1 : 1;
        const std::uint32_t command = (w[0] >> 16) & 0x7FFF, module = w[1];
        // The low half is signed: zero or more is the number of answer words, below zero is an
        // error. 0xFFFB becomes -5 and is shown as "error -5 (0xFFFB)".
        const auto length = static_cast<std::int16_t>(w[0] & 0xFFFF);
        std::vector<std::uint32_t> answer;
        // A length above the payload size is cut, so the copy stays inside the frame. Errors and
        // empty replies leave the answer empty.
        if (length > 0) answer.assign(w.begin() + 2, w.begin() + 2 + std::min<int>(length, cape::kPayloadWords));
        Json record = CommandJson(module, command).Set("status", length < 0 ? Json(static_cast<int>(length)) : Json(0));
        record.Set("words", WordsJson(answer)).Set("polls", polls);
        std::string text = "CAPE reply " + Describe(module, command) + ": " +
                           (length < 0 ? "error " + std::to_string(length) + " (" + Hex(w[0] & 0xFFFF, 4) + ")"
                                       : "ok" + (answer.empty() ? std::string() : "," + WordsText(answer)));
        if (polls > 1) text += " (" + std::to_string(polls) + " polls)";
        Emit(r, "cape-reply", text, std::move(record));
        // The test looks at what was asked, not at what the reply says of itself. It has to run
        // before the reset below, because the request's payload is passed by reference.
        if (pending_ && pending_->module == tahiti::kI2cModule && pending_->command == (tahiti::kI2cReadHeader >> 16) &&
            pending_->payload.size() >= 3 && length >= 0)
            TahitiRead(r, pending_->payload, std::vector<std::uint32_t>(w.begin() + 2, w.end()));
        pending_.reset();
    }

    // Polls that no reply ended before the next report.
    void FlushPolls() {
        // A request with no polls yet is left pending, so an unrelated report between request and
        // reply does not break the pairing.
        if (!pending_ || pending_->polls == 0) return;
        // Uses the last poll's own report, so the time shown is when polling stopped and not that
        // of the report that caused the flush.
        Emit(pending_->poll, "cape-reply", "CAPE no reply after " + std::to_string(pending_->polls) + " polls",
             Json::MakeObject().Set("polls", pending_->polls).Set("status", "no reply"));
        pending_.reset();
    }

    // --- memory access of the older families ---------------------------------------------------
    // The records a device of the signature table can have: every row with a memory map, and the
    // VU20562-like RU2070v, which keeps the RU2070v's report ids and header bits but takes the
    // VU20562's report layout, lengths and flags.
    struct MemoryRecord {
        DeviceSignature signature;
        MemoryTypeDescriptor map[kMemoryTypeCount];
    };
    static const std::vector<MemoryRecord>& MemoryRecords() {
        static const std::vector<MemoryRecord> records = [] {
            std::vector<MemoryRecord> all;
            for (const DeviceSignature& row : kDeviceSignatures) {
                if (!row.memoryMap) continue;
                MemoryRecord record{row, {}};
                std::copy(row.memoryMap, row.memoryMap + kMemoryTypeCount, record.map);
                all.push_back(record);
            }
            const DeviceSignature* vu = FindSignature(0);
            const DeviceSignature* ru = FindSignature(1);
            if (vu && ru && vu->memoryMap && ru->memoryMap) {
                MemoryRecord forced{*ru, {}};
                std::copy(ru->memoryMap, ru->memoryMap + kMemoryTypeCount, forced.map);
                forced.signature.inputReportLength = vu->inputReportLength;
                forced.signature.outputReportLength = vu->outputReportLength;
                forced.signature.protocolFlags = vu->protocolFlags;
                for (int t = 0; t < kMemoryTypeCount; ++t) {
                    const MemoryTypeDescriptor& a = vu->memoryMap[t];
                    forced.map[t].lastAddress = a.lastAddress;
                    forced.map[t].inputReportId = a.inputReportId;
                    forced.map[t].maxChunk = a.maxChunk;
                    forced.map[t].outputDataOffset = a.outputDataOffset;
                    forced.map[t].inputDataOffset = a.inputDataOffset;
                }
                all.push_back(forced);
            }
            return all;
        }();
        return records;
    }

    // The record that sends this request: the first whose map uses its report id and whose
    // output reports have its length (a report is as long as its interface's output reports),
    // else the first that uses its report id.
    static const MemoryRecord* MemoryFamily(std::uint8_t reportId, std::size_t length) {
        const MemoryRecord* first = nullptr;
        for (const MemoryRecord& record : MemoryRecords()) {
            bool uses = false;
            for (const MemoryTypeDescriptor& d : record.map) uses = uses || (d.access != 0 && d.outputReportId == reportId);
            if (!uses) continue;
            if (record.signature.outputReportLength == length) return &record;
            if (!first) first = &record;
        }
        return first;
    }

    bool MemoryRequest(const TraceReport& r) {
        const MemoryRecord* record = MemoryFamily(r.bytes[0], r.bytes.size());
        if (!record || r.bytes.size() < 5) return false;
        const DeviceSignature* family = &record->signature;
        const std::uint8_t command = r.bytes[1];
        const bool write = (command & family->headerBits[0]) != 0;
        // The header bits tell types 0, 3 and 5 apart; the others share type 1's layout.
        int type = 1;
        if (family->headerBits[2] && (command & family->headerBits[2])) type = 0;
        else if (family->headerBits[1] && (command & family->headerBits[1])) type = 3;
        else if (family->headerBits[3] && (command & family->headerBits[3])) type = 5;
        const MemoryTypeDescriptor& d = record->map[type];
        std::uint32_t address = 0, length = d.maxChunk;
        if ((family->protocolFlags & 0x0F) == 0) {
            address = (command & 0x1F) << 8 | r.bytes[2];
        } else {
            address = (command & 0x10 ? 0x10000u : 0u) | r.bytes[3] << 8 | r.bytes[4];
            length = r.bytes[2];
        }
        length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(r.bytes.size()) - d.outputDataOffset);
        memoryRequest_ = MemoryRequestSeen{d, length};
        Json details = Json::MakeObject()
                          .Set("operation", write ? "write" : "read")
                          .Set("type", type)
                          .Set("commandByte", Hex(command, 2))
                          .Set("address", Hex(address))
                          .Set("length", length);
        std::string text = std::string("memory ") + (write ? "write" : "read") + " type " + std::to_string(type) +
                           (type == 1 ? " (or 2, 4)" : "") + " at " + Hex(address) + ", " + std::to_string(length) +
                           " bytes";
        if (write) {
            const std::string data = HexBytes(r.bytes.data() + d.outputDataOffset, length);
            details.Set("data", data);
            text += ": " + data;
        }
        const std::size_t at = d.outputDataOffset + length;
        if ((family->protocolFlags & 0x20) && at < r.bytes.size()) {
            std::uint8_t sum = 0;
            for (std::size_t i = 1; i < at; ++i) sum = static_cast<std::uint8_t>(sum + (0xFF - r.bytes[i]));
            details.Set("checksum", Hex(r.bytes[at], 2)).Set("checksumOk", sum == r.bytes[at]);
            text += ", checksum " + Hex(r.bytes[at], 2) + (sum == r.bytes[at] ? " ok" : " BAD (computed " + Hex(sum, 2) + ")");
        }
        Emit(r, "memory", text + " (command byte " + Hex(command, 2) + ")", std::move(details));
        return true;
    }

    bool MemoryAnswer(const TraceReport& r) {
        // With no memory request seen before it, or with another report id, the report is not an
        // answer and is dumped raw.
        if (!memoryRequest_ || memoryRequest_->type.inputReportId != r.bytes[0]) return false;
        const MemoryTypeDescriptor& d = memoryRequest_->type;
        // The offset is compared with the size first, so the subtraction cannot wrap. The length
        // is the smaller of what was requested and what the report holds.
        const std::uint32_t length = d.inputDataOffset < r.bytes.size()
                                         ? std::min<std::uint32_t>(memoryRequest_->length,
                                                                   static_cast<std::uint32_t>(r.bytes.size()) - d.inputDataOffset)
                                         : 0;
        const std::string data = HexBytes(r.bytes.data() + d.inputDataOffset, length);
        Emit(r, "memory-answer", "memory answer: " + data, Json::MakeObject().Set("data", data));
        return true;
    }

    // --- the Tahiti link: window writes collect into mailbox messages --------------------------
    void TahitiWrite(const TraceReport& r, const std::vector<std::uint32_t>& p) {
        const std::uint32_t sub = p[1], bytes = std::min<std::uint32_t>(p[2], 4 * (static_cast<std::uint32_t>(p.size()) - 3));
        // The part's window holds kWindowBytes: bytes written past it reach nothing (and are not
        // kept, so the decoder's memory stays bounded whatever the trace holds).
        for (std::uint32_t i = 0; i < bytes && sub + i < kWindowBytes; ++i) {
            window_[sub + i] = static_cast<std::uint8_t>(p[3 + i / 4] >> (8 * (i % 4)));
            written_.set(sub + i);
        }
        if (sub != 0 || bytes < 4) return;
        // A message's first word goes last, with the message's length in it; anything else at
        // sub-address 0 (the boot ROM's blocks and status words) is a plain window write.
        const std::uint32_t length = window_[2] | window_[3] << 8;
        const bool messageShaped = length >= tahiti::kMessageHeaderBytes && length <= tahiti::kMessageBufferBytes &&
                                    length % 4 == 0 && (window_[0] & ~0x3F) == 0;
        if (!messageShaped) {
            written_.reset();
            return;
        }
        std::vector<std::uint8_t> message(length);
        bool whole = true;
        for (std::uint32_t i = 0; i < length; ++i) {
            whole = whole && written_.test(i);
            message[i] = written_.test(i) ? window_[i] : 0;
        }
        std::uint32_t dataBytes = 0;
        while (length + dataBytes < kWindowBytes && written_.test(length + dataBytes)) ++dataBytes;
        written_.reset();
        awaitingReply_ = true;
        const std::uint8_t code = message[0];
        const char* name = LoaderCodeName(code);
        Json record = Json::MakeObject().Set("code", Hex(code, 2)).Set("name", name ? Json(name) : Json());
        record.Set("sequence", message[1]).Set("length", length).Set("dataBytes", dataBytes);
        std::string verdict = "incomplete";
        if (whole) {
            const std::uint32_t stored = Load32(message.data() + 4);
            Store32(message.data() + 4, 0);
            const std::uint32_t computed = Fletcher32(message.data(), length);
            verdict = stored == computed ? "ok" : "BAD (computed " + Hex(computed, 8) + ")";
            record.Set("checksum", Hex(stored, 8)).Set("checksumOk", stored == computed);
            record.Set("parameters", HexBytes(message.data() + 8, length - 8));
        }
        Emit(r, "tahiti-message",
             "Tahiti message " + Hex(code, 2) + (name ? std::string(" ") + name : "") + ", sequence " +
                 std::to_string(message[1]) + ", " + std::to_string(length) + " bytes" +
                 (dataBytes ? " + " + std::to_string(dataBytes) + " data bytes" : "") + ", checksum " + verdict,
             std::move(record));
    }

    void TahitiRead(const TraceReport& r, const std::vector<std::uint32_t>& request, const std::vector<std::uint32_t>& data) {
        // The status is at sub-address 0. Reads elsewhere, or with no message outstanding, say
        // nothing about a reply.
        if (request[1] != 0 || !awaitingReply_) return;
        const std::uint8_t status = static_cast<std::uint8_t>(data[0]);
        // A status without the done flag leaves awaitingReply_ set, so the next read is looked at
        // again. Once done is seen the flag is cleared, and repeated reads of the same status are
        // not reported twice.
        if (!(status & tahiti::kReplyDone)) return;
        awaitingReply_ = false;
        Json record = Json::MakeObject().Set("done", true);
        std::string text = "Tahiti reply: done";
        if (status & tahiti::kReplyError) {
            // The error number is the low six bits as a signed value: 0x05 is 5, while 0x3E is 62
            // - 64 = -2.
            const int number = (status & 0x3F) >= 0x20 ? (status & 0x3F) - 0x40 : status & 0x3F;
            record.Set("loaderError", number);
            text += ", loader error " + std::to_string(number);
        }
        Emit(r, "tahiti-reply", text, std::move(record));
    }

    void Emit(const TraceReport& r, const char* protocol, const std::string& text, Json details) {
        // The gap runs from the last printed record, so polls that are only counted do not shorten
        // it. It is 0 for the first record, when the time steps backwards, and for a second record
        // made from the same report.
        const std::uint64_t gap = last_ ? r.micros - std::min(r.micros, *last_) : 0;
        last_ = r.micros;
        // Each record is printed as a separate JSON value on one line, so the output can be read
        // while the trace is still being decoded.
        if (c_.options.json) {
            Json record = Json::MakeObject()
                              .Set("t_us", static_cast<std::int64_t>(r.micros))
                              .Set("gap_us", static_cast<std::int64_t>(gap))
                              .Set("if", r.iface)
                              .Set("dir", r.dir)
                              .Set("protocol", protocol);
            record.Set("details", std::move(details));
            c_.out << record.Dump() << "\n";
            return;
        }
        std::ostringstream line;
        // Microseconds become milliseconds with three decimals, so no digit is lost: 1234567 shows
        // as 1234.567 ms. The widths keep the columns aligned up to the text.
        line << std::fixed << std::setprecision(3) << std::setw(12) << r.micros / 1000.0 << " ms  +" << std::setw(9)
             << gap / 1000.0 << "  if" << r.iface << " " << std::left << std::setw(4) << r.dir << " " << text;
        c_.out << line.str() << "\n";
    }

    struct MemoryRequestSeen {
        // A copy of the descriptor of the requested type, whose input report id and data offset
        // are used for the answer.
        MemoryTypeDescriptor type;
        std::uint32_t length;
    };

    Context& c_;
    std::optional<Pending> pending_;
    std::optional<MemoryRequestSeen> memoryRequest_;
    std::optional<std::uint64_t> last_;
    static constexpr std::uint32_t kWindowBytes = 0x2000;
    std::array<std::uint8_t, kWindowBytes> window_{};  // the Tahiti register window as written
    std::bitset<kWindowBytes> written_;                // its bytes written since the last message
    bool awaitingReply_ = false;
};

int TraceDecode(Context& c, const std::string& path) {
    std::ifstream in(path);
    if (!in) return Usage(c, "cannot read the trace file " + path);
    std::string line;
    // The format line has to be the first line of the file. The rfind call with position 0 tests
    // for a prefix, so further text after it is accepted.
    if (!std::getline(in, line) || line.rfind("# quillon-trace 1", 0) != 0)
        return Usage(c, path + ": not an HID trace (no '# quillon-trace 1' line)");
    // One Decoder for the whole file, because requests, polls and Tahiti messages stretch over
    // many lines.
    Decoder decoder(c);
    for (std::size_t number = 2; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        TraceReport report;
        std::string error;
        // The first malformed line ends the decoding with the usage result. Records before it have
        // been printed already, but polls still open are not flushed.
        if (!ParseLine(line, &report, &error)) return Usage(c, path + ":" + std::to_string(number) + ": " + error);
        decoder.Add(report);
    }
    decoder.Finish();
    return kExitOk;
}

}  // namespace

int CommandTrace(Context& c) {
    const std::vector<std::string>& a = c.options.arguments;
    if (a.size() == 2 && a[0] == "decode") return TraceDecode(c, a[1]);
    return Usage(c, "trace takes: decode FILE");
}

}  // namespace quillon::cli
