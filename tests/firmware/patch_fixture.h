// SPDX-License-Identifier: MIT
// S37 patches for the patch engine's tests: records with their checksums, images with the layout
// fields an analysis reads, and a traced base-class device on a simulated memory chip.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_name.h"
#include "hid/device_fixture.h"
#include "hid/hid_log_capture.h"
#include "formats/s37_text.h"
#include "hid/patch_state.h"
#include "os/trace_os.h"

namespace quillon::testing {

using testing_support::LogCapture;

inline std::string S3(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    return testing_support::S3Record(address, data);
}

// The records of `image` (from address 0), 32 bytes each.
inline std::vector<std::string> ImageRecords(const std::vector<std::uint8_t>& image) {
    std::vector<std::string> lines;
    for (std::size_t a = 0; a < image.size(); a += 32)
        lines.push_back(S3(static_cast<std::uint32_t>(a),
                           std::vector<std::uint8_t>(image.begin() + a, image.begin() + std::min(a + 32, image.size()))));
    return lines;
}

// A VU20562-style image with layout version 1 and, when `serialAddress` is not 0, a serial-number
// descriptor pointer (the descriptor's length byte at that address when it lies in the image).
inline std::vector<std::uint8_t> LayoutImage(std::uint16_t serialAddress, std::uint8_t serialLength,
                                             std::size_t size = 0x200) {
    std::vector<std::uint8_t> image(size, 0);
    image[41] = 's';
    image[42] = 1;
    image[44] = 0x09;  // vendor 0x1209
    image[45] = 0x12;
    image[46] = 0x70;  // product 0x2070
    image[47] = 0x20;
    image[48] = 0x34;  // revision 0x1234
    image[49] = 0x12;
    image[56] = static_cast<std::uint8_t>(serialAddress);
    image[57] = static_cast<std::uint8_t>(serialAddress >> 8);
    if (serialAddress != 0 && serialAddress < size) image[serialAddress] = serialLength;
    return image;
}

inline std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// A file in a fresh folder of the system's temporary directory, removed with it.
class ScratchDir {
public:
    ScratchDir() {
        path_ = quillon::testing::UniqueTempPath("quillon_patch_");
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    std::u16string Write(const std::string& name, const std::string& contents) const {
        std::ofstream(path_ / name, std::ios::binary) << contents;
        return (path_ / name).u16string();
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One output report the chip received: command byte, chunk length and address (wide format).
struct SeenWrite {
    std::uint32_t address;
    std::uint32_t length;
};

class PatchOnChip : public DeviceOnChip {
protected:
    void SetUp() override { ProcessPatchState() = PatchState{}; }
    void TearDown() override {
        ProcessPatchState() = PatchState{};
        DeviceOnChip::TearDown();
    }

    ResultCode Apply(std::uint32_t memoryType, std::uint32_t options, const std::vector<std::string>& lines,
                     void* status = nullptr) {
        std::vector<const char*> pointers;
        for (const std::string& l : lines) pointers.push_back(l.c_str());
        return device->ApplyPatch(memoryType, options, nullptr, pointers.data(),
                                  static_cast<std::uint32_t>(pointers.size()), status);
    }

    // The write commands of the wide report format (write bit 0x40) in the chip's input, in order.
    std::vector<SeenWrite> WritesSeen() const {
        std::vector<SeenWrite> writes;
        for (const auto& r : model->chip().Received())
            if (r.size() > 4 && (r[1] & 0x40)) writes.push_back({static_cast<std::uint32_t>(r[3] << 8 | r[4]), r[2]});
        return writes;
    }

    ScratchDir scratch;
};

}  // namespace quillon::testing
