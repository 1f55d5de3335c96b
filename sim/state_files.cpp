// SPDX-License-Identifier: MIT
#include "sim/state_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace quillon::sim {
namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

#ifdef _WIN32
// The file is opened with full sharing, so a second process gets past the open and meets the
// holder in TryLock, where it can wait. -1 means failure, as with the POSIX open.
std::intptr_t OpenLockFile(const fs::path& path) {
    HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
}
// Locks one byte at offset 0, which works on an empty file too. It fails at once instead of
// blocking, which leaves the waiting and its deadline to Acquire.
bool TryLock(std::intptr_t handle) {
    OVERLAPPED ov{};
    return ::LockFileEx(reinterpret_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                        0, &ov) != 0;
}
void CloseLockFile(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }
int SyncFile(std::FILE* f) { return ::_commit(::_fileno(f)); }
#else
// O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep the
// flock alive after this process closed its own.
std::intptr_t OpenLockFile(const fs::path& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }
// flock, not fcntl: its lock belongs to the open file, so a second holder in this process also waits.
bool TryLock(std::intptr_t handle) { return ::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0; }
void CloseLockFile(std::intptr_t handle) { ::close(static_cast<int>(handle)); }
int SyncFile(std::FILE* f) { return ::fsync(::fileno(f)); }
#endif

// True when `path` is a regular file holding exactly `bytes`.
bool Holds(const fs::path& path, const std::uint8_t* bytes, std::size_t size) {
    std::error_code ec;
    // A different size settles the question without reading. Any error counts as "does not hold",
    // so Write goes on and reports the real problem itself.
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != size || ec) return false;
    File f(std::fopen(path.string().c_str(), "rb"));
    if (!f) return false;
    std::vector<std::uint8_t> old(size);
    // The size test keeps memcmp away from the possibly null pointers of empty data.
    return std::fread(old.data(), 1, size, f.get()) == size && (size == 0 || std::memcmp(old.data(), bytes, size) == 0);
}

StateProblem Write(const fs::path& path, const std::uint8_t* bytes, std::size_t size) {
    if (Holds(path, bytes, size)) return {};
    std::error_code ec;
    // Checked before anything is created, since a POSIX rename would put a plain file in the place
    // of a pipe or device node.
    if (fs::exists(path, ec) && !fs::is_regular_file(path, ec)) return "cannot write " + path.string() + ": not a regular file";
    std::random_device random;
    // The temporary file is in the target's own folder, because a rename can only swap files in
    // one step within a file system. The random number keeps it apart from leftovers of an
    // interrupted save.
    const fs::path temp = path.string() + ".tmp" + std::to_string(random());
    File f(std::fopen(temp.string().c_str(), "wb"));
    if (!f) return "cannot write " + path.string() + ": " + ErrnoText(errno);
    // The order counts: fwrite fills the C buffer, fflush hands it to the system, SyncFile forces
    // it to disk. Renaming before that could leave the new name on incomplete data after a power
    // loss.
    const bool written = std::fwrite(bytes, 1, size, f.get()) == size && std::fflush(f.get()) == 0 && SyncFile(f.get()) == 0;
    // Saved here because fclose may overwrite errno.
    const int error = errno;
    // release() gives up ownership so that FileCloser does not close the file a second time. The
    // result is checked because closing can report a late write error, and Windows does not rename
    // a file that is still open this way.
    const bool closed = std::fclose(f.release()) == 0;
    if (!written || !closed) {
        fs::remove(temp, ec);
        return "cannot write " + path.string() + ": " + ErrnoText(written ? errno : error);
    }
    fs::rename(temp, path, ec);
    if (ec) {
        // A second error code, so that removing the temporary file does not overwrite the rename
        // error reported below.
        std::error_code ignored;
        fs::remove(temp, ignored);
        return "cannot write " + path.string() + ": " + ec.message();
    }
    return {};
}

// What a save leaves behind when its process dies before the rename: "NAME.tmpDIGITS".
bool IsTemporaryFile(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::size_t at = name.rfind(".tmp");
    if (at == std::string::npos || at == 0 || at + 4 == name.size()) return false;
    return name.find_first_not_of("0123456789", at + 4) == std::string::npos;
}

// Run with the folder's lock held: nobody else is saving into it, so every temporary file in it
// is one a process left when it was killed mid-save.
void RemoveStaleTemporaryFiles(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (IsTemporaryFile(it->path()) && it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
    }
}

}  // namespace

std::unique_ptr<StateFolderLock> StateFolderLock::Acquire(const fs::path& dir, std::chrono::milliseconds wait,
                                                          StateProblem* problem) {
    // Every call here reports its error instead of throwing: a folder whose status cannot be read
    // (a symbolic link loop, a name too long, a folder the user may not enter) is a problem told.
    auto refuse = [&](const std::string& why) {
        *problem = "cannot use " + dir.string() + " as the state folder: " + why;
        return nullptr;
    };
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::error_code statusError;
    const fs::file_status status = fs::status(dir, statusError);
    if (statusError) return refuse(statusError.message());
    if (status.type() != fs::file_type::directory) return refuse(ec ? ec.message() : "not a folder");
    std::unique_ptr<StateFolderLock> lock(new StateFolderLock);
    lock->handle_ = OpenLockFile(dir / kFileName);
    if (lock->handle_ == -1) {
        *problem = "cannot open the lock file " + (dir / kFileName).string() + ": " + ErrnoText(errno);
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!TryLock(lock->handle_)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            *problem = "the state folder " + dir.string() + " is in use by another process (waited " +
                       std::to_string(wait.count()) + " ms)";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    RemoveStaleTemporaryFiles(dir);
    return lock;
}

// The lock file itself stays in the folder. Deleting it would let one process lock the removed
// file while another locks a new one of the same name.
StateFolderLock::~StateFolderLock() {
    if (handle_ != -1) CloseLockFile(handle_);  // closing the file releases its lock
}

StateProblem WriteStateFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    return Write(path, bytes.data(), bytes.size());
}

StateProblem WriteStateFile(const fs::path& path, const std::string& text) {
    return Write(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<std::vector<std::uint8_t>> ReadStateFile(const fs::path& path, StateProblem* problem) {
    problem->clear();
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (status.type() != fs::file_type::regular) {
        *problem = "cannot load " + path.string() + ": " + (ec ? ec.message() : "not a regular file");
        return std::nullopt;
    }
    File f(std::fopen(path.string().c_str(), "rb"));
    if (!f) {
        *problem = "cannot load " + path.string() + ": " + ErrnoText(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(f.get())) {
        *problem = "cannot load " + path.string() + ": read error";
        return std::nullopt;
    }
    return bytes;
}

}  // namespace quillon::sim
