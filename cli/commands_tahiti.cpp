// SPDX-License-Identifier: MIT
// tahiti-download: the Tahiti part's firmware download (operation 123 of the open device),
// with a progress line per sector written.
// tahiti build-sample: a synthetic bootloader and image pair that the simulated part accepts.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "api/open_device.h"
#include "base/result_codes.h"
#include "cli/cli.h"
#include "hid/device.h"
#include "quillon/quillon.h"
#include "sim/models/tahiti_part.h"

namespace quillon::cli {
namespace {

// Downloads a bootloader and an image to the Tahiti part of an opened device, and writes a sample
// pair of such files for the simulated part. The download command parses options and two file
// names, works out a progress total from the image size, opens the device and registers a callback
// that prints progress. The callback reaches its Progress through an integer context, and that
// object is a local of the command, so the callback is removed once the transfer returns. The
// sample command needs no device.
constexpr std::uint32_t kSectorBytes = 4096;

struct Progress {
    Context* context;
    std::uint32_t total;  // bytes the last progress value reaches
};

// In JSON mode nothing is printed here, so the progress lines do not mix with the JSON value on
// the same stream.
std::int32_t ShowProgress(std::uintptr_t context, std::uint32_t done, TransferStatus*) {
    auto* p = reinterpret_cast<Progress*>(context);
    if (!p->context->options.json) {
        // The 64-bit factor keeps 100 * done from overflowing 32 bits, which would happen above
        // 42,949,672 bytes. With 4096 of 12288 bytes done the result is 33. A total of 0 stands
        // for an unknown size and shows 100.
        const std::uint32_t percent = p->total ? static_cast<std::uint32_t>(100ull * done / p->total) : 100;
        p->context->out << "progress: " << done << " / " << p->total << " bytes (" << percent << "%)\n";
        p->context->out.flush();
    }
    return 0;
}

bool WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

}  // namespace

int CommandTahitiDownload(Context& c) {
    const auto& args = c.options.arguments;
    std::vector<std::string> files;
    std::uint32_t eraseMode = 0, bootSelect = 1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--erase-mode" || args[i] == "--boot-select") {
            const bool erase = args[i] == "--erase-mode";
            if (i + 1 >= args.size() || !ParseNumber(args[i + 1], erase ? 2 : 1, erase ? &eraseMode : &bootSelect))
                return Usage(c, "tahiti-download takes --erase-mode 0|1|2 and --boot-select 0|1");
            ++i;
        } else if (args[i].rfind("--", 0) == 0) {
            return Usage(c, "unknown option " + args[i]);
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 2) return Usage(c, "tahiti-download takes BOOTLOADER.bin IMAGE.img");
    for (const std::string& file : files)
        if (const std::string problem = InputFileProblem(file); !problem.empty()) c.err << "tahiti-download: " << problem << "\n";

    std::error_code ec;
    const std::uintmax_t imageSize = std::filesystem::file_size(files[1], ec);
    Progress progress{&c, ec ? 0u : static_cast<std::uint32_t>((imageSize / kSectorBytes + 1) * kSectorBytes)};

    OpenedDevice opened(c.options);
    if (opened.code() != kOk) return Failure(c, "openDevice", opened.code());
    IDoDudurEreVoz* device = CurrentDevice();
    if (device == nullptr) return Failure(c, "tahiti-download", kDeviceNotFound);

    const std::u16string boot = WidePath(files[0]), image = WidePath(files[1]);
    device->SetProgressCallback(reinterpret_cast<std::uintptr_t>(&progress), &ShowProgress);
    const ResultCode rc =
        device->EepromPatchI2C(boot.c_str(), image.c_str(), eraseMode, static_cast<std::uint8_t>(bootSelect));
    device->SetProgressCallback(0, nullptr);
    if (rc != kOk) return Failure(c, "tahiti-download", rc);

    char version[64] = {};
    const ResultCode versionCode = device->DeviceGetTahitiFirmwareVersionString(version, sizeof version);
    if (c.options.json) {
        PrintJson(c, Json::MakeObject()
                         .Set("downloaded", true)
                         .Set("tahitiFirmwareVersion", versionCode == kOk ? Json(std::string(version))
                                                                          : Json(ErrorJson(versionCode))));
    } else {
        c.out << "Tahiti firmware downloaded\n";
        (versionCode == kOk ? c.out : c.err)
            << "Tahiti firmware version: " << (versionCode == kOk ? std::string(version) : ErrorText(versionCode)) << "\n";
    }
    return kExitOk;
}

int CommandTahiti(Context& c) {
    const auto& args = c.options.arguments;
    if (args.size() != 2 || args[0] != "build-sample") return Usage(c, "tahiti takes: build-sample DIR");
    const std::filesystem::path dir = args[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path boot = dir / "tahiti_loader.bin", image = dir / "tahiti_image.img";
    // Both paths are checked before either file is written. An error from creating the directory
    // waits in ec until after this loop, so the more exact message about a file comes first.
    for (const std::filesystem::path& file : {boot, image})
        if (const std::string problem = OutputFileProblem(file.string()); !problem.empty()) {
            c.err << "quillon: " << problem << "\n";
            return kExitDeviceFailure;
        }
    if (ec || !WriteFile(boot, sim::BuildTahitiBootloader(true, 6000)) ||
        !WriteFile(image, sim::BuildTahitiImage(0, 4, {1, 0, 8, 0}, 1000))) {
        c.err << "quillon: cannot write the sample files in " << dir.string() << "\n";
        return kExitDeviceFailure;
    }
    if (c.options.json) {
        PrintJson(c, Json::MakeObject().Set("bootloader", boot.string()).Set("image", image.string()));
    } else {
        c.out << "bootloader: " << boot.string() << "\n";
        c.out << "image: " << image.string() << " (version 1.0.8.0)\n";
    }
    return kExitOk;
}

}  // namespace quillon::cli
