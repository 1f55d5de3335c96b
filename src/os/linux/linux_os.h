// SPDX-License-Identifier: MIT
// The Linux backend of os::Os: hidraw for reports, sysfs and usbfs for attributes and USB
// strings, the standard library for events, mutexes, threads and time. `Native()` is this backend
// with the real roots; tests build one over a fake sysfs tree.
//
// How the Win32 services map here:
// - HID interfaces: the nodes /sys/class/hidraw/hidrawN, in ascending N. A node whose report
//   descriptor has several top-level collections is listed once per collection, as Windows does:
//   "/dev/hidrawN" for the first and "/dev/hidrawN&colMM" (MM from 02) for the others; a handle
//   to a further collection reads only the input reports of its own report ids.
// - Overlapped I/O is emulated: a write is done at once; a read completes at once when a report
//   is queued, otherwise when the caller waits for its event (WaitForSingleObject,
//   GetOverlappedResult), which polls the node in short slices. Sharing modes do not exist.
// - After an unplug hidraw answers ENODEV, or EIO with POLLHUP; both are ERROR_DEVICE_NOT_CONNECTED.
// - USB strings: string descriptors through usbfs (GET_DESCRIPTOR, language 0x0409), with the
//   sysfs texts as fallback for manufacturer, product and serial. A device that is not on USB
//   (uhid, Bluetooth) has no USB strings. Version number: the USB device's bcdDevice, else 0.
// - The "Windows directory" is $XDG_RUNTIME_DIR/quillon, or /tmp/quillon-<uid> without it,
//   created private to the user on first use. Narrow paths are UTF-8; a backslash in a path the
//   library composes is taken as a separator.
// - The registry opens no key (ERROR_FILE_NOT_FOUND), so the IgnoreHWSerNum switch changes nothing.
// - Render endpoints: ALSA cards with a playback device; a USB card's id text carries its
//   vid/pid from /proc/asound/cardN/usbid. The form factor is not known (absent).
// - GetVersionEx: the kernel release (major.minor.patch), platform id 0 (not an NT system).
// - Device-interface notifications: inotify on the device folder, read by a thread of the
//   notification that sleeps in poll(). A hidraw node arrives once it exists and opens for
//   reading and writing (udev may set its mode or ACL just after the kernel made it), and goes
//   when it is deleted; each of its interface paths is reported.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/os.h"

namespace quillon::os::linux_backend {

// Where the backend looks for sysfs, device nodes and procfs; tests point these at a fake tree.
struct Roots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string proc = "/proc";
};

std::unique_ptr<Os> Create(const Roots& roots);

// Win32 numbers that only this backend produces (ERROR_BUSY, ERROR_DISK_FULL).
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorDiskFull = 112;

// errno as a Win32 error number. `deviceGone`: the device has been removed, so EIO means unplug.
std::uint32_t Win32FromErrno(int error, bool deviceGone = false);

// --- sysfs helpers ---------------------------------------------------------------------------
// Names "hidrawN" under <sys>/class/hidraw, ascending by N; empty when hidraw is absent.
std::vector<std::string> ListHidrawNodes(const std::string& sysRoot);
// The USB device directory above a HID device directory (one with busnum, devnum and
// descriptors), or "" when the HID device is not on USB.
std::string FindUsbDeviceDir(const std::string& hidDeviceDir);
bool ReadWholeFile(const std::string& path, std::string* content);

}  // namespace quillon::os::linux_backend
