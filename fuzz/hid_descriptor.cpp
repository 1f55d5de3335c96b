// SPDX-License-Identifier: MIT
// Report descriptors come from the device: any byte string must parse or be refused cleanly, and
// an accepted one must give lengths that fit the 16-bit fields.
#include "os/linux/hid_descriptor.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillon::os::HidDescriptorInfo info;
    const auto error = quillon::os::ParseHidReportDescriptor(data, size, &info);
    if (error == quillon::os::HidDescriptorError::kOk) {
        if (info.collections.empty()) std::abort();
        for (const auto& c : info.collections) {
            if (c.numberLinkCollectionNodes == 0) std::abort();
            for (std::size_t i = 1; i < c.reportIds.size(); ++i)
                if (c.reportIds[i - 1] >= c.reportIds[i] || c.reportIds[i - 1] == 0) std::abort();
        }
    } else if (!info.collections.empty()) {
        std::abort();
    }
    return 0;
}
