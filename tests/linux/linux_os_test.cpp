// SPDX-License-Identifier: MIT
#include "os/linux/linux_os.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "os/utf.h"

namespace quillon::os {
namespace {

namespace fs = std::filesystem;
using linux_backend::Roots;

// A scratch directory standing in for /sys, /dev and /proc.
class FakeTree {
public:
    FakeTree() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/quillon-linux-test-XXXXXX";
        root_ = ::mkdtemp(pattern);
        roots_ = {root_ + "/sys", root_ + "/dev", root_ + "/proc"};
        // Made here so that a tree without any node still has the class folder to list.
        fs::create_directories(roots_.sys + "/class/hidraw");
        fs::create_directories(roots_.dev);
        fs::create_directories(roots_.proc);
    }
    ~FakeTree() {
        // With an error code remove_all does not throw, which would end the process from inside a
        // destructor. It removes the links under class/hidraw without following them.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void Write(const std::string& path, const std::string& content) const {
        // The path starts with a slash and is appended as text. Joining it with the path operator
        // / would drop the root and write to the real /sys or /proc.
        fs::create_directories(fs::path(root_ + path).parent_path());
        std::ofstream(root_ + path, std::ios::binary) << content;
    }
    // A hidraw node whose HID device lives at `hidDir` (under the fake /sys/devices).
    void AddHidraw(const std::string& name, const std::string& hidDir, const std::string& descriptor) const {
        // Only the sysfs side is made: the HID device folder with its descriptor, and the class
        // entry whose "device" link leads to it. The node in the dev folder is left to the tests
        // that open or watch it.
        fs::create_directories(root_ + hidDir);
        Write(hidDir + "/report_descriptor", descriptor);
        fs::create_directories(roots_.sys + "/class/hidraw/" + name);
        fs::create_directory_symlink(root_ + hidDir, roots_.sys + "/class/hidraw/" + name + "/device");
    }
    const std::string& root() const { return root_; }
    const Roots& roots() const { return roots_; }

private:
    std::string root_;
    Roots roots_;
};

// Built from a range and not from a C string, so that zero bytes in a descriptor survive.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

const std::string kHeadsetDescriptor = Bytes({0x06, 0x53, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95,
                                              0x3D, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0});
// A consumer collection with report 1, then the vendor collection with report 2. The second sets
// no Report Size; the 8 bits of the first carry over.
const std::string kTwoCollections = Bytes({0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x01,
                                           0x09, 0xE9, 0x81, 0x02, 0xC0, 0x06, 0x53, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                                           0x85, 0x02, 0x95, 0x3D, 0x09, 0x01, 0x81, 0x02, 0xC0});

// Walks a device set the way a Windows program does: open the set, ask for members by index until
// the end is reported, and fetch each path in two calls, the first for its size and the second for
// its text.
std::vector<std::u16string> EnumeratePaths(Os& os) {
    std::vector<std::u16string> paths;
    const Guid guid = os.HidD_GetHidGuid();
    const Handle set = os.SetupDiGetClassDevs(guid);
    EXPECT_NE(set, kInvalidHandle);
    for (std::uint32_t i = 0;; ++i) {
        DeviceInterfaceData data;
        if (!os.SetupDiEnumDeviceInterfaces(set, guid, i, &data)) {
            EXPECT_EQ(os.GetLastError(), err::kNoMoreItems);
            break;
        }
        std::uint32_t required = 0;
        EXPECT_FALSE(os.SetupDiGetDeviceInterfaceDetail(set, data, nullptr, 0, &required));
        EXPECT_EQ(os.GetLastError(), err::kInsufficientBuffer);
        // Sizes are in bytes and include the terminator. A path of 12 characters needs 26 bytes,
        // so 13 units are allotted and the last one is cut off again below.
        std::u16string path(required / 2, u'\0');
        EXPECT_TRUE(os.SetupDiGetDeviceInterfaceDetail(set, data, path.data(), required, &required));
        path.resize(required / 2 - 1);
        paths.push_back(path);
    }
    EXPECT_TRUE(os.SetupDiDestroyDeviceInfoList(set));
    // A second destroy must fail: the first one has ended the handle.
    EXPECT_FALSE(os.SetupDiDestroyDeviceInfoList(set));
    return paths;
}

std::u16string U16(const std::string& s) { return Utf16FromUtf8(s.data(), s.size()); }

TEST(LinuxEnumeration, NativeSetListsEveryHidrawNode) {
    // On a machine without HID devices (this build machine) the set opens, is empty and ends
    // with ERROR_NO_MORE_ITEMS; elsewhere each node is listed at least once.
    const std::size_t nodes = linux_backend::ListHidrawNodes("/sys").size();
    // At least, not exactly, as many paths as nodes: a node with several top-level collections
    // yields one path for each.
    const std::vector<std::u16string> paths = EnumeratePaths(Native());
    if (nodes == 0) EXPECT_TRUE(paths.empty());
    else EXPECT_GE(paths.size(), nodes);
}

TEST(LinuxEnumeration, NodesInNumericOrderOneMemberPerTopLevelCollection) {
    FakeTree tree;
    // Added out of order on purpose. Sorted as text, hidraw10 would come before hidraw2.
    tree.AddHidraw("hidraw10", "/sys/devices/virtual/misc/uhid/0003:1209:0001.000B", kTwoCollections);
    tree.AddHidraw("hidraw2", "/sys/devices/virtual/misc/uhid/0003:1209:0001.0003", kHeadsetDescriptor);
    // The descriptor ends a collection that was never opened. The node is still expected in the
    // list, once and under its plain name, so a parse failure must not hide it.
    tree.AddHidraw("hidraw3", "/sys/devices/virtual/misc/uhid/0003:1209:0001.0004", Bytes({0xC0}));  // malformed
    // An entry of the class folder that is not named like a node; it must not show up as a member.
    fs::create_directories(tree.roots().sys + "/class/hidraw/other");
    const auto os = linux_backend::Create(tree.roots());
    const std::string dev = tree.roots().dev;
    // The first collection keeps the bare node path and later ones get a suffix with their number,
    // so a node with one collection has no suffix at all.
    const std::vector<std::u16string> expected = {U16(dev + "/hidraw2"), U16(dev + "/hidraw3"), U16(dev + "/hidraw10"),
                                                  U16(dev + "/hidraw10&col02")};
    EXPECT_EQ(EnumeratePaths(*os), expected);

    // Another class has no members; a stale member reference is refused.
    const Handle set = os->SetupDiGetClassDevs(Guid{1, 2, 3, {}});
    DeviceInterfaceData data;
    EXPECT_FALSE(os->SetupDiEnumDeviceInterfaces(set, Guid{1, 2, 3, {}}, 0, &data));
    EXPECT_EQ(os->GetLastError(), err::kNoMoreItems);
    // The member data carries its reference in this field. The set is empty, so 7 cannot match a
    // member, and even the call that only asks for the size has to refuse it.
    data.reserved = 7;
    std::uint32_t required = 0;
    EXPECT_FALSE(os->SetupDiGetDeviceInterfaceDetail(set, data, nullptr, 0, &required));
    EXPECT_EQ(os->GetLastError(), err::kInvalidParameter);
    EXPECT_TRUE(os->SetupDiDestroyDeviceInfoList(set));
}

TEST(LinuxEnumeration, UsbDeviceFoundAboveTheInterfaceOnly) {
    FakeTree tree;
    const std::string usb = "/sys/devices/pci0000:00/usb1/1-2";
    // These files sit in the folder of the USB device, while the HID device lies two levels
    // further down, below the interface folder 1-2:1.3. The search has to climb past the
    // interface. A USB device descriptor is 18 bytes long.
    tree.Write(usb + "/busnum", "1\n");
    tree.Write(usb + "/devnum", "5\n");
    tree.Write(usb + "/descriptors", std::string(18, '\0'));
    tree.AddHidraw("hidraw0", usb + "/1-2:1.3/0003:1209:0001.0001", kHeadsetDescriptor);
    tree.AddHidraw("hidraw1", "/sys/devices/virtual/misc/uhid/0003:1209:0001.0002", kHeadsetDescriptor);
    // Compared with the canonical path, because the search starts at a symbolic link and the
    // temporary folder may itself be reached through one.
    EXPECT_EQ(linux_backend::FindUsbDeviceDir(tree.roots().sys + "/class/hidraw/hidraw0/device"), fs::canonical(tree.root() + usb).string());
    // A virtual device has no USB folder above it. The answer is an empty string, the same as for
    // a path that does not exist.
    EXPECT_EQ(linux_backend::FindUsbDeviceDir(tree.roots().sys + "/class/hidraw/hidraw1/device"), "");
    EXPECT_EQ(linux_backend::FindUsbDeviceDir(tree.roots().sys + "/class/hidraw/missing/device"), "");
}

// --- device-interface notifications: inotify on the device folder -----------------------------

// The changes a notification holds after its event was set within `ms`, as "+path" / "-path".
std::vector<std::u16string> Changes(Os& os, Handle notification, Handle event, std::uint32_t ms = 5000) {
    std::vector<std::u16string> seen;
    // The empty result doubles as "nothing happened", which is how the callers prove silence with
    // a short timeout. Their event resets itself, so this wait consumes the signal and the loop
    // below must then drain all changes.
    if (os.WaitForSingleObject(event, ms) != kWaitObject0) return seen;
    DeviceInterfaceChange change;
    while (os.GetDeviceInterfaceChange(notification, &change)) seen.push_back((change.arrival ? u"+" : u"-") + change.path);
    EXPECT_EQ(os.GetLastError(), err::kNoMoreItems);
    return seen;
}

void Touch(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
    // ASSERT leaves this helper only; the calling test goes on after it.
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

TEST(LinuxDeviceChanges, NodesComingAndGoingAreReportedForEachCollection) {
    FakeTree tree;
    const std::string dev = tree.roots().dev;
    tree.AddHidraw("hidraw1", "/sys/devices/virtual/misc/uhid/0003:1209:0001.0001", kHeadsetDescriptor);
    // This node exists before the registration, so it must not be announced as an arrival. It is
    // absent from the first list of changes below.
    Touch(dev + "/hidraw1", 0600);
    const auto os = linux_backend::Create(tree.roots());
    const Handle event = os->CreateEvent(false, false);
    Guid other = os->HidD_GetHidGuid();
    // One flipped bit makes it a class other than HID. Registering for it is an error, whereas
    // enumerating a foreign class merely finds nothing.
    other.data2 ^= 1;
    EXPECT_EQ(os->RegisterDeviceInterfaceNotification(other, event), kInvalidHandle);
    EXPECT_EQ(os->GetLastError(), err::kNotSupported);
    const Handle n = os->RegisterDeviceInterfaceNotification(os->HidD_GetHidGuid(), event);
    ASSERT_NE(n, kInvalidHandle);

    // Made as the kernel makes a device: its sysfs entry first, then the node.
    tree.AddHidraw("hidraw7", "/sys/devices/virtual/misc/uhid/0003:1209:0001.0007", kTwoCollections);
    Touch(dev + "/hidraw7", 0600);
    EXPECT_EQ(Changes(*os, n, event), (std::vector<std::u16string>{U16("+" + dev + "/hidraw7"),
                                                                   U16("+" + dev + "/hidraw7&col02")}));
    // Other files of the folder are no HID interfaces; a node's new mode is no new arrival.
    Touch(dev + "/ttyS0", 0600);
    Touch(dev + "/hidrawx", 0600);
    ASSERT_EQ(::chmod((dev + "/hidraw7").c_str(), 0660), 0);
    // The whole 100 ms pass here when all is well, since the event must stay unset.
    EXPECT_TRUE(Changes(*os, n, event, 100).empty());

    ASSERT_EQ(::unlink((dev + "/hidraw7").c_str()), 0);
    EXPECT_EQ(Changes(*os, n, event), (std::vector<std::u16string>{U16("-" + dev + "/hidraw7"),
                                                                   U16("-" + dev + "/hidraw7&col02")}));
    ASSERT_EQ(::unlink((dev + "/hidraw1").c_str()), 0);  // there before the registration: its going is news
    EXPECT_EQ(Changes(*os, n, event), (std::vector<std::u16string>{U16("-" + dev + "/hidraw1")}));

    // The refused CloseHandle must leave the notification intact, as the unregistration after it
    // has to succeed. After that the handle is dead for both functions.
    EXPECT_FALSE(os->CloseHandle(n));  // closed by its own function only
    EXPECT_TRUE(os->UnregisterDeviceInterfaceNotification(n));
    DeviceInterfaceChange change;
    EXPECT_FALSE(os->GetDeviceInterfaceChange(n, &change));
    EXPECT_EQ(os->GetLastError(), err::kInvalidHandle);
    EXPECT_FALSE(os->UnregisterDeviceInterfaceNotification(n));
    os->CloseHandle(event);
}

// A node that cannot be opened yet (udev has not given the user access) arrives when it can.
// Run as another user when the test runs as root, for whom every node can be opened.
TEST(LinuxDeviceChanges, ANodeArrivesOnceItCanBeOpened) {
    FakeTree tree;
    const std::string dev = tree.roots().dev;
    tree.AddHidraw("hidraw4", "/sys/devices/virtual/misc/uhid/0003:1209:0001.0004", kHeadsetDescriptor);
    // mkdtemp makes the folder for its owner alone. The unprivileged child has to pass through the
    // root and create a node in the dev folder.
    ASSERT_EQ(::chmod(dev.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
    // Returns a bool, because in the forked child a failed assertion would not reach the parent;
    // the exit status is all that does. The steps depend on their order: register first, then
    // create the node without access, then grant it.
    auto check = [&]() -> bool {
        const auto os = linux_backend::Create(tree.roots());
        const Handle event = os->CreateEvent(false, false);
        const Handle n = os->RegisterDeviceInterfaceNotification(os->HidD_GetHidGuid(), event);
        if (n == kInvalidHandle) return false;
        // Mode 0 does not hinder the call that creates the file, only later opens. The node is
        // there but cannot be opened, as before udev has done its work.
        const int fd = ::open((dev + "/hidraw4").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0);
        if (fd < 0) return false;
        ::close(fd);
        // No arrival may be reported while the node is closed to this user. The chmod after it
        // changes attributes only, so the arrival has to come from that and not from a new name.
        const bool early = !Changes(*os, n, event, 100).empty();
        if (::chmod((dev + "/hidraw4").c_str(), 0600) != 0) return false;
        const bool arrived = Changes(*os, n, event) == std::vector<std::u16string>{U16("+" + dev + "/hidraw4")};
        os->UnregisterDeviceInterfaceNotification(n);
        return !early && arrived;
    };
    if (::getuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group goes first, since the process may no longer change it once it has given up root.
    // _exit skips the destructors, so the child does not delete the tree that the parent still
    // uses.
    if (child == 0) _exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && check() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(LinuxFiles, MissingNodesAndCollectionsAreNotFound) {
    FakeTree tree;
    const auto os = linux_backend::Create(tree.roots());
    const std::string dev = tree.roots().dev;
    // The fake dev folder is empty, so all four fail the same way: a plain name, a numbered
    // collection of a missing node, and a suffix without a number.
    for (const std::string& path : {dev + "/hidraw9", dev + "/hidraw9&col02", dev + "/null&col01", dev + "/null&colx"}) {
        EXPECT_EQ(os->CreateFile(U16(path).c_str(), kAccessNone, kShareRead | kShareWrite, false), kInvalidHandle) << path;
        EXPECT_EQ(os->GetLastError(), err::kFileNotFound) << path;
    }
    EXPECT_FALSE(os->CloseHandle(0x1234));
    EXPECT_EQ(os->GetLastError(), err::kInvalidHandle);
}

TEST(LinuxFiles, NewFilesAreCreatedExclusivelyAndPrivately) {
    FakeTree tree;
    const auto os = linux_backend::Create(tree.roots());
    const std::string dir = tree.root();
    const std::u16string path = U16(dir + "\\new.ptc");  // Windows separators are mapped
    std::FILE* f = os->CreateNewFile(path.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_GT(std::fputs("S70500000000FA\n", f), 0);
    EXPECT_EQ(std::fclose(f), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/new.ptc").c_str(), &st), 0);
    // Exactly 0600: nobody but the owner can read or write the new file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The existing file must be neither reused nor emptied. The error is kFileExists, while
    // CreateDirectory answers kAlreadyExists in the same situation.
    EXPECT_EQ(os->CreateNewFile(path.c_str()), nullptr);
    EXPECT_EQ(os->GetLastError(), err::kFileExists);

    // A link planted under the name is not followed, even when it points nowhere yet.
    ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/planted.ptc").c_str()), 0);
    EXPECT_EQ(os->CreateNewFile(U16(dir + "/planted.ptc").c_str()), nullptr);
    EXPECT_EQ(os->GetLastError(), err::kFileExists);
    // Had the link been followed, the file would have been created at its target.
    EXPECT_FALSE(std::filesystem::exists(dir + "/target"));

    EXPECT_TRUE(os->DeleteFile(path.c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir + "/new.ptc"));
    // Deleting uses the same path with the backslash, so the mapping holds for this call as well.
    // The second attempt finds nothing.
    EXPECT_FALSE(os->DeleteFile(path.c_str()));
    EXPECT_EQ(os->GetLastError(), err::kFileNotFound);
}

// Overlapped reads over a FIFO in place of a hidraw node: the emulation does not care what the
// node is, and a FIFO lets the test deliver "reports" whenever it likes.
class LinuxOverlapped : public ::testing::Test {
protected:
    void SetUp() override {
        os_ = linux_backend::Create(tree_.roots());
        const std::string path = tree_.roots().dev + "/hidraw0";
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Opened for reading and writing, for on Linux a FIFO opened both ways does not wait for
        // another end. The last argument makes this handle overlapped; the writer is an ordinary
        // one whose writes finish within the call.
        file_ = os_->CreateFile(U16(path).c_str(), kGenericRead | kGenericWrite, kShareRead | kShareWrite, true);
        ASSERT_NE(file_, kInvalidHandle);
        writer_ = os_->CreateFile(U16(path).c_str(), kGenericRead | kGenericWrite, kShareRead | kShareWrite, false);
        ASSERT_NE(writer_, kInvalidHandle);
        // Manual reset and signalled from the start, so that a test can tell whether starting a
        // read clears the event.
        ov_.event = os_->CreateEvent(true, true);
        ASSERT_NE(ov_.event, kInvalidHandle);
    }
    void TearDown() override {
        // Closing the handle ends a read that is still pending, before the buffer and the
        // overlapped structure it refers to are destroyed. The results are ignored, as a test may
        // have closed the handle already.
        os_->CloseHandle(file_);
        os_->CloseHandle(writer_);
        os_->CloseHandle(ov_.event);
    }
    void StartPendingRead() {
        // With nothing to read the call returns false and kIoPending, which is no failure but the
        // sign that the request is under way. The count is null because it is not known yet.
        ASSERT_FALSE(os_->ReadFile(file_, buffer_, sizeof buffer_, nullptr, &ov_));
        ASSERT_EQ(os_->GetLastError(), err::kIoPending);
    }
    void Deliver(const std::string& bytes) {
        std::uint32_t written = 0;
        ASSERT_TRUE(os_->WriteFile(writer_, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written, nullptr));
        // A report goes out in a single write. Split in two, it could reach the reader as two
        // reports.
        ASSERT_EQ(written, bytes.size());
    }

    // Declared before the Os, so it is destroyed after it: the folder is still there while the
    // backend shuts down.
    FakeTree tree_;
    std::unique_ptr<Os> os_;
    Handle file_ = kInvalidHandle, writer_ = kInvalidHandle;
    Overlapped ov_;
    std::uint8_t buffer_[62] = {};
};

TEST_F(LinuxOverlapped, ReadPendsUntilAReportArrivesAndTheWaitCompletesIt) {
    StartPendingRead();
    EXPECT_EQ(os_->WaitForSingleObject(ov_.event, 5), kWaitTimeout);  // starting cleared the event
    std::uint32_t n = 99;
    // Asked without waiting, a request that is still open gives kIoIncomplete, not kIoPending as
    // when it was started.
    EXPECT_FALSE(os_->GetOverlappedResult(file_, &ov_, &n, false));
    EXPECT_EQ(os_->GetLastError(), err::kIoIncomplete);

    // The delay lets the main thread reach its wait first, so the report arrives while it is
    // blocked.
    std::thread late([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); Deliver("\x01report"); });
    EXPECT_EQ(os_->WaitForSingleObject(ov_.event, 5000), kWaitObject0);
    late.join();
    EXPECT_TRUE(os_->GetOverlappedResult(file_, &ov_, &n, false));
    // One id byte and the six letters of "report".
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_), n), "\x01report");
}

TEST_F(LinuxOverlapped, QueuedReportCompletesAtOnce) {
    Deliver("\x01now");
    std::uint32_t n = 0;
    // The report is there before the read starts, so the call returns true and fills in the count
    // itself. The event is set and the result can be fetched all the same, so a caller that waits
    // in either case still works.
    EXPECT_TRUE(os_->ReadFile(file_, buffer_, sizeof buffer_, &n, &ov_));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(os_->WaitForSingleObject(ov_.event, 0), kWaitObject0);
    EXPECT_TRUE(os_->GetOverlappedResult(file_, &ov_, &n, false));
    EXPECT_EQ(n, 4u);
}

// What waits on the node is dropped at once; the next read waits for a report sent afterwards.
TEST_F(LinuxOverlapped, FlushDropsWhatWaitsWithoutWaiting) {
    Deliver("\x01stale");
    EXPECT_TRUE(os_->HidD_FlushQueue(file_));
    EXPECT_TRUE(os_->HidD_FlushQueue(file_));  // nothing left: still at once
    // This also proves the flush: had the stale report been left, the read would have completed at
    // once instead of pending.
    StartPendingRead();
    Deliver("\x01fresh");
    ASSERT_EQ(os_->WaitForSingleObject(ov_.event, 5000), kWaitObject0);
    std::uint32_t n = 0;
    EXPECT_TRUE(os_->GetOverlappedResult(file_, &ov_, &n, false));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_), n), "\x01fresh");
    EXPECT_FALSE(os_->HidD_FlushQueue(kInvalidHandle));
    EXPECT_EQ(os_->GetLastError(), err::kInvalidHandle);
}

TEST_F(LinuxOverlapped, CancellationCompletesWithOperationAborted) {
    StartPendingRead();
    // CancelIo from another thread leaves this thread's request alone.
    std::thread other([&] { EXPECT_TRUE(os_->CancelIo(file_)); });
    other.join();
    std::uint32_t n = 0;
    EXPECT_FALSE(os_->GetOverlappedResult(file_, &ov_, &n, false));
    EXPECT_EQ(os_->GetLastError(), err::kIoIncomplete);

    // CancelIoEx finds the request by its overlapped structure, whichever thread started it. The
    // cancelled request counts as completed: its event is set, and the waiting form of the result
    // call returns at once with kOperationAborted.
    EXPECT_TRUE(os_->CancelIoEx(file_, &ov_));
    EXPECT_EQ(os_->WaitForSingleObject(ov_.event, 0), kWaitObject0);
    EXPECT_FALSE(os_->GetOverlappedResult(file_, &ov_, &n, true));
    EXPECT_EQ(os_->GetLastError(), err::kOperationAborted);
    // With the request gone there is nothing to cancel, which CancelIoEx reports as an error.
    EXPECT_FALSE(os_->CancelIoEx(file_, &ov_));
    EXPECT_EQ(os_->GetLastError(), err::kNotFound);

    // CancelIo on the starting thread, and a blocked waiter woken by a cancel from elsewhere.
    StartPendingRead();
    EXPECT_TRUE(os_->CancelIo(file_));
    EXPECT_FALSE(os_->GetOverlappedResult(file_, &ov_, &n, false));
    EXPECT_EQ(os_->GetLastError(), err::kOperationAborted);
    StartPendingRead();
    // A null structure stands for all requests on the handle. The main thread is by then blocked
    // in the result call below, and the cancel has to wake it. Should the cancel come first, the
    // outcome is the same.
    std::thread canceller([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); os_->CancelIoEx(file_, nullptr); });
    EXPECT_FALSE(os_->GetOverlappedResult(file_, &ov_, &n, true));
    EXPECT_EQ(os_->GetLastError(), err::kOperationAborted);
    canceller.join();
}

TEST_F(LinuxOverlapped, ClosingTheHandleAbortsItsRequests) {
    StartPendingRead();
    EXPECT_TRUE(os_->CloseHandle(file_));
    std::uint32_t n = 0;
    // Asked with the handle just closed, the call still has to give the outcome of the request,
    // kOperationAborted, and not complain about the handle.
    EXPECT_FALSE(os_->GetOverlappedResult(file_, &ov_, &n, false));
    EXPECT_EQ(os_->GetLastError(), err::kOperationAborted);
    // Keeps TearDown from closing the old handle value a second time.
    file_ = kInvalidHandle;
}

TEST_F(LinuxOverlapped, HidQueriesOnANodeWithoutHidFail) {
    HidAttributes attributes;
    // A FIFO does not know the hidraw requests and answers ENOTTY. The error table turns that into
    // kNotSupported, so callers see a device without the feature and not a lost one.
    EXPECT_FALSE(os_->HidD_GetAttributes(file_, &attributes));
    EXPECT_EQ(os_->GetLastError(), err::kNotSupported);  // ENOTTY
    Handle preparsed = kInvalidHandle;
    EXPECT_FALSE(os_->HidD_GetPreparsedData(file_, &preparsed));
    char16_t text[16];
    EXPECT_FALSE(os_->HidD_GetIndexedString(file_, 41, text, sizeof text));  // not on USB
    EXPECT_EQ(os_->GetLastError(), err::kNotSupported);
    std::uint8_t report[62] = {1};
    // A length of 0 is judged before the node is asked, or the error would be kNotSupported here
    // as well.
    EXPECT_FALSE(os_->HidD_GetInputReport(file_, report, 0));
    EXPECT_EQ(os_->GetLastError(), err::kInvalidParameter);
}

// A node whose descriptor has no report ids: hidraw hands over the bare data, Windows puts a 0
// in front and delivers every report at the collection's full input length (here 1 + 7 bytes).
TEST(LinuxReports, ReportWithoutIdGetsByteZeroAndIsPaddedToTheCollectionLength) {
    FakeTree tree;
    tree.AddHidraw("hidraw0", "/sys/devices/usb1/1-1/1-1:1.0/0003:1209:0001.0001",
                   Bytes({0x06, 0x53, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x07, 0x09, 0x01, 0x81, 0x02,
                          0x09, 0x01, 0x91, 0x02, 0xC0}));
    const std::string path = tree.roots().dev + "/hidraw0";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto os = linux_backend::Create(tree.roots());
    const Handle reader = os->CreateFile(U16(path).c_str(), kGenericRead | kGenericWrite, kShareRead | kShareWrite, true);
    ASSERT_NE(reader, kInvalidHandle);
    // A non-blocking open for writing fails while a FIFO has no reader, so the reader has to be
    // opened before this.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "\x11\x22\x33", 3), 3);  // a short report

    Overlapped ov;
    ov.event = os->CreateEvent(true, true);
    std::uint8_t buffer[62];
    // The fill value shows where the read stops writing: the ninth byte must still be 0xEE after a
    // report of 8 bytes.
    std::memset(buffer, 0xEE, sizeof buffer);
    std::uint32_t n = 0;
    ASSERT_TRUE(os->ReadFile(reader, buffer, sizeof buffer, &n, &ov));
    // Three bytes were written, yet eight are reported: the added zero for the id, the three data
    // bytes and four zeros of padding.
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 9), Bytes({0x00, 0x11, 0x22, 0x33, 0, 0, 0, 0, 0xEE}));
    ::close(writer);
    os->CloseHandle(ov.event);
    os->CloseHandle(reader);
}

TEST(LinuxSync, EventsAutoAndManualResetAndTimedWaits) {
    Os& os = Native();
    // The first argument selects manual reset, the second the initial state. This event resets
    // itself and starts signalled; the other one is the opposite in both.
    const Handle autoEvent = os.CreateEvent(false, true);
    const Handle manual = os.CreateEvent(true, false);
    EXPECT_EQ(os.WaitForSingleObject(autoEvent, 0), kWaitObject0);
    EXPECT_EQ(os.WaitForSingleObject(autoEvent, 2), kWaitTimeout);  // consumed by the first wait
    EXPECT_EQ(os.WaitForSingleObject(manual, 2), kWaitTimeout);
    EXPECT_TRUE(os.SetEvent(manual));
    EXPECT_EQ(os.WaitForSingleObject(manual, 0), kWaitObject0);
    EXPECT_EQ(os.WaitForSingleObject(manual, 0), kWaitObject0);  // stays signalled
    EXPECT_TRUE(os.ResetEvent(manual));
    EXPECT_EQ(os.WaitForSingleObject(manual, 0), kWaitTimeout);

    std::thread setter([&] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); os.SetEvent(autoEvent); });
    // The event was used up above, so an endless wait returns only through the thread that sets
    // it.
    EXPECT_EQ(os.WaitForSingleObject(autoEvent, kInfinite), kWaitObject0);
    setter.join();

    EXPECT_TRUE(os.CloseHandle(autoEvent));
    EXPECT_TRUE(os.CloseHandle(manual));
    // A closed handle makes the wait fail at once. It must be told apart from a timeout, which the
    // same call gave just before the handle was closed.
    EXPECT_EQ(os.WaitForSingleObject(manual, 0), kWaitFailed);
    EXPECT_EQ(os.GetLastError(), err::kInvalidHandle);
    EXPECT_FALSE(os.SetEvent(manual));
}

TEST(LinuxSync, MutexOwnershipRecursionAndAbandonment) {
    Os& os = Native();
    const Handle mutex = os.CreateMutex(false);
    ASSERT_NE(mutex, kInvalidHandle);
    EXPECT_EQ(os.WaitForSingleObject(mutex, 0), kWaitObject0);
    EXPECT_EQ(os.WaitForSingleObject(mutex, 0), kWaitObject0);  // recursive
    std::thread other([&] {
        // The owner is a thread, so the lock taken twice by the main thread keeps this one out,
        // and a release by a thread that does not own it is refused.
        EXPECT_EQ(os.WaitForSingleObject(mutex, 3), kWaitTimeout);
        EXPECT_FALSE(os.ReleaseMutex(mutex));
        EXPECT_EQ(os.GetLastError(), err::kNotOwner);
    });
    other.join();
    // Each successful wait needs its own release. After two waits the third release finds the
    // mutex free and fails.
    EXPECT_TRUE(os.ReleaseMutex(mutex));
    EXPECT_TRUE(os.ReleaseMutex(mutex));
    EXPECT_FALSE(os.ReleaseMutex(mutex));

    // A thread of ours that ends holding the mutex abandons it.
    struct Arg { Os* os; Handle mutex; } arg{&os, mutex};
    std::uint32_t id = 0;
    // A lambda without captures converts to the plain function pointer that the call takes, hence
    // the argument structure. The thread ends without a release, and it has to be one made by the
    // Os for the abandonment to be noticed.
    const Handle thread = os.CreateThread(0x40000, [](void* p) -> std::uint32_t {
        auto* a = static_cast<Arg*>(p);
        return a->os->WaitForSingleObject(a->mutex, 0);
    }, &arg, &id);
    ASSERT_NE(thread, kInvalidHandle);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(os.WaitForSingleObject(thread, kInfinite), kWaitObject0);
    // The abandoned result also hands over the mutex, which is why a release follows. It is
    // reported once: the next wait gives the ordinary result.
    EXPECT_EQ(os.WaitForSingleObject(mutex, 1000), kWaitAbandoned);
    EXPECT_TRUE(os.ReleaseMutex(mutex));
    EXPECT_EQ(os.WaitForSingleObject(mutex, 0), kWaitObject0);
    EXPECT_TRUE(os.ReleaseMutex(mutex));
    EXPECT_TRUE(os.CloseHandle(thread));
    EXPECT_TRUE(os.CloseHandle(mutex));
}

TEST(LinuxSync, ThreadRunsItsProcAndItsHandleSignalsAtTheEnd) {
    Os& os = Native();
    // The thread cannot end before this is set, so the short wait below is certain to time out,
    // however slow the machine is.
    std::atomic<bool> release{false};
    struct Arg { std::atomic<bool>* release; int ran = 0; } arg{&release};
    const Handle thread = os.CreateThread(0, [](void* p) -> std::uint32_t {
        auto* a = static_cast<Arg*>(p);
        while (!a->release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        a->ran = 1;
        return 0;
    }, &arg, nullptr);
    ASSERT_NE(thread, kInvalidHandle);
    EXPECT_EQ(os.WaitForSingleObject(thread, 2), kWaitTimeout);
    release = true;
    EXPECT_EQ(os.WaitForSingleObject(thread, kInfinite), kWaitObject0);
    // A plain int written by the other thread. It is read after the wait on the thread's handle
    // has shown that the thread is done.
    EXPECT_EQ(arg.ran, 1);
    EXPECT_TRUE(os.CloseHandle(thread));
}

TEST(LinuxSync, PerformanceCounterAndSleep) {
    Os& os = Native();
    std::int64_t frequency = 0, before = 0, after = 0;
    ASSERT_TRUE(os.QueryPerformanceFrequency(&frequency));
    // The counter runs in nanoseconds, so the 2 ms sleep has to show as at least 2 x 1,000,000,000
    // / 1000 = 2,000,000 ticks.
    EXPECT_EQ(frequency, 1'000'000'000);
    ASSERT_TRUE(os.QueryPerformanceCounter(&before));
    os.Sleep(2);
    ASSERT_TRUE(os.QueryPerformanceCounter(&after));
    EXPECT_GE(after - before, 2 * frequency / 1000);
    EXPECT_FALSE(os.QueryPerformanceCounter(nullptr));
}

TEST(LinuxErrors, ErrnoMapsOntoWin32Numbers) {
    // The flag says that the device is known to be gone. Among these cases it matters for EIO: a
    // general failure without it, a disconnected device with it.
    struct Case { int error; bool gone; std::uint32_t win32; };
    const Case cases[] = {
        {0, false, err::kSuccess},           {EPERM, false, err::kAccessDenied},
        {EACCES, false, err::kAccessDenied}, {ENOENT, false, err::kFileNotFound},
        {ENOTDIR, false, err::kPathNotFound}, {EBADF, false, err::kInvalidHandle},
        {ENOMEM, false, err::kNotEnoughMemory}, {EEXIST, false, err::kAlreadyExists},
        {EINVAL, false, err::kInvalidParameter}, {ENODEV, false, err::kDeviceNotConnected},
        {ENXIO, false, err::kDeviceNotConnected}, {EIO, false, err::kGenFailure},
        {EIO, true, err::kDeviceNotConnected}, {EPIPE, false, err::kGenFailure},
        {EPROTO, false, err::kGenFailure},  {ETIMEDOUT, false, err::kTimeout},
        {ENOTTY, false, err::kNotSupported}, {EBUSY, false, linux_backend::kErrorBusy},
        {ENOSPC, false, linux_backend::kErrorDiskFull},     {EMSGSIZE, false, err::kBadLength},
        {EDOM, false, err::kGenFailure},
        {ESHUTDOWN, false, err::kDeviceNotConnected}, {ELOOP, false, err::kPathNotFound},
        {ENAMETOOLONG, false, err::kPathNotFound}, {EFAULT, false, err::kInvalidParameter},
        {EILSEQ, false, err::kGenFailure},  {EOVERFLOW, false, err::kGenFailure},
        {EINTR, false, err::kOperationAborted}, {ECANCELED, false, err::kOperationAborted},
        {ENOSYS, false, err::kNotSupported}, {EOPNOTSUPP, false, err::kNotSupported},
    };
    for (const Case& c : cases)
        EXPECT_EQ(linux_backend::Win32FromErrno(c.error, c.gone), c.win32) << "errno " << c.error << " gone " << c.gone;
}

class LinuxSystem : public ::testing::Test {
protected:
    void SetUp() override {
        // setenv may invalidate the pointer that getenv returned, so the value is copied into a
        // string before the variable is changed.
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) saved_ = old, hadRuntime_ = true;
        ::setenv("XDG_RUNTIME_DIR", tree_.root().c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so later tests would otherwise look in a
        // folder that is already deleted. The flag tells a variable that was unset from one that
        // was empty.
        if (hadRuntime_) ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
    FakeTree tree_;
    std::string saved_;
    bool hadRuntime_ = false;
};

TEST_F(LinuxSystem, WindowsDirectoryIsAPrivateFolderOfTheUser) {
    Os& os = Native();
    const std::string expected = tree_.root() + "/quillon";
    const auto length = static_cast<std::uint32_t>(expected.size());
    char small[4];
    // The return value has two meanings, as on Windows: with a buffer too small it is the size
    // needed, terminator included; on success it is the length without it.
    EXPECT_EQ(os.GetWindowsDirectory(small, sizeof small), length + 1);
    char buffer[260];
    EXPECT_EQ(os.GetWindowsDirectory(buffer, sizeof buffer), length);
    EXPECT_EQ(std::string(buffer), expected);
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The library appends "\TEMP" the Windows way.
    const std::string temp = expected + "\\TEMP";
    EXPECT_TRUE(os.CreateDirectory(temp.c_str()));
    EXPECT_TRUE(fs::is_directory(expected + "/TEMP"));
    EXPECT_FALSE(os.CreateDirectory(temp.c_str()));
    EXPECT_EQ(os.GetLastError(), err::kAlreadyExists);
    // A missing parent gives kPathNotFound here, whereas opening a file in a missing folder,
    // further down, gives kFileNotFound.
    EXPECT_FALSE(os.CreateDirectory((expected + "/missing/child").c_str()));
    EXPECT_EQ(os.GetLastError(), err::kPathNotFound);

    std::FILE* f = os.OpenFileNarrow((expected + "\\TEMP\\temp.ptc").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(fs::exists(expected + "/TEMP/temp.ptc"));
    EXPECT_EQ(os.OpenFile(U16(expected + "/none/x").c_str(), "rb"), nullptr);
    EXPECT_EQ(os.GetLastError(), err::kFileNotFound);
}

// Image and patch files: regular files only, and no open waits for a writer or a reader.
TEST(LinuxFiles, OnlyRegularFilesOpenAndNothingBlocks) {
    // The process id keeps parallel runs apart. The removal after it clears what an earlier run
    // with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("quillon-linux-files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    const std::string fifo = (dir / "fifo").string(), file = (dir / "file.bin").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(file) << "old contents";
    Os& os = Native();
    // A plain open of the FIFO for reading would hang until a writer came, so a backend that
    // opened first and looked later would block the test instead of failing it. Folders and
    // character devices are refused with the same error, whichever mode is asked for.
    const struct {
        std::string path;
        const char* mode;
    } refused[] = {{fifo, "rb"}, {fifo, "wb"}, {fifo, "r+b"}, {(dir / "folder").string(), "rb"},
                   {"/dev/null", "rb"}, {"/dev/full", "wb"}, {"/dev/zero", "ab"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path + " " + r.mode);
        EXPECT_EQ(os.OpenFileNarrow(r.path.c_str(), r.mode), nullptr);
        EXPECT_EQ(os.GetLastError(), err::kAccessDenied);
    }
    std::FILE* f = os.OpenFile(U16(file).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char text[32] = {};
    // "old contents" is 12 bytes, so the read stops at the end of the file and not at the size of
    // the buffer.
    EXPECT_EQ(std::fread(text, 1, sizeof text, f), 12u);  // reads block as usual once open
    std::fclose(f);
    f = os.OpenFileNarrow(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_GE(std::fputs("new", f), 0);
    std::fclose(f);
    // Three bytes and not twelve: "wb" has emptied the old file before the new text was written.
    EXPECT_EQ(fs::file_size(file), 3u);
    EXPECT_EQ(os.OpenFileNarrow(file.c_str(), "x"), nullptr);
    EXPECT_EQ(os.GetLastError(), err::kInvalidParameter);
    fs::remove_all(dir);
}

TEST_F(LinuxSystem, WindowsDirectoryOwnedBySomeoneElseIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    const std::string dir = tree_.root() + "/quillon";
    // The folder gets the right mode and only the wrong owner, so the refusal can come from
    // nothing else. Giving a file to another user takes root.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    char buffer[260];
    // A length of 0 is the sign of failure; the reason is in GetLastError.
    EXPECT_EQ(Native().GetWindowsDirectory(buffer, sizeof buffer), 0u);
    EXPECT_EQ(Native().GetLastError(), err::kAccessDenied);
}

TEST(LinuxText, MultiByteToWideCharIsUtf8) {
    Os& os = Native();
    // The literal is split before "e" because a hex escape takes every hex digit that follows, and
    // \x9Fe would be read as one number.
    const char* text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E";  // Grüße € 𝄞
    const std::u16string expected = u"Gr\u00FC\u00DFe \u20AC \U0001D11E";
    // With no output buffer the call returns the size needed in UTF-16 units. The last character
    // lies beyond U+FFFF and takes two, so the text has 10 units, and the terminator makes 11.
    EXPECT_EQ(os.MultiByteToWideChar(text, -1, nullptr, 0), static_cast<int>(expected.size() + 1));
    char16_t out[32];
    ASSERT_EQ(os.MultiByteToWideChar(text, -1, out, 32), static_cast<int>(expected.size() + 1));
    EXPECT_EQ(std::u16string(out), expected);
    EXPECT_EQ(os.MultiByteToWideChar(text, 2, out, 32), 2);  // counted length: no terminator
    // Too small a buffer gives 0, not a shortened text.
    EXPECT_EQ(os.MultiByteToWideChar(text, -1, out, 3), 0);
    EXPECT_EQ(os.GetLastError(), err::kInsufficientBuffer);
    // A length of 0 is an error and not an empty text; -1 is the value that means "up to the
    // terminator".
    EXPECT_EQ(os.MultiByteToWideChar(text, 0, out, 32), 0);
    EXPECT_EQ(os.GetLastError(), err::kInvalidParameter);
    EXPECT_EQ(os.MultiByteToWideChar(nullptr, -1, out, 32), 0);
}

TEST(LinuxServices, RegistryOpensNoKeyAndVersionComesFromTheKernel) {
    Os& os = Native();
    Handle key = 0;
    // The error is the return value itself here, not something to fetch from GetLastError. The key
    // must be overwritten too: it starts as 0 and has to end as kInvalidHandle.
    EXPECT_EQ(os.RegOpenKeyEx(kHKeyLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\usbflags", kKeyAllAccess, &key),
              err::kFileNotFound);
    EXPECT_EQ(key, kInvalidHandle);
    OsVersion version;
    ASSERT_TRUE(os.GetVersionEx(&version));
    EXPECT_EQ(version.platformId, 0u);
    utsname name{};
    ASSERT_EQ(::uname(&name), 0);
    unsigned major = 0, minor = 0;
    // Takes the first two numbers of the release text; "6.1.0" would give 6 and 1, and whatever
    // follows them is ignored.
    ASSERT_EQ(std::sscanf(name.release, "%u.%u", &major, &minor), 2) << name.release;
    EXPECT_EQ(version.major, major) << name.release;
    EXPECT_EQ(version.minor, minor) << name.release;
}

TEST(LinuxServices, RenderEndpointsAreAlsaPlaybackCards) {
    FakeTree tree;
    // A card with a usbid file is a USB device: "1209:0001" becomes VID_1209 and PID_0001, without
    // the line end. A card without that file gets the ALSA prefix instead.
    tree.Write("/proc/asound/card0/usbid", "1209:0001\n");
    tree.Write("/proc/asound/card0/id", "Headset\n");
    tree.Write("/proc/asound/card0/pcm0p/info", "");
    // The letter at the end of the folder name tells capture from playback. This card has both and
    // must still be listed once.
    tree.Write("/proc/asound/card0/pcm0c/info", "");
    tree.Write("/proc/asound/card1/id", "Mic\n");
    tree.Write("/proc/asound/card1/pcm0c/info", "");  // capture only: no render endpoint
    tree.Write("/proc/asound/card10/id", "PCH\n");
    tree.Write("/proc/asound/card10/pcm3p/info", "");
    const auto os = linux_backend::Create(tree.roots());
    std::vector<AudioEndpoint> endpoints;
    ASSERT_TRUE(os->EnumerateRenderEndpoints(&endpoints));
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].deviceIdText, u"USB\\VID_1209&PID_0001\\card0\\Headset");
    EXPECT_FALSE(endpoints[0].hasFormFactor);
    EXPECT_EQ(endpoints[1].deviceIdText, u"ALSA\\card10\\PCH");

    // Without any sound folder the call succeeds and finds nothing. The vector still holds the two
    // endpoints from above, so this also shows that old entries are cleared.
    FakeTree empty;
    ASSERT_TRUE(linux_backend::Create(empty.roots())->EnumerateRenderEndpoints(&endpoints));
    EXPECT_TRUE(endpoints.empty());
}

}  // namespace
}  // namespace quillon::os
