// SPDX-License-Identifier: MIT
// eeprom save FILE | restore FILE | blank: the whole EEPROM of an older-family device as a raw
// image file. patch analyse|write|verify FILE: the device's own EEPROM patch with a progress bar.
// And what `info` adds for these families: chip version, EEPROM size, layout and storage area.
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "api/open_device.h"
#include "base/result_codes.h"
#include "cli/cli.h"
#include "hid/device.h"
#include "hid/patch_state.h"
#include "hid/records.h"
#include "quillon/quillon.h"

namespace quillon::cli {
namespace {

// This and the next constant are selectors for GetLayoutValue; InfoEepromDevice reads an answer of
// 1 as yes.
constexpr std::uint32_t kLayoutEepromDetected = 39;
constexpr std::uint32_t kLayoutEepromValid = 40;

// No padding is applied: 0 gives "0x0" and the largest value "0xFFFFFFFF", which is ten characters
// and fits the buffer with its terminator.
std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// The open device when it is one of the EEPROM-based families; none (and the reason printed)
// otherwise. The device stays open until `closeDevice`.
IDoDudurEreVoz* OpenEepromDevice(Context& context, const char* command) {
    // From here until the return there are three outcomes: the open fails, the open works but the
    // family is wrong or its record can't be read, or the device is usable. `problem` carries the
    // code to print for the first two.
    const std::uint32_t opened = openDevice(context.options.vendorId, context.options.productId);
    std::uint32_t problem = opened;
    IDoDudurEreVoz* device = opened == kOk ? CurrentDevice() : nullptr;
    HidInterfaceInfo record;
    // The record is requested before its type is tested, since `record` holds nothing useful until
    // the call succeeds. A failed request counts as a device without EEPROM.
    if (device && (device->GetPrimaryInterfaceInfo(&record) != kOk || record.deviceType == kDeviceTypeVA20805)) {
        problem = kInvalidOperation;
        device = nullptr;
    }
    if (device) return device;
    // With --json the error becomes a document of its own, so callers return their exit code
    // without printing anything further.
    if (context.options.json) PrintJson(context, Json::MakeObject().Set("error", ErrorJson(problem)));
    else context.err << command << ": " << (opened == kOk ? "the device keeps no EEPROM: " : "openDevice: ")
                     << ErrorText(problem) << "\n";
    // A device that was opened but rejected is closed here. After a null return the caller
    // therefore must not call closeDevice, and after a non-null one it must.
    if (opened == kOk) closeDevice();
    return nullptr;
}

// Progress of a patch pass on standard error: a bar on a terminal, a line per tenth otherwise.
struct PatchProgress {
    std::ostream* err = nullptr;
    // Zero means the size is unknown; Callback then prints nothing.
    std::uint32_t total = 0;
    bool terminal = false;
    bool quiet = false;
    // The last tenth printed, from 0 to 10. It only grows, so a later pass that starts again from
    // a lower count prints no lines until it gets past this mark.
    std::uint32_t lastTenth = 0;

    // `context` is the address of the PatchProgress that CommandPatch registers, so that object
    // has to outlive the registration. `done` is taken as the running total, not as the size of
    // the latest chunk.
    static std::int32_t Callback(std::uintptr_t context, std::uint32_t done, TransferStatus*) {
        auto& p = *reinterpret_cast<PatchProgress*>(context);
        // This test also protects the division below from a zero total.
        if (p.quiet || p.total == 0) return 0;
        // The multiplication is done in 64 bits because 100 * done would overflow 32 bits from
        // about 43 million bytes. Counts at or past the total are held at 100, which keeps
        // `filled` at 30 or less and the count 30 - filled from wrapping round.
        const std::uint32_t percent = done >= p.total ? 100 : static_cast<std::uint32_t>(100ull * done / p.total);
        if (p.terminal) {
            // The bar is 30 cells wide and rounds down: 50% fills 15 cells, 99% fills 29, and the
            // last cell needs 100%.
            const std::uint32_t filled = percent * 30 / 100;
            *p.err << "\r[" << std::string(filled, '#') << std::string(30 - filled, '.') << "] " << percent << "%  "
                   << done << " / " << p.total << " bytes" << std::flush;
        } else if (percent / 10 > p.lastTenth || (percent == 100 && p.lastTenth < 10)) {
            // Going from 29% to 31% prints a line and stores 3; 32% to 39% then print nothing. A
            // jump over several tenths gives a single line.
            p.lastTenth = percent / 10;
            *p.err << percent << "%  " << done << " / " << p.total << " bytes\n";
        }
        return 0;
    }
};

}  // namespace

// This works on the device that is already open and neither opens nor closes one. Without a
// device, or with one outside these families, it adds nothing to the report.
void InfoEepromDevice(Reporter& report) {
    IDoDudurEreVoz* device = CurrentDevice();
    HidInterfaceInfo record;
    // The negative test comes first because the type is cast to unsigned for DeviceTypeName below.
    if (!device || device->GetPrimaryInterfaceInfo(&record) != kOk || record.deviceType < 0 ||
        record.deviceType >= kDeviceTypeVA20805)
        return;
    report.Value("family", "Family", DeviceTypeName(static_cast<std::uint32_t>(record.deviceType)));
    // The buffer starts zeroed and its size is passed as one less, so the last byte remains as a
    // terminator even if the text fills the rest.
    char text[32] = {};
    if (const ResultCode rc = device->DeviceGetChipVersionString(text, sizeof text - 1); rc == kOk)
        report.Value("chipVersion", "Chip version", std::string(text));
    else
        report.Failure("chipVersion", "Chip version", rc);
    // -1 stands for "no size". Other values go through uint32 before they are widened, so a size
    // with the top bit set prints as a positive number: the bits 0x80000000 show as 2147483648.
    const std::int32_t size = device->GetEepromSize();
    if (size == -1) report.Absent("eepromSize", "EEPROM size");
    else report.Value("eepromSize", "EEPROM size", static_cast<std::int64_t>(static_cast<std::uint32_t>(size)));
    // Any answer other than 1 is shown as "no"; this line doesn't tell an error value apart from a
    // real no.
    report.Value("eepromDetected", "EEPROM detected", device->GetLayoutValue(kLayoutEepromDetected) == 1 ? "yes" : "no");
    report.Value("layoutValid", "EEPROM layout valid", device->GetLayoutValue(kLayoutEepromValid) == 1 ? "yes" : "no");
    const std::int32_t storage = device->GetStorageSize(), offset = device->GetStorageOffset();
    if (storage == -1) report.Absent("storageSize", "Storage size");
    else report.Value("storageSize", "Storage size", static_cast<std::int64_t>(storage));
    if (offset == -1) report.Absent("storageOffset", "Storage address");
    else report.Value("storageOffset", "Storage address", Hex(static_cast<std::uint32_t>(offset)));
}

int CommandEeprom(Context& context) {
    const std::vector<std::string>& a = context.options.arguments;
    // The value is handed to EepromContentsOperation as it is: 1 saves, 2 restores, 3 blanks. 0
    // means that no form matched, and the word count is part of each match, so "blank FILE" ends
    // in the usage text.
    std::uint32_t kind = 0;
    if (a.size() == 2 && a[0] == "save") kind = 1;
    else if (a.size() == 2 && a[0] == "restore") kind = 2;
    else if (a.size() == 1 && a[0] == "blank") kind = 3;
    if (kind == 0) return Usage(context, "usage: quillon eeprom save FILE | restore FILE | blank");
    if (kind == 1) {
        // A file problem is only explained here, on the error stream. The command goes on, and the
        // result it reports is the code from the device operation.
        if (const std::string problem = OutputFileProblem(a[1]); !problem.empty()) context.err << "eeprom: " << problem << "\n";
    } else if (kind == 2) {
        if (const std::string problem = InputFileProblem(a[1]); !problem.empty()) context.err << "eeprom: " << problem << "\n";
    }
    IDoDudurEreVoz* device = OpenEepromDevice(context, "eeprom");
    if (!device) return kExitDeviceFailure;
    const std::u16string path = kind == 3 ? std::u16string() : WidePath(a[1]);
    // `path` is a named variable so that the pointer from c_str() stays valid during the call.
    // Blanking uses no file and passes null.
    const ResultCode rc = device->EepromContentsOperation(kind, kind == 3 ? nullptr : path.c_str());
    // The size is read before closeDevice, while `device` is still open. It is reported below even
    // when the operation failed.
    const std::int32_t size = device->GetEepromSize();
    closeDevice();
    Reporter report(context);
    if (rc == kOk) report.Value("result", "Result", ResultMessage(kOk));
    else report.Failure("result", "Result", rc);
    if (size != -1) report.Value("eepromSize", "EEPROM size", static_cast<std::int64_t>(static_cast<std::uint32_t>(size)));
    return report.Finish();
}

int CommandPatch(Context& context) {
    const std::vector<std::string>& a = context.options.arguments;
    std::uint32_t options = 0xFFFFFFFF;
    if (a.size() == 2 && a[0] == "analyse") options = 0;
    else if (a.size() == 2 && a[0] == "write") options = kPatchWrite | kPatchVerify;
    else if (a.size() == 2 && a[0] == "verify") options = kPatchVerify;
    if (options == 0xFFFFFFFF) return Usage(context, "usage: quillon patch analyse|write|verify FILE");
    if (const std::string problem = InputFileProblem(a[1]); !problem.empty()) context.err << "patch: " << problem << "\n";
    IDoDudurEreVoz* device = OpenEepromDevice(context, "patch");
    if (!device) return kExitDeviceFailure;
    const std::u16string path = WidePath(a[1]);

    Reporter report(context);
    S37FileStats stats;
    TransferStatus status;
    status.size = sizeof status;
    ResultCode rc = kOk;
    ScopedPatchRecords records;  // the total's analysis and the patch read the file once
    if (options == 0) {
        rc = device->EepromPatch(0, path.c_str(), &stats);
    } else {
        // The total for the bar comes from an analysis of the same file.
        S37FileStats analysed;
        PatchProgress progress;
        progress.err = &context.err;
        progress.terminal = StderrIsTerminal() && !context.options.json;
        progress.quiet = context.options.json;
        if (device->ReadPatchFileInfo(path.c_str(), &analysed, 0, nullptr) == kOk) progress.total = analysed.payloadBytes;
        device->SetProgressCallback(reinterpret_cast<std::uintptr_t>(&progress), &PatchProgress::Callback);
        rc = device->EepromPatch(options, path.c_str(), &status);
        device->SetProgressCallback(0, nullptr);
        if (progress.terminal && progress.total) context.err << "\n";
    }
    closeDevice();

    // A comparison that found differences is a failed verify, whatever the pass answered.
    if (rc == kOk && options == kPatchVerify && status.mismatches != 0) rc = kPatchVerifyFailed;
    if (rc == kOk) report.Value("result", "Result", ResultMessage(kOk));
    else report.Failure("result", "Result", rc);
    if (options == 0) {
        if (rc == kOk) ReportPatchStatistics(report, stats);
        return report.Finish();
    }
    report.Value("bytes", "Bytes", status.done);
    report.Value("verified", "Verified", status.verified ? "yes" : "no");
    report.Value("ignored", "Bytes left alone", status.ignoredBytes);
    if (options == kPatchVerify) {
        Json list = Json::MakeArray();
        std::vector<std::string> lines;
        // The entries that hold a failure come first; a freed one (a corrected byte) reads the
        // same expected and read byte, which no failure does.
        std::uint32_t listed = 0;
        for (; listed < status.mismatches && listed < kPatchFailureEntries; ++listed) {
            const PatchFailure f = PatchFailureAt(status, listed);
            if (f.expected == f.read) break;
            list.Push(Json::MakeObject().Set("address", f.address).Set("expected", f.expected).Set("read", f.read));
            lines.push_back(Hex(f.address) + ": expected " + Hex(f.expected) + ", read " + Hex(f.read));
        }
        if (status.mismatches > listed) lines.push_back("(" + std::to_string(status.mismatches - listed) + " more)");
        report.Value("mismatchCount", "Mismatch count", status.mismatches);
        report.List("mismatches", "Mismatches", std::move(list), lines);
    } else {
        report.Value("mismatchCount", "Mismatch count", status.mismatches);
    }
    return report.Finish();
}

}  // namespace quillon::cli
