// SPDX-License-Identifier: MIT
// The CAPE firmware of the simulated headset, seen from the device side: it takes output report 1
// (a 60-byte command frame after the id and one padding byte), works on it, and answers the
// class driver's get-input-report request for id 1 with the reply frame, whose bit 31 of word 0
// is set once the answer is ready. Vendor output report 0x30 is taken and recorded.
//
// Modules served: the system module (capability probes, version words and chip-code text,
// the word read at construction, run codes, reset and ready probe, string store, store control,
// system word, lock sequence, indexed words, byte pair, fixed-point sets), the audio module
// (ANC mode, EQ profile, side tone, voice prompt, inverted feature), the small setting modules,
// the Tahiti query and the streamer module. The SPI flash and the Tahiti part plug in through
// `CapeCommandPort` so their models can live in their own files.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/state_files.h"

namespace quillon::sim {

inline constexpr std::size_t kCapeReportLength = 62;
inline constexpr std::size_t kCapeFrameWords = 15;
inline constexpr std::size_t kCapePayloadWords = 13;

using CapeWords = std::array<std::uint32_t, kCapeFrameWords>;

// Module ids the firmware answers.
inline constexpr std::uint32_t kCapeSystemModule = 0xB32D2300;
inline constexpr std::uint32_t kCapeAudioModule = 0x8E4A6800;
inline constexpr std::uint32_t kCapeTahitiModule = 0x7ADB5C00;
inline constexpr std::uint32_t kCapeTahitiLoaderModule = 0x7ADB5C02;
inline constexpr std::uint32_t kCapeStreamerModule = 0xB72D3300;
inline constexpr std::uint32_t kCapePairModule = 0xD308632C;
inline constexpr std::uint32_t kCapeSettingModule = 0xE32B6600;
inline constexpr std::uint32_t kCapeRecordModule = 0xB2C86D00;
inline constexpr std::uint32_t kCapeSwitchModule = 0xD3086322;
inline constexpr std::uint32_t kCapeModeModule = 0xAE2B302F;

// Error values the firmware puts into num_32b_words.
inline constexpr std::int16_t kCapeErrCommandExists = -1058;   // probe of a command that needs arguments
inline constexpr std::int16_t kCapeErrNotAvailable = -1051;    // indexed value that does not exist
inline constexpr std::int16_t kCapeErrUnknownCommand = -1;     // module or command not served
inline constexpr std::int16_t kCapeErrBadArgument = -2;        // argument out of the firmware's range

// The value the lock sequence must carry before its arming command: "LOCK", one character per word.
inline constexpr std::array<std::uint32_t, 4> kCapeLockConfirmation = {'L', 'O', 'C', 'K'};

// One decoded request as the firmware sees it.
struct CapeRequest {
    std::uint32_t commandId = 0;  // 15 bits
    std::uint32_t wordCount = 0;  // num_32b_words of the request
    std::uint32_t moduleId = 0;
    std::array<std::uint32_t, kCapePayloadWords> payload{};

    static CapeRequest Make(std::uint32_t module, std::uint32_t command, std::uint32_t words,
                            std::initializer_list<std::uint32_t> payload) {
        CapeRequest r;
        r.commandId = command;
        r.wordCount = words;
        r.moduleId = module;
        std::size_t i = 0;
        for (std::uint32_t w : payload)
            if (i < r.payload.size()) r.payload[i++] = w;
        return r;
    }
};

// The answer of a command: either an error value or up to 13 answer words. `wordCount` may
// differ from the number of words carried (the string store reports bytes there).
struct CapeAnswer {
    std::int16_t error = 0;  // negative: firmware error
    std::uint32_t wordCount = 0;
    std::array<std::uint32_t, kCapePayloadWords> words{};

    static CapeAnswer Error(std::int16_t value) {
        CapeAnswer a;
        a.error = value;
        return a;
    }
    static CapeAnswer Words(std::initializer_list<std::uint32_t> values) {
        CapeAnswer a;
        for (std::uint32_t v : values) a.words[a.wordCount++] = v;
        return a;
    }
};

// A further command server (SPI flash, Tahiti part, I2C tunnel): answers the requests it
// recognises and leaves the others (nullopt) to the firmware.
class CapeCommandPort {
public:
    virtual ~CapeCommandPort() = default;
    virtual std::optional<CapeAnswer> Handle(const CapeRequest& request) = 0;
};

// State the firmware keeps (and persists with a state directory).
struct CapeState {
    // audio module
    std::uint32_t ancMode = 0;
    std::uint32_t eqProfile = 0;
    std::uint32_t sideTone = 0;
    std::uint32_t voicePrompt = 1;
    std::uint32_t invertedPayload = 0;  // payload of command 0x010 as received
    // system module
    std::array<std::uint32_t, 4> firmwareVersion = {1, 2, 3, 4};
    std::string chipCodeText = "CX20805";  // at most eight characters reach the host
    std::uint32_t systemWord = 0x00005A5A;
    std::uint32_t systemValue = 0;         // command 0x0CE
    std::array<std::uint32_t, 2> indexedWords = {0x11, 0x22};
    bool secondIndexedAvailable = true;
    std::array<std::uint32_t, 2> bytePair = {0x12, 0x34};
    std::map<std::uint32_t, std::uint32_t> memoryWords = {{0x3F912, 0x20805001}};
    std::vector<std::uint8_t> stringStore;  // USB string descriptor of the serial number
    bool ancStatusOn = false;   // run codes 0xBE3BA100 / 0x9A3BA100
    bool afStatusOn = false;    // run codes 0xBAFA6100 / 0x9AFA6100
    bool locked = false;
    // small setting modules
    std::array<std::uint32_t, 2> wordPair = {0, 0};
    std::uint32_t byteSetting = 0;
    std::uint32_t wordSetting = 0;
    std::array<std::uint32_t, 6> settingRecord = {1, 2, 3, 4, 5, 6};
    std::uint32_t switchFlag = 0;
    std::uint32_t selectedMode = 0;
    std::array<std::uint32_t, 5> modeParameters = {0, 0, 0, 0, 0};
    // the Tahiti part as the firmware reports it (command 0x501)
    std::array<std::uint32_t, 4> tahitiVersion = {1, 0, 7, 2};
    std::string tahitiBuild = "MAY2025 B3";  // ten bytes: date, blank, build
    std::map<std::uint32_t, std::array<std::uint32_t, 9>> fixedPointSets;  // by mode
};

class CapeFirmware {
public:
    CapeFirmware();

    // --- the HID side ------------------------------------------------------------------------
    // An output report written by the host (report id first). False: the firmware refused it
    // (wrong length); the report is then not taken.
    bool OnOutputReport(const std::uint8_t* report, std::size_t length);
    // The host's get-input-report request; report[0] holds the id asked for. False when the
    // firmware has no such input report.
    bool OnGetInputReport(std::uint8_t* report, std::size_t length);

    // --- behaviour switches ----------------------------------------------------------------
    // Polls answered "not ready" before the reply of each command appears.
    void SetPollsBeforeReply(std::uint32_t polls) { pollsBeforeReply_ = polls; }
    // The next `count` commands (all, when count is 0xFFFFFFFF) never get a reply.
    void SetSilent(std::uint32_t count) { silentCommands_ = count; }
    // Makes a command fail with `error`: the commands that match (module, command id; 0xFFFFFFFF
    // matches any), after `skip` matching ones pass, `times` times (0xFFFFFFFF: always).
    void InjectError(std::uint32_t moduleId, std::uint32_t commandId, std::int16_t error, std::uint32_t skip = 0,
                     std::uint32_t times = 0xFFFFFFFF);
    void ClearErrors() { errors_.clear(); }
    // Answer of the capability probes (command 0x008 / 0x00C without payload): 0 accepted,
    // a negative value that error; nullopt: the default (−1058 when the command is served).
    void SetI2cProbeAnswer(std::optional<std::int16_t> answer) { i2cProbe_ = answer; }
    void SetSpiProbeAnswer(std::optional<std::int16_t> answer) { spiProbe_ = answer; }
    // Tahiti query 0x508: present answers, active reports 0 in the low half of word 0.
    void SetTahitiPresent(bool present) { tahitiPresent_ = present; }
    void SetTahitiActive(bool active) { tahitiActive_ = active; }
    // Ready probe 0x1AF answered with an error (the firmware still booting).
    void SetReadyProbeFails(bool fails) { readyProbeFails_ = fails; }
    void AttachPort(CapeCommandPort* port) { ports_.push_back(port); }
    // The same for a port the firmware keeps alive as long as itself.
    void AttachPort(std::shared_ptr<CapeCommandPort> port) {
        ports_.push_back(port.get());
        ownedPorts_.push_back(std::move(port));
    }
    const std::vector<CapeCommandPort*>& ports() const { return ports_; }
    void SetSpiFlashPresent(bool present) { spiFlashPresent_ = present; }
    // Whether requests() keeps every request; off by default, as a long run would grow with it.
    void SetKeepRequests(bool keep) { keepRequests_ = keep; }

    // --- what the firmware saw ---------------------------------------------------------------
    CapeState& state() { return state_; }
    const CapeState& state() const { return state_; }
    const std::vector<CapeRequest>& requests() const { return requests_; }
    const std::vector<std::uint32_t>& runCodes() const { return runCodes_; }
    const std::vector<std::vector<std::uint8_t>>& vendorReports() const { return vendorReports_; }
    const std::vector<std::uint32_t>& storeControls() const { return storeControls_; }
    std::uint32_t resetCount() const { return resetCount_; }
    std::uint32_t streamerResets() const { return streamerResets_; }
    std::uint32_t polls() const { return polls_; }

    // --- persistence ---------------------------------------------------------------------------
    // Text file of key=value lines. Load of a missing file keeps the defaults and succeeds; a
    // line that does not read as one of ours, or a last line cut short, refuses the file.
    StateProblem Save(const std::filesystem::path& path) const;
    StateProblem Load(const std::filesystem::path& path);

    // Works out the answer of one request (no HID framing, no injected faults).
    CapeAnswer Execute(const CapeRequest& request);

    // Builds the 60 reply bytes of an answer to `request` (bit 31 set).
    static CapeWords ReplyFrame(const CapeRequest& request, const CapeAnswer& answer);

private:
    struct ErrorRule {
        std::uint32_t moduleId, commandId;
        std::int16_t error;
        std::uint32_t skip, times;
    };

    CapeAnswer System(const CapeRequest& r);
    CapeAnswer Audio(const CapeRequest& r);
    std::optional<std::int16_t> MatchError(const CapeRequest& r);

    CapeState state_;
    std::uint32_t pollsBeforeReply_ = 0;
    std::uint32_t silentCommands_ = 0;
    std::vector<ErrorRule> errors_;
    std::optional<std::int16_t> i2cProbe_;
    std::optional<std::int16_t> spiProbe_;
    bool tahitiPresent_ = true;
    bool tahitiActive_ = false;
    bool readyProbeFails_ = false;
    bool spiFlashPresent_ = false;
    bool keepRequests_ = false;
    std::vector<CapeCommandPort*> ports_;
    std::vector<std::shared_ptr<CapeCommandPort>> ownedPorts_;

    // the reply register the host polls
    CapeWords reply_{};
    bool replyPending_ = false;  // a command is being worked on
    bool replySilent_ = false;
    std::uint32_t pollsLeft_ = 0;
    std::uint32_t polls_ = 0;

    bool lockArmed_ = false;
    std::uint32_t storeSequence_ = 0;
    std::vector<CapeRequest> requests_;
    std::vector<std::uint32_t> runCodes_;
    std::vector<std::vector<std::uint8_t>> vendorReports_;
    std::vector<std::uint32_t> storeControls_;
    std::uint32_t resetCount_ = 0;
    std::uint32_t streamerResets_ = 0;
};

// Little-endian helpers of the model (kept apart from the library's own).
std::uint32_t CapeLoad32(const std::uint8_t* p);
void CapeStore32(std::uint8_t* p, std::uint32_t v);
std::uint16_t CapeLoad16(const std::uint8_t* p);
void CapeStore16(std::uint8_t* p, std::uint16_t v);

}  // namespace quillon::sim
