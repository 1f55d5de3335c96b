// SPDX-License-Identifier: MIT
// errno mapping and sysfs lookups of the Linux backend.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "os/linux/linux_os.h"

namespace quillon::os::linux_backend {

// Translates Linux facts into the terms the backend works in: errno values into Win32 error codes,
// and sysfs directories into lists of hidraw nodes and the USB device behind a HID device. The
// functions keep no state and report failure by return value: an empty result, or false. EIO alone
// depends on deviceGone, since the number does not tell an unplugged device from a failed
// transfer.
std::uint32_t Win32FromErrno(int error, bool deviceGone) {
    switch (error) {
    case 0: return err::kSuccess;
    case EPERM: case EACCES: return err::kAccessDenied;
    case ENOENT: return err::kFileNotFound;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return err::kPathNotFound;
    case EBADF: return err::kInvalidHandle;
    case ENOMEM: return err::kNotEnoughMemory;
    case EEXIST: return err::kAlreadyExists;
    case EINVAL: case EFAULT: return err::kInvalidParameter;
    case ENODEV: case ENXIO: case ESHUTDOWN: return err::kDeviceNotConnected;
    case EIO: return deviceGone ? err::kDeviceNotConnected : err::kGenFailure;
    case EPIPE: case EPROTO: case EILSEQ: case EOVERFLOW: return err::kGenFailure;
    case ETIMEDOUT: return err::kTimeout;
    case ENOTTY: case ENOSYS: case EOPNOTSUPP: return err::kNotSupported;
    case EMSGSIZE: return err::kBadLength;
    case EINTR: case ECANCELED: return err::kOperationAborted;
    case EBUSY: return kErrorBusy;
    case ENOSPC: return kErrorDiskFull;
    default: return err::kGenFailure;
    }
}

// A file that cannot be opened leaves content as it was, so a caller may preset a default.
bool ReadWholeFile(const std::string& path, std::string* content) {
    // A sysfs attribute of a device that is leaving fails its read with ENODEV, which the
    // stream buffer reports by throwing.
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !in.bad();
    } catch (const std::ios_base::failure&) {
        return false;
    }
}

// A missing class directory sets ec and gives an empty list, the same as a machine without HID
// devices.
std::vector<std::string> ListHidrawNodes(const std::string& sysRoot) {
    std::vector<std::pair<unsigned long, std::string>> nodes;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(sysRoot + "/class/hidraw", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Needs at least one digit after the six letters, so a bare "hidraw" is skipped.
        if (name.size() <= 6 || name.compare(0, 6, "hidraw") != 0) continue;
        if (!std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        nodes.emplace_back(std::strtoul(name.c_str() + 6, nullptr, 10), name);
    }
    // Sorts by the number, so hidraw9 comes before hidraw10; sorting the names would reverse them.
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> names;
    for (auto& n : nodes) names.push_back(std::move(n.second));
    return names;
}

// The path is made canonical first because parent_path only cuts text: on a symbolic link such as
// /sys/class/hidraw/hidraw0/device it would climb the link's own folders.
std::string FindUsbDeviceDir(const std::string& hidDeviceDir) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::canonical(hidDeviceDir, ec);
    if (ec) return {};
    // HID device → USB interface → USB device; a hub or two above that is never the answer.
    for (int level = 0; level < 3 && dir.has_parent_path() && dir != dir.root_path(); ++level) {
        dir = dir.parent_path();
        if (std::filesystem::exists(dir / "busnum", ec) && std::filesystem::exists(dir / "devnum", ec) &&
            std::filesystem::exists(dir / "descriptors", ec))
            return dir.string();
    }
    return {};
}

}  // namespace quillon::os::linux_backend
