// SPDX-License-Identifier: MIT
// s37 check FILE [--chunks]: the record reader's verdict on a file, with its contiguous chunks.
// ptc info FILE [--partition 1|2|both]: the analysis an upgrade runs on a patch, without a device.
#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "cli/cli.h"
#include "firmware/ptc_container.h"
#include "firmware/upgrade.h"
#include "formats/s37_records.h"
#include "hid/device_base.h"
#include "hid/patch_state.h"

namespace quillon::cli {
namespace {

// Reports on firmware files without a device. CommandS37 passes a record file to the reader and
// can list its contiguous chunks; CommandPtc runs the patch analysis on an unconnected object,
// then takes the protected ranges from the process-wide patch state. Both hand results or a
// failure to a Reporter, whose Finish gives the exit code. ReportPatchStatistics and
// DeviceTypeName stand outside the unnamed namespace, so other commands can use them.
std::string Hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, v);
    return text;
}

// File types have their own numbering, not that of DeviceTypeName: 6 is a DE2089z patch here, but
// device type 6 is DE2198z.
const char* FileTypeName(std::uint32_t type) {
    static const char* const kNames[] = {"VU20562 patch", "RU2070v firmware", "RU2070v patch",
                                         "RU2077z patch", "ZO2076v patch",    "VE2085z patch",
                                         "DE2089z patch", "RI2098d patch",    "DE2198z patch"};
    return type < std::size(kNames) ? kNames[type] : "unknown";
}

// What both commands say of a file that reads well.
void ReportRecordCounts(Reporter& report, std::uint32_t s3, std::uint32_t s7, std::uint32_t payload,
                        std::uint64_t highest) {
    report.Value("s3Records", "S3 records", s3);
    report.Value("s7Records", "S7 records", s7);
    report.Value("payloadBytes", "Payload bytes", payload);
    report.Value("highestAddress", "Highest address", Hex(highest));
}

void ReportRecords(Reporter& report, std::uint32_t s3, std::uint32_t s7, std::uint32_t payload, std::uint64_t highest) {
    report.Value("result", "Result", ResultMessage(kOk));
    ReportRecordCounts(report, s3, s7, payload, highest);
}

}  // namespace

// Writes no result line, so a caller that wants one must report it first, as CommandPtc does.
void ReportPatchStatistics(Reporter& report, const S37FileStats& stats) {
    ReportRecordCounts(report, stats.s3Count, stats.s7Count, stats.payloadBytes, HighestAddress(stats));
    report.Value("magicCount", "Magic bytes", stats.magicCount);
    report.Value("deviceType", "Device type", DeviceTypeName(stats.deviceType));
    report.Value("fileType", "File type", FileTypeName(stats.fileType));
    report.Value("layoutVersion", "Layout version", stats.LayoutVersion);
    // Below layout version 1 these fields are left out altogether, rather than shown with values
    // that could be taken for real ones.
    if (stats.LayoutVersion >= 1) {
        report.Value("layoutSignature", "Layout signature", Hex(stats.LayoutSignature));
        report.Value("vendorId", "Vendor ID", Hex(stats.VendorID));
        report.Value("productId", "Product ID", Hex(stats.ProductID));
        report.Value("revisionId", "Revision ID", Hex(stats.RevisionID));
        report.Value("serialNumberAddress", "Serial number string address", Hex(stats.SerialNumberStringAddress));
        report.Value("serialNumberLength", "Serial number string length", stats.SerialNumberStringLength);
    }
}

// The index is the row number in the signature table, so both must keep one order. A negative type
// cast to unsigned becomes a huge number and gives "unknown".
const char* DeviceTypeName(std::uint32_t type) {
    static const char* const kNames[] = {"VU20562", "RU2070v", "RU2077z", "ZO2076v", "VE2085z",
                                         "DE2089z", "DE2198z", "RI2098d", "VA20805"};
    return type < std::size(kNames) ? kNames[type] : "unknown";
}

int CommandS37(Context& context) {
    const std::vector<std::string>& a = context.options.arguments;
    const bool chunks = a.size() == 3 && a[2] == "--chunks";
    // The empty test comes first, because a[0] is read right after it.
    if (a.empty() || a[0] != "check" || (a.size() != 2 && !chunks))
        return Usage(context, "usage: quillon s37 check FILE [--chunks]");

    const std::u16string path = WidePath(a[1]);
    S37ChunkBuffer buffer;
    S37ReadSummary summary;
    // The buffer and its size are passed only in chunk mode; otherwise the reader gets null and 0.
    const ResultCode rc = HandleS37Records(chunks ? kS37ChunkMode : 0, path.c_str(), nullptr, 0, chunks ? &buffer : nullptr,
                                           chunks ? sizeof buffer : 0, &summary);
    Reporter report(context);
    if (rc != kOk) {
        report.Failure("result", "Result", rc);
        if (summary.failedLine != 0) report.Value("line", "Line", summary.failedLine);
        return report.Finish();
    }
    ReportRecords(report, summary.s3Records, summary.s7Records, summary.payloadBytes, summary.highestAddress);
    if (chunks) {
        Json list = Json::MakeArray();
        std::vector<std::string> lines;
        // With a count of 0 the walk does not start, so bufferStart is used only when there are
        // chunks.
        for (const S37Chunk* c = buffer.chunkCount ? buffer.bufferStart : nullptr; c; c = c->next) {
            list.Push(Json::MakeObject().Set("start", c->startAddress).Set("length", c->length));
            lines.push_back("start " + Hex(c->startAddress) + ", length " + std::to_string(c->length));
        }
        report.List("chunks", "Chunks", std::move(list), lines);
        // Comes after the walk: the list and the lines hold copies of the numbers, not pointers to
        // the chunks.
        FreeS37Chunks(&buffer);
    }
    return report.Finish();
}

int CommandPtc(Context& context) {
    const std::vector<std::string>& a = context.options.arguments;
    PtcPartitions partitions;
    // Tells an explicit choice from none: "both" leaves partitions as it was but still passes it
    // to the analysis, while no option passes null.
    bool forced = false;
    if (a.size() == 4 && a[2] == "--partition") {
        forced = true;
        if (a[3] == "1") partitions.second = false;
        else if (a[3] == "2") partitions.first = false;
        else if (a[3] != "both") forced = false;
        if (!forced) return Usage(context, "ptc info: --partition takes 1, 2 or both");
    }
    // Accepts two arguments, or four with a valid partition; the size test guards a[0].
    if (a.size() < 2 || a[0] != "info" || (a.size() != 2 && !forced))
        return Usage(context, "usage: quillon ptc info FILE [--partition 1|2|both]");

    // The object an upgrade analyses with: connected to nothing.
    auto* analyser = new DoDudurEreVozice();
    S37FileStats stats;
    const ResultCode rc = AnalysePatchFile(*analyser, WidePath(a[1]).c_str(), &stats, 0, nullptr,
                                           forced ? &partitions : nullptr);
    // Done before the result is looked at, so the failure path frees the object too.
    analyser->Destroy(kDestroyDelete);
    Reporter report(context);
    if (rc != kOk) {
        report.Failure("result", "Result", rc);
        return report.Finish();
    }
    report.Value("result", "Result", ResultMessage(kOk));
    ReportPatchStatistics(report, stats);
    Json ranges = Json::MakeArray();
    std::vector<std::string> lines;
    // The table belongs to the process state, not to the analyser, so it can be read after
    // Destroy. Another analysis in between could replace its contents.
    const IgnoreRangeTable& table = ProcessPatchState().ignoreRanges;
    for (std::uint32_t i = 0; i < table.count(); ++i) {
        const IgnoredRange& r = table.entry(i);
        // The count covers slots, and a slot not in use holds no range to report.
        if (!r.inUse) continue;
        ranges.Push(Json::MakeObject().Set("first", r.first).Set("last", r.last));
        lines.push_back(Hex(r.first) + " to " + Hex(r.last));
    }
    report.List("protectedRanges", "Protected ranges", std::move(ranges), lines);
    return report.Finish();
}

}  // namespace quillon::cli
