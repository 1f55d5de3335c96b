// SPDX-License-Identifier: MIT
#include "sim/models/cape_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace quillon::sim {

// Simulates the firmware end of a command protocol carried in fixed-size reports of little-endian
// words. OnOutputReport decodes a command, lets an injected error or Execute answer it, and stores
// the framed reply, which the host then fetches by polling OnGetInputReport. Execute offers a
// command to the attached ports first and then to the built-in modules, which read and change the
// shared state_. Save and Load keep part of that state in a text file between runs.
std::uint32_t CapeLoad32(const std::uint8_t* p) {
    // Each byte is widened to 32 bits before the shift; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Writes the low byte first whatever the host's own byte order: 0x11223344 becomes 44 33 22 11.
void CapeStore32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint16_t CapeLoad16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void CapeStore16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

namespace {

constexpr std::size_t kStringStoreBytes = 256;
constexpr std::uint32_t kMaxStoreReply = kCapePayloadWords * 4;  // 52 bytes per reply
// Serves two purposes: as a module or command id in an error rule it matches any id, and as a
// count it never runs down.
constexpr std::uint32_t kAlways = 0xFFFFFFFF;

CapeAnswer Ok() { return CapeAnswer{}; }

}  // namespace

// The store gets its full size here and keeps it. The read and write commands address it directly,
// and Load overwrites bytes in place without resizing.
CapeFirmware::CapeFirmware() { state_.stringStore.assign(kStringStoreBytes, 0); }

// Rules are kept in the order they were added, and MatchError gives the earlier ones precedence.
void CapeFirmware::InjectError(std::uint32_t moduleId, std::uint32_t commandId, std::int16_t error,
                               std::uint32_t skip, std::uint32_t times) {
    errors_.push_back({moduleId, commandId, error, skip, times});
}

// Finds the error for a request, if there is one, and uses up the rule's counters on the way. A
// rule with skip 2 and times 1 lets two matching requests pass, fails the third and is then spent.
std::optional<std::int16_t> CapeFirmware::MatchError(const CapeRequest& r) {
    for (ErrorRule& rule : errors_) {
        if (rule.moduleId != kAlways && rule.moduleId != r.moduleId) continue;
        if (rule.commandId != kAlways && rule.commandId != r.commandId) continue;
        if (rule.skip > 0) {
            --rule.skip;
            // While a rule is still skipping, later rules are tried for the same request. Once a
            // rule answers, the ones behind it do not count that request.
            continue;
        }
        if (rule.times == 0) continue;
        if (rule.times != kAlways) --rule.times;
        return rule.error;
    }
    return std::nullopt;
}

// Packs the answer into the words the host reads. Bit 31 marks a reply, the 15 bits below it
// repeat the command, and the low half holds the word count or a negative error. Command 0x103
// with a count of 4 gives 0x81030004, and with error -2 it gives 0x8103FFFE.
CapeWords CapeFirmware::ReplyFrame(const CapeRequest& request, const CapeAnswer& answer) {
    CapeWords w{};
    std::uint32_t low = answer.error < 0 ? static_cast<std::uint16_t>(answer.error) : (answer.wordCount & 0xFFFF);
    w[0] = 0x80000000u | (request.commandId & 0x7FFF) << 16 | low;
    w[1] = request.moduleId;
    // On an error the payload words stay zero from the initialisation above.
    if (answer.error >= 0)
        for (std::size_t i = 0; i < kCapePayloadWords; ++i) w[2 + i] = answer.words[i];
    return w;
}

// Returns false for a report it does not accept, which leaves any earlier reply in place. An
// accepted command returns true even if its answer is an error, since that travels in the reply.
bool CapeFirmware::OnOutputReport(const std::uint8_t* report, std::size_t length) {
    if (length != kCapeReportLength || report == nullptr) return false;
    if (report[0] == 0x30) {
        // These reports are kept as raw bytes, and no reply is prepared for them.
        vendorReports_.emplace_back(report, report + length);
        return true;
    }
    if (report[0] != 1) return false;

    CapeRequest r;
    // The header word starts at byte 2, the module id at byte 6 and the payload at byte 10. A
    // header of 0x01030001 means command 0x103 with one word.
    std::uint32_t header = CapeLoad32(report + 2);
    r.commandId = (header >> 16) & 0x7FFF;
    r.wordCount = header & 0xFFFF;
    r.moduleId = CapeLoad32(report + 6);
    // The whole payload area is copied whatever wordCount says, so a command that depends on the
    // count has to check it itself.
    for (std::size_t i = 0; i < kCapePayloadWords; ++i) r.payload[i] = CapeLoad32(report + 10 + 4 * i);
    if (keepRequests_) requests_.push_back(r);

    std::optional<std::int16_t> injected = MatchError(r);
    // An injected error takes the place of execution, so the command leaves the device state
    // unchanged.
    CapeAnswer answer = injected ? CapeAnswer::Error(*injected) : Execute(r);
    // There is room for one reply; a new command overwrites one that was not fetched.
    reply_ = ReplyFrame(r, answer);
    replyPending_ = true;
    pollsLeft_ = pollsBeforeReply_;
    // Silence is decided before the counter drops. With silentCommands_ at 1 this reply is
    // withheld and the next command is answered normally. A silenced command has still been
    // carried out.
    replySilent_ = silentCommands_ > 0;
    if (silentCommands_ > 0 && silentCommands_ != kAlways) --silentCommands_;
    return true;
}

// The caller puts report id 1 in the first byte. The rest of the buffer is cleared, so a poll
// without a reply returns true with an all-zero frame.
bool CapeFirmware::OnGetInputReport(std::uint8_t* report, std::size_t length) {
    if (report == nullptr || length < kCapeReportLength || report[0] != 1) return false;
    ++polls_;
    std::memset(report + 1, 0, length - 1);
    if (!replyPending_ || replySilent_) return true;  // nothing placed: bit 31 stays clear
    // Delays the reply by a number of polls: with pollsBeforeReply_ at 2, the first two polls come
    // back empty and the third carries the frame.
    if (pollsLeft_ > 0) {
        --pollsLeft_;
        return true;
    }
    // The reply stays pending after delivery, so further polls return the same frame until the
    // next command replaces it.
    for (std::size_t i = 0; i < kCapeFrameWords; ++i) CapeStore32(report + 2 + 4 * i, reply_[i]);
    return true;
}

CapeAnswer CapeFirmware::Execute(const CapeRequest& r) {
    // The probes belong to the system firmware itself; everything else may be served by a port.
    bool probe = r.moduleId == kCapeSystemModule && r.wordCount == 0 && (r.commandId == 0x008 || r.commandId == 0x00C);
    if (!probe)
        for (CapeCommandPort* port : ports_)
            if (std::optional<CapeAnswer> a = port->Handle(r)) return *a;

    switch (r.moduleId) {
        case kCapeSystemModule:
            return System(r);
        case kCapeAudioModule:
            return Audio(r);
        case kCapeTahitiModule:
            // The answer word is 0 when active and 1 when not. If tahitiPresent_ is false, both
            // commands of this module end as unknown.
            if (r.commandId == 0x508 && tahitiPresent_) return CapeAnswer::Words({tahitiActive_ ? 0u : 1u, 0});
            if (r.commandId == 0x501 && tahitiPresent_) {  // version words, or with payload 1 the build text
                if (r.payload[0] != 1) {
                    const auto& v = state_.tahitiVersion;
                    return CapeAnswer::Words({v[0], v[1], v[2], v[3]});
                }
                // Text travels as words: it is cut or zero-padded to 16 bytes and loaded low byte
                // first, so the bytes reach the report in reading order.
                std::uint8_t text[16] = {};
                std::memcpy(text, state_.tahitiBuild.data(), std::min<std::size_t>(16, state_.tahitiBuild.size()));
                return CapeAnswer::Words({CapeLoad32(text), CapeLoad32(text + 4), CapeLoad32(text + 8), CapeLoad32(text + 12)});
            }
            break;
        case kCapeStreamerModule:
            if (r.commandId == 0x001) {
                ++streamerResets_;
                return Ok();
            }
            break;
        case kCapePairModule:
            if (r.commandId == 0x040) {
                state_.wordPair = {r.payload[0], r.payload[1]};
                return Ok();
            }
            break;
        case kCapeSettingModule:
            if (r.commandId == 0x002) {
                // Keeps the low byte and drops the rest: 0x1FF is stored as 0xFF.
                state_.byteSetting = r.payload[0] & 0xFF;
                return Ok();
            }
            if (r.commandId == 0x003) {
                state_.wordSetting = r.payload[0];
                return Ok();
            }
            break;
        case kCapeRecordModule:
            if (r.commandId == 0x104) {
                const auto& s = state_.settingRecord;
                return CapeAnswer::Words({s[0], s[1], s[2], s[3], s[4], s[5]});
            }
            break;
        case kCapeSwitchModule:
            if (r.commandId == 0x007) {
                state_.switchFlag = r.payload[0];
                return Ok();
            }
            break;
        case kCapeModeModule:
            if (r.commandId == 0x007) {
                // The range is checked before the assignment, so a refused mode leaves the
                // selected one in force.
                if (r.payload[0] > 4) return CapeAnswer::Error(kCapeErrBadArgument);
                state_.selectedMode = r.payload[0];
                return Ok();
            }
            if (r.commandId == 0x041) {
                for (std::size_t i = 0; i < 5; ++i) state_.modeParameters[i] = r.payload[i];
                return Ok();
            }
            break;
        default:
            break;
    }
    // Reached for an unknown module and for each known one whose case ended in break.
    return CapeAnswer::Error(kCapeErrUnknownCommand);
}

CapeAnswer CapeFirmware::System(const CapeRequest& r) {
    const auto& p = r.payload;
    switch (r.commandId) {
        case 0x008:  // I2C transfer set-up; without arguments a probe
            // The probe is answered with an error either way. kCapeErrCommandExists is the good
            // outcome, and i2cProbe_ replaces it when set. With arguments the command counts as
            // unknown.
            if (r.wordCount == 0) return i2cProbe_ ? CapeAnswer::Error(*i2cProbe_) : CapeAnswer::Error(kCapeErrCommandExists);
            break;
        case 0x00C:  // SPI flash open/close; without arguments a probe
            if (r.wordCount == 0) {
                if (spiProbe_) return CapeAnswer::Error(*spiProbe_);
                return CapeAnswer::Error(spiFlashPresent_ ? kCapeErrCommandExists : kCapeErrUnknownCommand);
            }
            break;
        case 0x004: {  // run a system code
            std::uint32_t code = p[0];
            // Every code is recorded, including those that change no state. The four compared
            // below switch the two status flags on or off.
            runCodes_.push_back(code);
            if (code == 0xBE3BA100) state_.ancStatusOn = true;
            if (code == 0x9A3BA100) state_.ancStatusOn = false;
            if (code == 0xBAFA6100) state_.afStatusOn = true;
            if (code == 0x9AFA6100) state_.afStatusOn = false;
            return Ok();
        }
        case 0x103:  // version words, or with payload 1 the chip-code text
            if (p[0] == 1) {
                std::uint8_t text[8] = {};
                std::memcpy(text, state_.chipCodeText.data(), std::min<std::size_t>(8, state_.chipCodeText.size()));
                return CapeAnswer::Words({CapeLoad32(text), CapeLoad32(text + 4)});
            } else {
                const auto& v = state_.firmwareVersion;
                return CapeAnswer::Words({v[0], v[1], v[2], v[3]});
            }
        case 0x106: {  // read one word of the firmware's memory
            // The address is in the second payload word, and an address without an entry reads as
            // 0.
            auto it = state_.memoryWords.find(p[1]);
            return CapeAnswer::Words({it == state_.memoryWords.end() ? 0u : it->second});
        }
        case 0x0AF:
            // A reset is just counted here; the rest of the state, including an armed lock, stays
            // as it is.
            ++resetCount_;
            return Ok();
        case 0x1AF:
            return readyProbeFails_ ? CapeAnswer::Error(kCapeErrUnknownCommand) : Ok();
        case 0x13A: {  // read a string-store block: the count of bytes goes into num_32b_words
            if (p[0] != 3 || p[1] > kStringStoreBytes) return CapeAnswer::Error(kCapeErrBadArgument);
            // A length of 0 asks for as much as one reply can hold.
            std::uint32_t n = p[2] == 0 ? kMaxStoreReply : std::min(p[2], kMaxStoreReply);
            // Trims the read at the end of the store. Offset 240 with length 0 starts as 52 bytes
            // and becomes 16; offset 256 gives 0 bytes and still succeeds.
            n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(kStringStoreBytes) - p[1]);
            CapeAnswer a;
            std::uint8_t bytes[kMaxStoreReply] = {};
            std::memcpy(bytes, state_.stringStore.data() + p[1], n);
            for (std::size_t i = 0; i < kCapePayloadWords; ++i) a.words[i] = CapeLoad32(bytes + 4 * i);
            a.wordCount = n;
            return a;
        }
        case 0x03A: {  // write whole words at a word offset
            if (p[0] != 3 || r.wordCount < 2 || r.wordCount > kCapePayloadWords) return CapeAnswer::Error(kCapeErrBadArgument);
            // The count includes the two leading words, so a count of 2 writes nothing. The offset
            // is in words, unlike the byte offset of the read command: offset 2 lands on byte 8.
            std::uint32_t words = r.wordCount - 2;
            if ((p[1] + words) * 4 > kStringStoreBytes) return CapeAnswer::Error(kCapeErrBadArgument);
            for (std::uint32_t i = 0; i < words; ++i) CapeStore32(state_.stringStore.data() + (p[1] + i) * 4, p[2 + i]);
            return Ok();
        }
        case 0x0CB:
            // The list keeps the history of control words, while storeSequence_ holds the latest.
            storeControls_.push_back(p[0]);
            storeSequence_ = p[0];
            return Ok();
        case 0x1CC:
            return CapeAnswer::Words({state_.systemWord});
        case 0x0CC: {  // lock: confirmation first, then the arming words 1, 1, 0, 0
            if (r.wordCount == 4 && std::equal(kCapeLockConfirmation.begin(), kCapeLockConfirmation.end(), p.begin())) {
                lockArmed_ = true;
                return Ok();
            }
            bool arm = r.wordCount == 4 && p[0] == 1 && p[1] == 1 && p[2] == 0 && p[3] == 0;
            // Remembers whether the confirmation came before, then disarms whatever happens next.
            // A wrong second step therefore forces the host to start again with the confirmation.
            // Other commands in between do not disarm it.
            bool armed = lockArmed_;
            lockArmed_ = false;
            if (!arm || !armed) return CapeAnswer::Error(kCapeErrBadArgument);
            state_.locked = true;
            return Ok();
        }
        case 0x0CD:
            // The request counts from 1, the array from 0. The second word can be made unavailable
            // and then gives the same error as an unknown index.
            if (p[0] == 1) return CapeAnswer::Words({state_.indexedWords[0]});
            if (p[0] == 2 && state_.secondIndexedAvailable) return CapeAnswer::Words({state_.indexedWords[1]});
            return CapeAnswer::Error(kCapeErrNotAvailable);
        case 0x1CF:
            return CapeAnswer::Words({state_.bytePair[0], state_.bytePair[1]});
        case 0x0CE:
            state_.systemValue = p[0];
            return Ok();
        case 0x0C7: {  // fixed-point set: eight words, a ninth naming mode 1 or 2
            if (r.wordCount != 8 && r.wordCount != 9) return CapeAnswer::Error(kCapeErrBadArgument);
            std::uint32_t mode = r.wordCount == 9 ? p[8] : 0;
            // Slot 0 is reached by sending eight words; a ninth word of 0 is refused.
            if (r.wordCount == 9 && mode != 1 && mode != 2) return CapeAnswer::Error(kCapeErrBadArgument);
            std::array<std::uint32_t, 9> set{};
            // Nine words are copied in both forms, so with eight the last element is whatever the
            // report carried in that place.
            std::copy(p.begin(), p.begin() + 9, set.begin());
            state_.fixedPointSets[mode] = set;
            return Ok();
        }
        default:
            break;
    }
    return CapeAnswer::Error(kCapeErrUnknownCommand);
}

// Setters check the range before they store, so a refused value leaves the old setting in place:
// 15 is accepted as a profile and 16 is not. Getters return what was last set or loaded.
CapeAnswer CapeFirmware::Audio(const CapeRequest& r) {
    std::uint32_t v = r.payload[0];
    switch (r.commandId) {
        case 0x007:
            if (v > 15) return CapeAnswer::Error(kCapeErrBadArgument);
            state_.eqProfile = v;
            return Ok();
        case 0x006:
            if (v > 1) return CapeAnswer::Error(kCapeErrBadArgument);
            state_.voicePrompt = v;
            return Ok();
        case 0x009:
            if (v > 2) return CapeAnswer::Error(kCapeErrBadArgument);
            state_.ancMode = v;
            return Ok();
        case 0x00A:
            return CapeAnswer::Words({state_.ancMode});
        case 0x00B:
            if (v > 1) return CapeAnswer::Error(kCapeErrBadArgument);
            state_.sideTone = v;
            return Ok();
        case 0x00C:
            return CapeAnswer::Words({state_.sideTone});
        case 0x008:  // voice prompt and EQ profile in one answer
            return CapeAnswer::Words({state_.voicePrompt, state_.eqProfile});
        case 0x010:
            // The word is stored and later returned just as it came; nothing is inverted here.
            state_.invertedPayload = v;
            return Ok();
        case 0x110:
            return CapeAnswer::Words({state_.invertedPayload});
        default:
            break;
    }
    return CapeAnswer::Error(kCapeErrUnknownCommand);
}

// --- persistence ---------------------------------------------------------------------------------

namespace {

// Writes the values as upper-case hexadecimal without a prefix, separated by commas: 10 and 255
// become "A,FF". Split reads the same form back.
template <typename Range>
std::string Join(const Range& values) {
    std::string out;
    for (auto v : values) {
        // Room enough for a comma, eight digits and the terminator.
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%X", out.empty() ? "" : ",", static_cast<unsigned>(v));
        out += buf;
    }
    return out;
}

// Comma-separated hexadecimal words; nullopt when one is not a 32-bit hexadecimal number.
std::optional<std::vector<std::uint32_t>> Split(const std::string& text) {
    std::vector<std::uint32_t> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // The checks keep stoul from throwing and from accepting a sign, a space or a "0x" prefix.
        // At most eight digits also means that the value fits 32 bits.
        if (item.empty() || item.size() > 8 || item.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        out.push_back(static_cast<std::uint32_t>(std::stoul(item, nullptr, 16)));
    }
    return out;
}

// Copies as far as both sides reach: a short list leaves the remaining elements as they were, and
// surplus words are ignored.
template <std::size_t N>
void Assign(std::array<std::uint32_t, N>& to, const std::vector<std::uint32_t>& from) {
    for (std::size_t i = 0; i < N && i < from.size(); ++i) to[i] = from[i];
}

}  // namespace

// Writes one key=value line per saved field; the keys must match those Load knows, since it
// refuses a file with any other. Fields not listed here, such as the word pair and the selected
// mode, are not carried over.
StateProblem CapeFirmware::Save(const std::filesystem::path& path) const {
    std::ostringstream out;
    const CapeState& s = state_;
    out << "anc=" << Join(std::array{s.ancMode}) << "\n"
        << "eq=" << Join(std::array{s.eqProfile}) << "\n"
        << "sidetone=" << Join(std::array{s.sideTone}) << "\n"
        << "voiceprompt=" << Join(std::array{s.voicePrompt}) << "\n"
        << "inverted=" << Join(std::array{s.invertedPayload}) << "\n"
        << "ancstatus=" << Join(std::array{static_cast<std::uint32_t>(s.ancStatusOn)}) << "\n"
        << "afstatus=" << Join(std::array{static_cast<std::uint32_t>(s.afStatusOn)}) << "\n"
        << "locked=" << Join(std::array{static_cast<std::uint32_t>(s.locked)}) << "\n"
        << "version=" << Join(s.firmwareVersion) << "\n"
        << "chipcode=" << s.chipCodeText << "\n"
        << "systemword=" << Join(std::array{s.systemWord}) << "\n"
        << "systemvalue=" << Join(std::array{s.systemValue}) << "\n"
        << "store=" << Join(s.stringStore) << "\n";
    return WriteStateFile(path, out.str());
}

// Reads what Save wrote. Keys may come in any order, and one that is absent keeps its current
// value, so an empty file loads without a change.
StateProblem CapeFirmware::Load(const std::filesystem::path& path) {
    StateProblem problem;
    std::optional<std::vector<std::uint8_t>> bytes = ReadStateFile(path, &problem);
    if (!bytes) return problem;  // first start: defaults
    const std::string text(bytes->begin(), bytes->end());
    auto damaged = [&](std::size_t lineNo) {
        return "cannot load " + path.string() + ": damaged at line " + std::to_string(lineNo);
    };
    // Save ends each line with a newline, so a missing one means the file was cut short. Without
    // this check "systemword=1F" cut to "systemword=1" would pass as a valid value. The reported
    // line is the number of newlines plus one.
    if (!text.empty() && text.back() != '\n') return damaged(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    // Read into a copy: a refused file leaves the device as it was.
    CapeState s = state_;
    std::istringstream in(text);
    std::string line;
    for (std::size_t lineNo = 1; std::getline(in, line); ++lineNo) {
        // Splits at the first equals sign, so the chip-code text may contain more of them.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) return damaged(lineNo);
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // This value is free text and has to be taken before Split, which would refuse anything
        // but hexadecimal words.
        if (key == "chipcode") {
            s.chipCodeText = value;
            continue;
        }
        std::optional<std::vector<std::uint32_t>> parsed = Split(value);
        // An empty value is refused as well, so reading v[0] below is valid.
        if (!parsed || parsed->empty()) return damaged(lineNo);
        const std::vector<std::uint32_t>& v = *parsed;
        // Single-value keys take the first word and ignore any that follow.
        if (key == "anc") s.ancMode = v[0];
        else if (key == "eq") s.eqProfile = v[0];
        else if (key == "sidetone") s.sideTone = v[0];
        else if (key == "voiceprompt") s.voicePrompt = v[0];
        else if (key == "inverted") s.invertedPayload = v[0];
        else if (key == "ancstatus") s.ancStatusOn = v[0] != 0;
        else if (key == "afstatus") s.afStatusOn = v[0] != 0;
        else if (key == "locked") s.locked = v[0] != 0;
        else if (key == "version") Assign(s.firmwareVersion, v);
        else if (key == "systemword") s.systemWord = v[0];
        else if (key == "systemvalue") s.systemValue = v[0];
        else if (key == "store")
            for (std::size_t i = 0; i < s.stringStore.size() && i < v.size(); ++i)
                s.stringStore[i] = static_cast<std::uint8_t>(v[i]);
        else return damaged(lineNo);
    }
    // The device changes here and nowhere earlier, after the last line has been accepted.
    state_ = std::move(s);
    return {};
}

}  // namespace quillon::sim
