// SPDX-License-Identifier: MIT
// Audio and device feature commands of the VA20805 (operations 91 to 122). Range errors give 12
// before anything is sent; otherwise the result is that of the last command. Outputs are written
// only when their command succeeded.
#include <cmath>
#include <cstring>

#include "cape/tahiti_device.h"
#include "cape/va20805.h"
#include "os/os.h"

namespace quillon {

namespace {

// Turns feature calls into command frames for the firmware's modules and unpacks the answers. A
// call first checks its range or output pointer where it has such a check; several audio calls
// then ask TahitiServes and hand the work to the Tahiti object if it is active, and otherwise send
// their own command. That question costs one exchange with the device per call and its answer is
// not kept. SetANC is the one with a sequence of its own: it reads the current mode and may go
// through another one, blocking the caller during the pause.
constexpr std::uint32_t kAncPauseMs = 1000;  // the firmware needs this between two ANC steps

// Keeps the bit pattern of a signed value for a payload word: -1 becomes 0xFFFFFFFF.
constexpr std::uint32_t U(std::int32_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

// Multiplies by 2^23 and truncates toward zero: 1.0 gives 0x00800000 and 0.5 gives 0x00400000.
// Infinities saturate like other values out of range.
std::int32_t ToCapeFixedPoint(double x) {
    if (std::isnan(x)) return 0;  // no meaningful value; never convert NaN to an integer
    // The two limits differ on purpose: 256.0 would be 2^31, one more than an int32 holds, while
    // -256.0 is exactly -2^31 and still converts.
    if (x >= 256.0) return 0x7FFFFFFF;
    if (x < -256.0) return static_cast<std::int32_t>(0x80000000u);
    return static_cast<std::int32_t>(x * 8388608.0);
}

// --- system codes ------------------------------------------------------------------------------

ResultCode DoDudurEreVoz20805::RunFixedCode() { return RunSystemCode(0x8EEBE300); }

// Any non-zero `on` selects the first code; only 0 selects the second. The same holds for the two
// switches below.
ResultCode DoDudurEreVoz20805::SetANCStatus(std::int32_t on) { return RunSystemCode(on != 0 ? 0xBE3BA100 : 0x9A3BA100); }

ResultCode DoDudurEreVoz20805::SetAFStatus(std::int32_t on) { return RunSystemCode(on != 0 ? 0xBAFA6100 : 0x9AFA6100); }

ResultCode DoDudurEreVoz20805::SwitchCode(std::int32_t on) { return RunSystemCode(on != 0 ? 0x591C2D00 : 0x9AFC2D00); }

// Sends up to four codes in a fixed order and stops at the first failure, leaving the codes
// already sent in effect. With a = 0, b = 1, c = 0 the codes are 0x8A69A600, 0x9AF8A600 and
// 0xBE38B000. With a and b both 0 the first code is skipped and both 0x9AF... codes are sent.
ResultCode DoDudurEreVoz20805::RunCodeSequence(std::int32_t a, std::int32_t b, std::int32_t c) {
    ResultCode rc;
    if ((a != 0 || b != 0) && (rc = RunSystemCode(0x8A69A600)) != kOk) return rc;
    if (a == 0 && (rc = RunSystemCode(0x9AF8A600)) != kOk) return rc;
    if (b == 0 && (rc = RunSystemCode(0x9AF9A600)) != kOk) return rc;
    return RunSystemCode(c != 0 ? 0xBA38B000 : 0xBE38B000);
}

// --- system module queries and values ------------------------------------------------------------

ResultCode DoDudurEreVoz20805::ReadIndexedWords(std::int32_t* out1, std::int32_t* out2) {
    // Both pointers are checked before the first query, so a bad call writes neither output.
    if (out1 == nullptr || out2 == nullptr) return kNullBuffer;
    cape::Frame reply;
    std::int32_t status = 0;
    // A failure of the first word is not reported: the second query decides.
    if (Send(cape::Header(0x0CD, 1), cape::kSystemModule, {1}, &reply, &status) == kOk)
        *out1 = static_cast<std::int32_t>(reply.payload(0));
    // Reuses the reply frame, so the check further down sees the second answer and not the first.
    ResultCode rc = Send(cape::Header(0x0CD, 1), cape::kSystemModule, {2}, &reply, &status);
    if (rc == kOk) {
        *out2 = static_cast<std::int32_t>(reply.payload(0));
        // Success here does not prove that *out1 was written; a caller that needs to know must
        // preset it.
        return kOk;
    }
    // Firmwares with a single value answer the second query with -1051.
    if (rc == kCapeCommandError && (reply.words[0] & 0xFFFF) == 0xFBE5) return kOk;
    // Other errors of the second query are returned even when *out1 has already been filled.
    return rc;
}

ResultCode DoDudurEreVoz20805::ReadBytePair(std::uint8_t* out1, std::uint8_t* out2) {
    if (out1 == nullptr || out2 == nullptr) return kNullBuffer;
    cape::Frame reply;
    std::int32_t status = 0;
    // One command delivers both bytes, each in the low eight bits of its own reply word, so either
    // both outputs are written or neither.
    ResultCode rc = Send(cape::Header(0x1CF, 2), cape::kSystemModule, {0, 0}, &reply, &status);
    if (rc == kOk) {
        *out1 = static_cast<std::uint8_t>(reply.payload(0));
        *out2 = static_cast<std::uint8_t>(reply.payload(1));
    }
    return rc;
}

ResultCode DoDudurEreVoz20805::WriteSystemValue(std::int32_t v) {
    cape::Frame reply;
    std::int32_t status = 0;
    return Send(cape::Header(0x0CE, 1), cape::kSystemModule, {U(v)}, &reply, &status);
}

// The word count in the header must match what is filled in below: six values and two constants
// make 8 words for mode 0, and the mode word makes 9 for the others.
ResultCode DoDudurEreVoz20805::WriteFixedPointSet(std::uint32_t mode, const double (&x)[6]) {
    cape::Frame command = cape::Frame::Make(cape::Header(0x0C7, mode == 0 ? 8 : 9), cape::kSystemModule, {});
    // Words 0 and 1 of a frame are the header and the module, so payload word i sits at words[2 +
    // i] and the six values take words 2 to 7.
    for (int i = 0; i < 6; ++i) command.words[2 + i] = U(ToCapeFixedPoint(x[i]));
    // Both words carry 1.0 in the firmware's fixed-point form, 0x00800000, whatever the caller
    // passed.
    command.words[8] = command.words[9] = U(ToCapeFixedPoint(1.0));
    // Mode 0 has no mode word: its header announces only 8 words, so word 10 stays zero.
    if (mode != 0) command.words[10] = mode;
    cape::Frame reply;
    std::int32_t status = 0;
    return SendFrame(command, &reply, &status);
}

ResultCode DoDudurEreVoz20805::WriteFixedPointSet0(double x1, double x2, double x3, double x4, double x5, double x6) {
    // The braced list binds to an array of exactly six doubles, so a seventh value would not
    // compile.
    return WriteFixedPointSet(0, {x1, x2, x3, x4, x5, x6});
}
ResultCode DoDudurEreVoz20805::WriteFixedPointSet1(double x1, double x2, double x3, double x4, double x5, double x6) {
    return WriteFixedPointSet(1, {x1, x2, x3, x4, x5, x6});
}
ResultCode DoDudurEreVoz20805::WriteFixedPointSet2(double x1, double x2, double x3, double x4, double x5, double x6) {
    return WriteFixedPointSet(2, {x1, x2, x3, x4, x5, x6});
}

// Bypasses the command frames: this is a plain output report with id 0x30 in byte 0, the two
// arguments after it and zeros up to the full report length. No answer is read, so kOk speaks only
// for the write.
ResultCode DoDudurEreVoz20805::SendVendorReport(std::uint8_t a, std::uint8_t b) {
    std::uint8_t report[cape::kReportLength] = {};
    report[0] = 0x30;
    report[1] = a;
    report[2] = b;
    return WriteOutputReport(report, sizeof report, nullptr);
}

// --- setting modules ----------------------------------------------------------------------------------

ResultCode DoDudurEreVoz20805::WriteWordPair(std::int32_t a, std::int32_t b) {
    cape::Frame reply;
    std::int32_t status = 0;
    return Send(cape::Header(0x040, 2), cape::kPairModule, {U(a), U(b)}, &reply, &status);
}

ResultCode DoDudurEreVoz20805::WriteByteSetting(std::uint32_t v) {
    cape::Frame reply;
    std::int32_t status = 0;
    // Only the low byte is sent: 0x1FF goes out as 0xFF, without a range error.
    return Send(cape::Header(0x002, 1), cape::kSettingModule, {v & 0xFF}, &reply, &status);
}

ResultCode DoDudurEreVoz20805::WriteWordSetting(std::int32_t v) {
    cape::Frame reply;
    std::int32_t status = 0;
    return Send(cape::Header(0x003, 1), cape::kSettingModule, {U(v)}, &reply, &status);
}

// The caller's buffer must hold seven words, although the firmware's answer supplies only six of
// them.
ResultCode DoDudurEreVoz20805::ReadSettingRecord(std::uint32_t* out) {
    if (out == nullptr) return kNullBuffer;
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x104, 0), cape::kRecordModule, {}, &reply, &status);
    if (rc == kOk) {
        for (std::uint32_t i = 0; i < 5; ++i) out[i] = reply.payload(i);
        // Slot 5 has no counterpart in the reply and is set to zero, which moves reply word 5 to
        // slot 6.
        out[5] = 0;
        out[6] = reply.payload(5);
    }
    return rc;
}

ResultCode DoDudurEreVoz20805::WriteSwitch(std::int32_t flag) {
    cape::Frame reply;
    std::int32_t status = 0;
    // Reduces any non-zero flag to 1, so the firmware receives only 0 or 1.
    return Send(cape::Header(0x007, 1), cape::kSwitchModule, {flag != 0 ? 1u : 0u}, &reply, &status);
}

ResultCode DoDudurEreVoz20805::SelectMode(std::uint32_t mode) {
    // Accepts 0 to 4. The check comes before the frame is built, so a bad mode causes no traffic.
    if (mode > 4) return kInvalidParameter;
    cape::Frame reply;
    std::int32_t status = 0;
    return Send(cape::Header(0x007, 1), cape::kModeModule, {mode}, &reply, &status);
}

// Reaches only modes 0 and 1; modes 2 to 4 need SelectMode itself.
ResultCode DoDudurEreVoz20805::SelectModeFlag(std::int32_t flag) { return SelectMode(flag != 0 ? 1 : 0); }

ResultCode DoDudurEreVoz20805::WriteModeParameters(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                                                   std::int32_t e) {
    cape::Frame reply;
    std::int32_t status = 0;
    // The five values are passed on as raw words, without a range check or a fixed-point
    // conversion.
    return Send(cape::Header(0x041, 5), cape::kModeModule, {U(a), U(b), U(c), U(d), U(e)}, &reply, &status);
}

// --- audio module ---------------------------------------------------------------------------------------

ResultCode DoDudurEreVoz20805::SetEQProfile(std::uint32_t profile) {
    // The range is checked before the choice of path, so the limit of 15 is the same whether or
    // not the Tahiti part serves the call.
    if (profile > 15) return kInvalidParameter;
    if (TahitiServes()) return tahiti->SetEQProfile(profile);
    cape::Frame reply;
    std::int32_t status = 0;
    return Send(cape::Header(0x007, 1), cape::kAudioModule, {profile}, &reply, &status);
}

ResultCode DoDudurEreVoz20805::SetVoicePrompt(std::uint32_t state) {
    if (state > 1) return kInvalidParameter;
    if (TahitiServes()) return tahiti->SetVoicePrompt(state);
    cape::Frame reply;
    std::int32_t status = 0;
    return Send(cape::Header(0x006, 1), cape::kAudioModule, {state}, &reply, &status);
}

// The header announces 13 words although none are given; they go out as zeros. GetANC has already
// checked `out`, which is not tested here.
ResultCode DoDudurEreVoz20805::ReadAncMode(std::int32_t* out) {
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x00A, 13), cape::kAudioModule, {}, &reply, &status);
    if (rc == kOk) *out = static_cast<std::int32_t>(reply.payload(0));
    return rc;
}

// Also used by SetANC to learn the starting mode, so a change to its routing affects the step
// sequence there.
ResultCode DoDudurEreVoz20805::GetANC(std::int32_t* out) {
    if (out == nullptr) return kNullBuffer;
    if (TahitiServes()) return tahiti->GetANC(out);
    return ReadAncMode(out);
}

ResultCode DoDudurEreVoz20805::SetANC(std::uint32_t mode) {
    // Valid modes are 0, 1 and 2, and the step logic below relies on that.
    if (mode > 2) return kInvalidParameter;
    if (TahitiServes()) return tahiti->SetANC(mode);

    // The firmware cannot jump between "off" and the strongest mode, nor from it straight to
    // mode 1: it passes through the mode between, with a pause for the filters to settle.
    auto step = [this](std::uint32_t value) {
        cape::Frame reply;
        std::int32_t status = 0;
        return Send(cape::Header(0x009, 1), cape::kAudioModule, {value}, &reply, &status);
    };
    // The current mode comes from operation 114 itself, so it asks the Tahiti part afresh too.
    std::int32_t current = -1;
    // If the current mode cannot be read, the intermediate step is left out and the requested mode
    // is sent directly.
    if (GetANC(&current) == kOk) {
        std::int32_t via = -1;
        // Going from 0 to 2 sends 1, waits, then sends 2.
        if (current == 0 && mode == 2) via = 1;
        // Going from 2 to 1 sends 0, waits, then sends 1. Other changes, such as 2 to 0 or 0 to 1,
        // take a single step without a pause.
        if (current == 2 && mode == 1) via = 0;
        if (via >= 0) {
            // Any failure of the intermediate step is reported as kCapeCommandError, whatever its
            // own code was, and the requested mode is then not sent.
            if (step(static_cast<std::uint32_t>(via)) != kOk) return kCapeCommandError;
            // Blocks the calling thread for a full second, so callers should not be on a thread
            // that has to stay responsive.
            os::Current().Sleep(kAncPauseMs);
        }
    }
    // Sent even when the device is already in the requested mode. No pause follows, so a caller
    // that changes the mode again at once gets no settling time from here.
    return step(mode);
}

// Unlike the EQ profile and the voice prompt, side tone is not handed to the Tahiti object here:
// the command goes to the CAPE audio module even while the part is active.
ResultCode DoDudurEreVoz20805::SetSideTone(std::uint32_t state) {
    if (state > 1) return kInvalidParameter;
    cape::Frame reply;
    std::int32_t status = 0;
    return Send(cape::Header(0x00B, 1), cape::kAudioModule, {state}, &reply, &status);
}

ResultCode DoDudurEreVoz20805::GetSideTone(std::int32_t* out) {
    if (out == nullptr) return kNullBuffer;
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x00C, 13), cape::kAudioModule, {}, &reply, &status);
    // On failure *out keeps the caller's value, so the result code has to be checked before it is
    // used.
    if (rc == kOk) *out = static_cast<std::int32_t>(reply.payload(0));
    return rc;
}

// Voice prompt and EQ profile come back in one answer of command 0x008: word 0 and word 1.
ResultCode DoDudurEreVoz20805::GetVoicePrompt(std::int32_t* out) {
    if (out == nullptr) return kNullBuffer;
    if (TahitiServes()) return tahiti->GetVoicePrompt(out);
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x008, 13), cape::kAudioModule, {}, &reply, &status);
    // Takes word 0 of the shared answer; GetEQProfile sends the same command again and takes word
    // 1.
    if (rc == kOk) *out = static_cast<std::int32_t>(reply.payload(0));
    return rc;
}

ResultCode DoDudurEreVoz20805::GetEQProfile(std::int32_t* out) {
    if (out == nullptr) return kNullBuffer;
    if (TahitiServes()) return tahiti->GetEQProfile(out);
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x008, 13), cape::kAudioModule, {}, &reply, &status);
    // Word 1, not word 0: swapping the two would return the voice prompt state as the profile.
    if (rc == kOk) *out = static_cast<std::int32_t>(reply.payload(1));
    return rc;
}

// Parameter 31 exists only on the Tahiti part; without it there is nothing to set or read.
ResultCode DoDudurEreVoz20805::SetParameter31(std::uint32_t v) {
    // The range check applies even without an active part, so a value above 1 gives an error and
    // not the silent kOk below.
    if (v > 1) return kInvalidParameter;
    if (TahitiServes()) return tahiti->SetParameter31(v);
    return kOk;
}

ResultCode DoDudurEreVoz20805::GetParameter31(std::int32_t* out) {
    // When the part does not serve the call, the result is kOk and *out is left untouched; a
    // caller should preset it to recognise that case.
    if (out == nullptr) return kNullBuffer;
    if (TahitiServes()) return tahiti->GetParameter31(out);
    return kOk;
}

// The firmware's flag is the opposite of the feature: the caller sets and reads the feature.
ResultCode DoDudurEreVoz20805::SetInvertedFeature(std::uint32_t v) {
    if (v > 1) return kInvalidParameter;
    cape::Frame reply;
    std::int32_t status = 0;
    // Feature on (1) is sent as 0 and feature off (0) as 1. GetInvertedFeature has to invert in
    // the same way, or a value set here would read back as its opposite.
    return Send(cape::Header(0x010, 1), cape::kAudioModule, {v == 0 ? 1u : 0u}, &reply, &status);
}

ResultCode DoDudurEreVoz20805::GetInvertedFeature(std::int32_t* out) {
    if (out == nullptr) return kNullBuffer;
    cape::Frame reply;
    std::int32_t status = 0;
    ResultCode rc = Send(cape::Header(0x110, 13), cape::kAudioModule, {}, &reply, &status);
    // Any non-zero flag reads as feature off, so the output is 0 or 1 even if the firmware answers
    // with a larger number.
    if (rc == kOk) *out = reply.payload(0) == 0 ? 1 : 0;
    return rc;
}

}  // namespace quillon
