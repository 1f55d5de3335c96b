// SPDX-License-Identifier: MIT
// i2c read|write: registers of a chip on an I2C bus (behind the headset's tunnel, or on a
// RU2070v-family device's bus). patch-i2c write|verify FILE: an S37 patch into the chip behind
// the headset. info's items of that chip.
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "api/open_device.h"
#include "base/result_codes.h"
#include "cli/cli.h"
#include "formats/s37_records.h"
#include "hid/device.h"
#include "hid/interfaces.h"
#include "hid/patch_state.h"

namespace quillon::cli {
namespace {

// `digits` is a minimum width: 0x1A with 4 gives "0x001A", and a larger number is not cut.
std::string Hex(std::uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, v);
    return text;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char two[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        if (!text.empty()) text += ' ';
        text += two;
    }
    return text;
}

// The register view of the chip behind a headset's tunnel, once the chip is found; null on a
// device without one.
ICxDevRegIO* TunnelRegisters(IDoDudurEreVoz& device, ResultCode* code) {
    // The cast asks whether this device's class also offers the register interface. The code keeps
    // two failures apart: kInvalidInterface for a device without the interface, kDeviceNotFound
    // for a tunnel with no chip behind it. CommandI2c relies on the difference. The presence check
    // runs only when the cast has worked.
    auto* registers = dynamic_cast<ICxDevRegIO*>(&device);
    *code = registers == nullptr ? kInvalidInterface : device.IsI2cMemoryPresent() ? kOk : kDeviceNotFound;
    return *code == kOk ? registers : nullptr;
}

constexpr std::uint32_t kLastRegister = 0xFFFF;
constexpr std::uint32_t kMostPerBusTransfer = 32;  // reports 6 and 7 of the family's own bus
constexpr const char* kI2cUsage = "usage: quillon i2c read REG [COUNT] | write REG BYTE... [--address A]";

}  // namespace

int CommandI2c(Context& context) {
    std::vector<std::string> a = context.options.arguments;
    std::uint32_t address = 0;
    bool haveAddress = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != "--address") continue;
        if (i + 1 >= a.size() || !ParseNumber(a[i + 1], 0x7F, &address)) return Usage(context, kI2cUsage);
        haveAddress = true;
        a.erase(a.begin() + static_cast<std::ptrdiff_t>(i), a.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        break;
    }
    const bool read = !a.empty() && a[0] == "read";
    const bool write = !a.empty() && a[0] == "write";
    std::uint32_t reg = 0, count = 1;
    if ((!read && !write) || a.size() < 2 || !ParseNumber(a[1], 0xFFFF, &reg) || (read && a.size() > 3) ||
        (write && a.size() < 3) || (read && a.size() == 3 && (!ParseNumber(a[2], 256, &count) || count == 0)))
        return Usage(context, kI2cUsage);
    std::vector<std::uint8_t> data;
    for (std::size_t i = 2; write && i < a.size(); ++i) {
        std::uint32_t byte = 0;
        if (!ParseNumber(a[i], 0xFF, &byte) || data.size() == 256) return Usage(context, kI2cUsage);
        data.push_back(static_cast<std::uint8_t>(byte));
    }
    if (read) data.assign(count, 0);
    // Both buses name 16-bit registers: a run past the last one would wrap onto register 0.
    if (reg + data.size() - 1 > kLastRegister)
        return Usage(context, "i2c: registers " + Hex(reg, 4) + " and the " + std::to_string(data.size() - 1) +
                                  " after it reach past register " + Hex(kLastRegister, 4));

    Reporter report(context);
    OpenedDevice opened(context.options);
    if (opened.code() != kOk) {
        report.OpenFailure(opened.code());
        return report.Finish();
    }
    IDoDudurEreVoz& device = *CurrentDevice();
    const auto n = static_cast<std::uint32_t>(data.size());
    ResultCode rc = kOk;
    if (ICxDevRegIO* registers = TunnelRegisters(device, &rc); registers != nullptr) {
        if (haveAddress)
            return Usage(context, "i2c: --address is for a device's own I2C bus; the headset's tunnel goes to the chip it found");
        rc = read ? registers->RegReadBytes(reg, n, data.data()) : registers->RegWriteBytes(reg, n, data.data());
    } else if (rc == kInvalidInterface) {
        // Not a headset: the family's own I2C bus, at the address given.
        auto* i2c = static_cast<IDoDudurEreVozI2C*>(device.QueryInterface("IDoDudurEreVozI2C"));
        if (i2c == nullptr) return Failure(context, "i2c", kInvalidInterface);
        if (!haveAddress || n > kMostPerBusTransfer) {
            i2c->Release();
            return Usage(context, !haveAddress ? "i2c: this device needs --address A (the 7-bit address on its I2C bus)"
                                               : "i2c: this device's I2C bus moves 1 to 32 bytes per transfer");
        }
        rc = read ? i2c->I2cRead(address, reg, data.data(), n) : i2c->I2cWrite(address, reg, data.data(), n);
        i2c->Release();
    }
    if (rc != kOk) return Failure(context, read ? "i2c read" : "i2c write", rc);
    report.Value("register", "Register", Hex(reg, 4));
    report.Value(read ? "data" : "written", read ? "Data" : "Written", HexBytes(data));
    return report.Finish();
}

namespace {

// The state behind ShowPatchProgress. CommandPatchI2c fills it by position, so the order of the
// first five fields matters; `start` takes the time of creation.
struct PatchProgress {
    Context* context;
    std::uint32_t total;  // bytes the callbacks add up to
    std::uint32_t done = 0;
    std::uint32_t lastTenth = 0;
    bool terminal = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

std::int32_t ShowPatchProgress(std::uintptr_t context, std::uint32_t chunk, TransferStatus*) {
    auto* p = reinterpret_cast<PatchProgress*>(context);
    // Here the callback's number is the size of the latest chunk and has to be added up, unlike
    // the running total used by the eeprom patch command.
    p->done += chunk;
    const std::uint32_t percent =
        p->total == 0 ? 100 : static_cast<std::uint32_t>(std::min<std::uint64_t>(100, p->done * 100ull / p->total));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - p->start).count();
    if (p->terminal) {
        p->context->err << "\r" << ProgressLine(percent, p->done, p->total, elapsed, true) << std::flush;
    } else if (percent / 10 != p->lastTenth) {  // a line for every tenth
        // Storing the tenth limits the output to one line per step: 10% prints, 11% to 19% do not.
        // Below 10% nothing appears because lastTenth starts at 0.
        p->lastTenth = percent / 10;
        p->context->err << ProgressLine(percent, p->done, p->total, elapsed, false) << "\n";
    }
    return 0;
}

}  // namespace

int CommandPatchI2c(Context& context) {
    const std::vector<std::string>& a = context.options.arguments;
    if (a.size() != 2 || (a[0] != "write" && a[0] != "verify"))
        return Usage(context, "usage: quillon patch-i2c write|verify FILE");
    const bool write = a[0] == "write";
    if (const std::string problem = InputFileProblem(a[1]); !problem.empty()) context.err << "patch-i2c: " << problem << "\n";
    const std::u16string path = WidePath(a[1]);
    // The payload the progress adds up to: written and read back, or read back only.
    S37ReadSummary summary;
    // Null stands in for the record buffers, since just the summary is wanted here. It is read
    // before the device is opened.
    HandleS37Records(0, path.c_str(), nullptr, 0, nullptr, 0, &summary);

    Reporter report(context);
    OpenedDevice opened(context.options);
    if (opened.code() != kOk) {
        report.OpenFailure(opened.code());
        return report.Finish();
    }
    IDoDudurEreVoz& device = *CurrentDevice();
    // A write sends the payload and reads it back, so 1000 bytes make a total of 2000 and the bar
    // stands at 50% when the writing is done.
    PatchProgress progress{&context, summary.payloadBytes * (write ? 2 : 1), 0, 0, false};
    progress.terminal = StderrIsTerminal() && !context.options.json;
    // No progress lines beside a JSON answer.
    const ProgressCallback previous = device.SetProgressCallback(
        reinterpret_cast<std::uintptr_t>(&progress), context.options.json ? nullptr : &ShowPatchProgress);
    const ResultCode rc = device.EepromPatchFile(write ? kPatchWrite | kPatchVerify : kPatchVerify, path.c_str(), nullptr);
    // `progress` lives on this function's stack, so its address is removed from the device before
    // any of the returns below.
    device.SetProgressCallback(0, previous);
    if (progress.terminal) context.err << "\n";
    if (rc != kOk) {
        report.Failure("result", "Result", rc);
        return report.Finish();
    }
    report.Value("result", "Result", write ? "written and verified" : "verified");
    // The payload is counted once here, not doubled as in the progress total.
    report.Value("payloadBytes", "Payload bytes", summary.payloadBytes);
    return report.Finish();
}

void InfoAttachedChip(Reporter& report) {
    IDoDudurEreVoz* device = CurrentDevice();
    // A headset without a chip adds no items at all, rather than a list of failures.
    if (device == nullptr || device->IsI2cMemoryPresent() == 0) return;  // no chip behind an I2C tunnel
    using Text = ResultCode (*)(IDoDudurEreVoz&, char*, std::uint32_t);
    const struct { const char* label; const char* key; Text read; } fields[] = {
        {"Attached chip firmware version", "i2cFirmwareVersion",
         [](IDoDudurEreVoz& d, char* b, std::uint32_t s) { return d.DeviceGetFirmwareVersionString(b, s); }},
        {"Attached chip patch version", "i2cPatchVersion",
         [](IDoDudurEreVoz& d, char* b, std::uint32_t s) { return d.DeviceGetCurrentPatchVersionString(b, s); }},
        {"Attached chip default name", "i2cDefaultName",
         [](IDoDudurEreVoz& d, char* b, std::uint32_t s) { return d.DeviceGetDefaultNameString(b, s); }},
    };
    for (const auto& field : fields) {
        char text[128] = {};
        const ResultCode rc = field.read(*device, text, sizeof text - 1);
        // Once a chip is present, any code other than kOk is reported as a failure; there is no
        // "absent" case as in InfoDeviceStrings.
        if (rc == kOk) report.Value(field.key, field.label, std::string(text));
        else report.Failure(field.key, field.label, rc);
    }
    // The size goes in as bytes, not units: 256 - 2 = 254, which leaves the last zeroed unit as
    // terminator.
    char16_t product[128] = {};
    if (const ResultCode rc = device->GetProductString(product, sizeof product - sizeof(char16_t)); rc == kOk)
        report.Value("i2cProduct", "Attached chip product", Utf8(product));
    else
        report.Failure("i2cProduct", "Attached chip product", rc);
}

}  // namespace quillon::cli
