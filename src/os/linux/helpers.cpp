// errno mapping, sysfs lookups and UTF conversions of the Linux backend.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "os/linux/linux_os.h"

namespace quillon::os::linux_backend {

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

std::vector<std::string> ListHidrawNodes(const std::string& sysRoot) {
    std::vector<std::pair<unsigned long, std::string>> nodes;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(sysRoot + "/class/hidraw", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= 6 || name.compare(0, 6, "hidraw") != 0) continue;
        if (!std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        nodes.emplace_back(std::strtoul(name.c_str() + 6, nullptr, 10), name);
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> names;
    for (auto& n : nodes) names.push_back(std::move(n.second));
    return names;
}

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

std::u16string Utf16FromUtf8(const char* text, std::size_t length) {
    std::u16string out;
    out.reserve(length);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char c = s[i];
        if (c < 0x80) { out.push_back(c); ++i; continue; }
        // Sequence length and the range of the second byte: this rules out overlong forms,
        // surrogates and values past U+10FFFF.
        int extra = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) extra = 1;
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
        char32_t cp = extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        std::size_t j = i + 1;
        int k = 0;
        for (; k < extra && j < length; ++k, ++j) {
            const unsigned char b = s[j];
            if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (extra == 0 || k < extra) {  // one replacement for the maximal invalid part
            out.push_back(0xFFFD);
            i = std::max(i + 1, j);
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return out;
}

std::string Utf8FromUtf16(const char16_t* text) {
    std::string out;
    for (std::size_t i = 0; text[i]; ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) out.push_back(static_cast<char>(cp));
        else if (cp < 0x800) { out.push_back(static_cast<char>(0xC0 | (cp >> 6))); out.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
        else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace quillon::os::linux_backend
