// SPDX-License-Identifier: MIT
// Files: the host's own through the native backend, memory files, and the Windows directory in memory.
#include "sim/machine_state.h"

#include "os/utf.h"

namespace quillon::sim {
#ifndef _WIN32
namespace {
// A stdio stream over a WindowsFile (fopencookie): reads, writes and seeks as a file would.
struct WindowsStream {
    // Shared with the machine's table and with other streams on the same file: after DeleteFile
    // has removed the name, an open stream still reads and writes these bytes until it is closed.
    std::shared_ptr<WindowsFile> file;
    // Each stream has its own position, which a seek may put beyond the end of the bytes.
    std::size_t at = 0;
    bool append = false;

    // Returns what is left when less than `size` remains: with 10 bytes and the position at 8, a
    // request for 4 yields 2. At or past the end it returns 0, which stdio takes as end of file.
    static ssize_t Read(void* cookie, char* buffer, std::size_t size) {
        auto* s = static_cast<WindowsStream*>(cookie);
        std::lock_guard lk(s->file->mu);
        const std::vector<std::uint8_t>& bytes = s->file->bytes;
        const std::size_t n = s->at < bytes.size() ? std::min(size, bytes.size() - s->at) : 0;
        // An empty vector's data() may be null, so memcpy is not called for zero bytes.
        if (n != 0) std::memcpy(buffer, bytes.data() + s->at, n);
        s->at += n;
        return static_cast<ssize_t>(n);
    }
    static ssize_t Write(void* cookie, const char* buffer, std::size_t size) {
        auto* s = static_cast<WindowsStream*>(cookie);
        std::lock_guard lk(s->file->mu);
        std::vector<std::uint8_t>& bytes = s->file->bytes;
        // The end is looked up anew at each write, under the file's lock, so two appending streams
        // do not overwrite each other and an earlier seek has no effect on where the data goes.
        if (s->append) s->at = bytes.size();
        // With 3 bytes and the position at 5, writing 2 bytes grows the file to 7, and bytes 3 and
        // 4 read as zero.
        if (bytes.size() < s->at + size) bytes.resize(s->at + size);  // a seek past the end leaves zeros
        if (size != 0) std::memcpy(bytes.data() + s->at, buffer, size);
        s->at += size;
        return static_cast<ssize_t>(size);
    }
    // Turns the offset into an absolute position from the start, the current position or the end,
    // and writes it back through `offset`, as fopencookie requires of a seek function.
    static int Seek(void* cookie, off64_t* offset, int whence) {
        auto* s = static_cast<WindowsStream*>(cookie);
        std::lock_guard lk(s->file->mu);
        const off64_t base = whence == SEEK_SET ? 0
                             : whence == SEEK_CUR ? static_cast<off64_t>(s->at)
                                                  : static_cast<off64_t>(s->file->bytes.size());
        // A target before the start is refused and the position stays as it was: from a base of
        // 10, an offset of -10 lands on 0 and -11 fails.
        if (*offset < -base) return -1;
        s->at = static_cast<std::size_t>(base + *offset);
        *offset = static_cast<off64_t>(s->at);
        return 0;
    }
    // Runs when stdio closes the stream; deleting the cookie gives up its share of the file.
    static int Close(void* cookie) {
        delete static_cast<WindowsStream*>(cookie);
        return 0;
    }
};
}  // namespace
#endif

void Machine::SetMemoryFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lk(state_->mu);
    State::MemoryFile& file = state_->memoryFiles[path];
    // An entry holds either shared bytes or its own, so setting one kind drops the other.
    file.shared.reset();
    file.own.assign(bytes.begin(), bytes.end());  // keeps the capacity: no allocation per fuzz input
}

void Machine::ShareMemoryFile(const std::string& path, std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    std::lock_guard lk(state_->mu);
    State::MemoryFile& file = state_->memoryFiles[path];
    file.own.clear();
    // A null pointer counts as an empty file, so the entry still has bytes to open.
    file.shared = bytes ? std::move(bytes) : std::make_shared<const std::vector<std::uint8_t>>();
}

bool Machine::SetWindowsDirectoryInMemory(bool inMemory) {
#ifdef _WIN32
    (void)inMemory;
    return false;
#else
    std::lock_guard lk(state_->mu);
    // Only the flag changes: files already held stay in the table and can be reached again once it
    // is turned back on.
    state_->windowsInMemory = inMemory;
    return true;
#endif
}

// Decides whether a path belongs to the in-memory directory and returns the key used in
// `windowsFiles`. It takes the machine's mutex itself, so callers do not hold it. Trailing slashes
// are cut, so that "dir/" and "dir" give one key, but a lone "/" is kept.
std::optional<std::string> Machine::InMemoryWindowsPath(const char* path) const {
    // No path can name something under a Windows directory not made yet.
    if (path == nullptr || !windowsDirMade_.load(std::memory_order_acquire) || windowsDir_.empty()) return std::nullopt;
    {
        std::lock_guard lk(state_->mu);
        if (!state_->windowsInMemory) return std::nullopt;
    }
    std::string host = HostPath(path);
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    const std::string& root = state_->windowsRoot;
    // The prefix must end at a separator: with the root /tmp/w, both /tmp/w and /tmp/w/a match,
    // but /tmp/wx does not.
    if (host.compare(0, root.size(), root) != 0 || (host.size() > root.size() && host[root.size()] != '/'))
        return std::nullopt;
    return host;
}

std::FILE* Machine::OpenWindowsFile(const std::string& path, const char* mode, bool exclusive) {
#ifdef _WIN32
    (void)path;
    (void)mode;
    (void)exclusive;
    t_lastError = err::kNotSupported;
    return nullptr;
#else
    // Only the first letter and a plus sign count; others, such as "b", are ignored.
    const bool plus = std::strchr(mode, '+') != nullptr;
    const char kind = mode[0];
    if (kind != 'r' && kind != 'w' && kind != 'a') {
        t_lastError = err::kInvalidParameter;
        return nullptr;
    }
    std::shared_ptr<WindowsFile> file;
    {
        // Lookup and insertion happen under one lock, so of two threads creating the same new file
        // exclusively, only one succeeds.
        std::lock_guard lk(state_->mu);
        auto it = state_->windowsFiles.find(path);
        if (state_->IsWindowsFolder(path)) {
            t_lastError = exclusive ? err::kFileExists : err::kAccessDenied;
            return nullptr;
        }
        if (!state_->WindowsParentExists(path)) {
            t_lastError = err::kPathNotFound;
            return nullptr;
        }
        if (it != state_->windowsFiles.end()) {
            if (exclusive) {
                t_lastError = err::kFileExists;
                return nullptr;
            }
            file = it->second;
        } else if (kind == 'r') {
            t_lastError = err::kFileNotFound;
            return nullptr;
        } else {
            file = std::make_shared<WindowsFile>();
            // The name exists from here on, before anything is written, so a second exclusive
            // creation fails at once.
            state_->windowsFiles.emplace(path, file);
        }
    }
    // Truncation empties the shared bytes: other streams open on the file see it shrink too, and
    // keep their positions.
    if (kind == 'w') {
        std::lock_guard lk(file->mu);
        file->bytes.clear();
    }
    auto* stream = new WindowsStream{file, 0, kind == 'a'};
    const char* streamMode = kind == 'r' ? (plus ? "r+" : "r") : kind == 'w' ? (plus ? "w+" : "w") : (plus ? "a+" : "a");
    std::FILE* f = ::fopencookie(stream, streamMode,
                                 {&WindowsStream::Read, &WindowsStream::Write, &WindowsStream::Seek, &WindowsStream::Close});
    if (f == nullptr) {
        // Without a stream stdio will never call Close, so the cookie must be freed here;
        // otherwise it belongs to the stream.
        delete stream;
        t_lastError = err::kNotEnoughMemory;
    }
    return f;
#endif
}

// The path is looked up exactly as given, without folding case or slashes.
std::optional<std::FILE*> Machine::OpenMemoryFile(const char* path, const char* mode) {
    std::lock_guard lk(state_->mu);
    auto it = state_->memoryFiles.find(path);
    if (it == state_->memoryFiles.end()) return std::nullopt;
    if (mode[0] != 'r' || std::strchr(mode, '+') != nullptr) {  // read-only
        t_lastError = err::kAccessDenied;
        return nullptr;
    }
    // fmemopen takes a writable buffer; the stream only reads it.
    auto& bytes = const_cast<std::vector<std::uint8_t>&>(it->second.bytes());
#ifdef _WIN32
    // Here the bytes are copied into a temporary file, then rewound so that reading starts at the
    // first byte. A short write or a failed rewind closes it and is reported as a failed open.
    std::FILE* file = std::tmpfile();
    if (file && (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fseek(file, 0, SEEK_SET) != 0)) {
        std::fclose(file);
        file = nullptr;
    }
#else
    // An empty vector may have no buffer to point at, so a static one is passed with length 0.
    static char empty[1];
    std::FILE* file = bytes.empty() ? ::fmemopen(empty, 0, "rb") : ::fmemopen(bytes.data(), bytes.size(), "rb");
#endif
    if (file == nullptr) t_lastError = err::kNotEnoughMemory;
    return file;
}

// Tries an injected failure, then memory files, then the in-memory Windows directory, then the
// host. The first lock is confined to its block because the helpers lock the machine's mutex
// themselves. A null path or mode skips both lookups and goes to the native backend.
std::FILE* Machine::OpenFile(const char16_t* path, const char* mode) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::OpenFile, std::nullopt, &e)) {
            t_lastError = e;
            return nullptr;
        }
    }
    if (path && mode) {
        const std::string narrow = os::Utf8FromUtf16(path);
        if (std::optional<std::FILE*> memory = OpenMemoryFile(narrow.c_str(), mode)) return *memory;
        if (std::optional<std::string> inMemory = InMemoryWindowsPath(narrow.c_str()))
            return OpenWindowsFile(*inMemory, mode, false);
    }
    // Files are the host's own: the native backend opens them (regular files only) and says why not.
    std::FILE* file = os::Native().OpenFile(path, mode);
    // The backend keeps its own last error, so it is copied to where this machine's callers will
    // read it.
    if (file == nullptr) t_lastError = os::Native().GetLastError();
    return file;
}

std::FILE* Machine::OpenFileNarrow(const char* path, const char* mode) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::OpenFileNarrow, std::nullopt, &e)) {
            t_lastError = e;
            return nullptr;
        }
    }
    if (path && mode) {
        if (std::optional<std::FILE*> memory = OpenMemoryFile(path, mode)) return *memory;
        if (std::optional<std::string> inMemory = InMemoryWindowsPath(path)) return OpenWindowsFile(*inMemory, mode, false);
    }
    std::FILE* file = os::Native().OpenFileNarrow(path, mode);
    if (file == nullptr) t_lastError = os::Native().GetLastError();
    return file;
}

// Memory files are not consulted here; only the in-memory Windows directory is, and there an
// existing name is refused and not truncated.
std::FILE* Machine::CreateNewFile(const char16_t* path) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::CreateNewFile, std::nullopt, &e)) {
            t_lastError = e;
            return nullptr;
        }
    }
    if (path)
        if (std::optional<std::string> inMemory = InMemoryWindowsPath(os::Utf8FromUtf16(path).c_str()))
            return OpenWindowsFile(*inMemory, "w", true);
    // Files are the host's own, as for OpenFile: the native backend creates them exclusively.
    std::FILE* file = os::Native().CreateNewFile(path);
    if (file == nullptr) t_lastError = os::Native().GetLastError();
    return file;
}

bool Machine::DeleteFile(const char16_t* path) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::DeleteFile, std::nullopt, &e)) return Fail(e);
    }
    if (path)
        if (std::optional<std::string> inMemory = InMemoryWindowsPath(os::Utf8FromUtf16(path).c_str())) {
            std::lock_guard lk(state_->mu);
            // Erasing removes the name only; streams still open hold their own share of the bytes.
            if (state_->windowsFiles.erase(*inMemory) != 0) return true;
            // Folders are not in the file table, so a failed erase is told apart here: a folder
            // gives access denied, any other name file not found.
            return Fail(state_->IsWindowsFolder(*inMemory) ? err::kAccessDenied : err::kFileNotFound);
        }
    if (os::Native().DeleteFile(path)) return true;
    return Fail(os::Native().GetLastError());
}

}  // namespace quillon::sim
