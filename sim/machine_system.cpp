// SPDX-License-Identifier: MIT
// System information, code pages, the registry and audio endpoints.
#include "sim/machine_state.h"

#include "os/utf.h"

namespace quillon::sim {
// --- system settings -------------------------------------------------------------------------------------
void Machine::SetOsVersion(const os::OsVersion& version) {
    std::lock_guard lk(state_->mu);
    state_->version = version;
}

// The new list replaces the earlier one as a whole. EnumerateRenderEndpoints hands it out unless
// audioFails is set or an error is injected.
void Machine::SetAudioEndpoints(std::vector<os::AudioEndpoint> endpoints) {
    std::lock_guard lk(state_->mu);
    state_->endpoints = std::move(endpoints);
}

void Machine::SetAudioEnumerationFails(bool fails) {
    std::lock_guard lk(state_->mu);
    state_->audioFails = fails;
}

// Builds the key from the top down. For "a\b\c" the loop makes "a" and then "a\b", and the line
// after it adds the full path, which has no backslash behind it to stop at. Indexing the map
// creates an absent key and leaves the values of an existing one alone, so repeating the call is
// harmless.
void Machine::CreateRegistryKey(const std::string& path) {
    std::lock_guard lk(state_->mu);
    std::string p = KeyPath(path);
    // Parents exist too, as in a real hive.
    for (std::size_t pos = p.find('\\'); pos != std::string::npos; pos = p.find('\\', pos + 1)) {
        state_->registry[p.substr(0, pos)];
    }
    state_->registry[p];
}

bool Machine::RegistryKeyExists(const std::string& path) const {
    std::lock_guard lk(state_->mu);
    // Uses count because indexing the map would create the very key being asked about.
    return state_->registry.count(KeyPath(path)) != 0;
}

// Returns a copy, which stays valid after the lock is released and the registry changes. A missing
// key and a missing value both give nullopt, so the caller cannot tell them apart here.
std::optional<RegistryValue> Machine::GetRegistryValue(const std::string& path, const std::string& name) const {
    std::lock_guard lk(state_->mu);
    auto key = state_->registry.find(KeyPath(path));
    if (key == state_->registry.end()) return std::nullopt;
    auto value = key->second.find(Lower(name));
    if (value == key->second.end()) return std::nullopt;
    return value->second;
}

void Machine::SetRegistryValue(const std::string& path, const std::string& name, RegistryValue value) {
    // CreateRegistryKey locks the same mutex itself, so it has to finish before the lock below is
    // taken.
    CreateRegistryKey(path);
    std::lock_guard lk(state_->mu);
    state_->registry[KeyPath(path)][Lower(name)] = std::move(value);
}

// --- system ----------------------------------------------------------------------------------------------------------------
bool Machine::GetVersionEx(os::OsVersion* version) {
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    // An injected error is looked at before the arguments, so even a call with a null pointer
    // reports the injected code.
    if (state_->Injected(Call::GetVersionEx, std::nullopt, &e)) return Fail(e);
    if (version == nullptr) return Fail(err::kInvalidParameter);
    *version = state_->version;
    return true;
}

// Returns the length without the terminator on success, the size needed with the terminator when
// the buffer is null or too small, and 0 on failure. For a ten-character directory, size 10 gives
// 11 and copies nothing, while size 11 copies the text and gives 10.
std::uint32_t Machine::GetWindowsDirectory(char* buffer, std::uint32_t size) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::GetWindowsDirectory, std::nullopt, &e)) {
            // The result is a length and not a bool, so the error goes straight into t_lastError
            // and 0 signals the failure.
            t_lastError = e;
            return 0;
        }
    }
    if (WindowsDirectory().empty()) {
        t_lastError = err::kPathNotFound;
        return 0;
    }
    const std::string dir = windowsDir_.string();
    const auto length = static_cast<std::uint32_t>(dir.size());
    if (buffer == nullptr || size < length + 1) return length + 1;
    std::memcpy(buffer, dir.c_str(), length + 1);
    return length;
}

// A path that InMemoryWindowsPath recognises is handled entirely in the simulated folder set. Any
// other path creates a real directory on the host, at the place HostPath gives.
bool Machine::CreateDirectory(const char* path) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::CreateDirectory, std::nullopt, &e)) return Fail(e);
    }
    if (path == nullptr || *path == 0) return Fail(err::kPathNotFound);
    if (std::optional<std::string> inMemory = InMemoryWindowsPath(path)) {
        std::lock_guard lk(state_->mu);
        const std::string& folder = *inMemory;
        // Files and folders share one set of names, so an existing file blocks a folder of the
        // same name too.
        if (state_->IsWindowsFolder(folder) || state_->windowsFiles.count(folder) != 0) return Fail(err::kAlreadyExists);
        if (!state_->WindowsParentExists(folder)) return Fail(err::kPathNotFound);
        state_->windowsFolders.insert(folder);
        return true;
    }
    const std::filesystem::path p(HostPath(path));
    std::error_code ec;
    // Existence is tested first because create_directory returns false for an existing directory
    // without setting an error, which would otherwise end up as one of the codes below.
    if (std::filesystem::exists(p, ec)) return Fail(err::kAlreadyExists);
    if (std::filesystem::create_directory(p, ec)) return true;
    // Creation has failed by now, and this sorts out why: without an existing parent the path is
    // at fault, and anything else is reported as denied access.
    if (!p.has_parent_path() || !std::filesystem::exists(p.parent_path(), ec)) return Fail(err::kPathNotFound);
    return Fail(err::kAccessDenied);
}

int Machine::MultiByteToWideChar(const char* src, int srcLength, char16_t* dst, int dstUnits) {
    {
        auto lk = state_->Lock();
        std::uint32_t e = 0;
        if (state_->Injected(Call::MultiByteToWideChar, std::nullopt, &e)) {
            t_lastError = e;
            return 0;
        }
    }
    // A length of -1 means that src ends with a zero, and other negative lengths are refused. A
    // null dst is accepted only together with dstUnits 0, which asks for the size.
    if (src == nullptr || srcLength == 0 || srcLength < -1 || dstUnits < 0 || (dst == nullptr && dstUnits != 0)) {
        t_lastError = err::kInvalidParameter;
        return 0;
    }
    // With -1 the terminator is part of the input and is counted: "ab" gives n = 3. With an
    // explicit length nothing is added, so the output has a terminator only if the input had one.
    const std::size_t n = srcLength == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLength);
    const std::u16string wide = os::Utf16FromUtf8(src, n);
    const int units = static_cast<int>(wide.size());
    if (dstUnits == 0) return units;
    // A short buffer is left untouched; no partial text is written.
    if (dstUnits < units) {
        t_lastError = err::kInsufficientBuffer;
        return 0;
    }
    std::copy(wide.begin(), wide.end(), dst);
    return units;
}

// --- registry ----------------------------------------------------------------------------------------------------------------
std::uint32_t Machine::RegOpenKeyEx(std::uintptr_t root, const char* subKey, std::uint32_t access, Handle* key) {
    (void)access;
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    // The registry calls return their error code directly instead of leaving it in t_lastError.
    if (state_->Injected(Call::RegOpenKeyEx, std::nullopt, &e)) return e;
    if (key == nullptr) return err::kInvalidParameter;
    if (root != os::kHKeyLocalMachine) return err::kInvalidHandle;
    const std::string path = KeyPath(subKey != nullptr ? subKey : "");
    // The empty path stands for the root itself and opens even without an entry in the map.
    if (!path.empty() && state_->registry.count(path) == 0) return err::kFileNotFound;
    State::Object k;
    k.kind = HandleKind::RegistryKey;
    // The handle holds the path and no pointer to the values, so each later call looks the key up
    // afresh and sees changes made through other handles.
    k.keyPath = path;
    *key = state_->NewHandle(std::move(k));
    return err::kSuccess;
}

std::uint32_t Machine::RegQueryValueEx(Handle key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                       std::uint32_t* size) {
    auto lk = state_->Lock();
    State::Object* k = state_->Find(key, HandleKind::RegistryKey);
    // A bad handle is reported before any injected error is considered, here and in the other
    // calls that take a key.
    if (k == nullptr) return err::kInvalidHandle;
    std::uint32_t e = 0;
    if (state_->Injected(Call::RegQueryValueEx, std::nullopt, &e)) return e;
    if (data != nullptr && size == nullptr) return err::kInvalidParameter;
    // Indexing also serves the root, which may have been opened without an entry; it then gets an
    // empty set of values. A null name is treated as the empty name.
    auto& values = state_->registry[k->keyPath];
    auto it = values.find(Lower(name != nullptr ? name : ""));
    if (it == values.end()) return err::kFileNotFound;
    const auto length = static_cast<std::uint32_t>(it->second.data.size());
    if (type != nullptr) *type = it->second.type;
    // Without a data buffer this is a query for type and size, and it succeeds even when size is
    // null too.
    if (data == nullptr) {
        if (size != nullptr) *size = length;
        return err::kSuccess;
    }
    // On entry size holds the capacity, on return the length of the value. With 4 bytes offered
    // for a value of 10 it becomes 10, and the data stays unwritten though the type is already
    // set.
    if (*size < length) {
        *size = length;
        return err::kMoreData;
    }
    std::copy(it->second.data.begin(), it->second.data.end(), data);
    *size = length;
    return err::kSuccess;
}

std::uint32_t Machine::RegSetValueEx(Handle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                                     std::uint32_t size) {
    auto lk = state_->Lock();
    State::Object* k = state_->Find(key, HandleKind::RegistryKey);
    if (k == nullptr) return err::kInvalidHandle;
    std::uint32_t e = 0;
    if (state_->Injected(Call::RegSetValueEx, std::nullopt, &e)) return e;
    // Null data with size 0 is valid and stores an empty value.
    if (data == nullptr && size != 0) return err::kInvalidParameter;
    RegistryValue v;
    v.type = type;
    if (data != nullptr) v.data.assign(data, data + size);
    // Replaces type and data together, so nothing of an earlier value of that name remains.
    state_->registry[k->keyPath][Lower(name != nullptr ? name : "")] = std::move(v);
    return err::kSuccess;
}

std::uint32_t Machine::RegDeleteValue(Handle key, const char* name) {
    auto lk = state_->Lock();
    State::Object* k = state_->Find(key, HandleKind::RegistryKey);
    if (k == nullptr) return err::kInvalidHandle;
    std::uint32_t e = 0;
    if (state_->Injected(Call::RegDeleteValue, std::nullopt, &e)) return e;
    auto& values = state_->registry[k->keyPath];
    if (values.erase(Lower(name != nullptr ? name : "")) == 0) return err::kFileNotFound;
    return err::kSuccess;
}

std::uint32_t Machine::RegCloseKey(Handle key) {
    auto lk = state_->Lock();
    if (state_->Find(key, HandleKind::RegistryKey) == nullptr) return err::kInvalidHandle;
    std::uint32_t e = 0;
    const bool injected = state_->Injected(Call::RegCloseKey, std::nullopt, &e);
    // The handle is dropped even when an error is injected, so a second close of the same key
    // finds no such handle.
    state_->ForgetHandle(key);
    return injected ? e : err::kSuccess;
}

// --- audio and files -----------------------------------------------------------------------------------------------------------
bool Machine::EnumerateRenderEndpoints(std::vector<os::AudioEndpoint>* endpoints) {
    auto lk = state_->Lock();
    std::uint32_t e = 0;
    if (state_->Injected(Call::EnumerateRenderEndpoints, std::nullopt, &e)) return Fail(e);
    if (endpoints == nullptr) return Fail(err::kInvalidParameter);
    // This switch is separate from the injected errors and stays in force until
    // SetAudioEnumerationFails changes it. The caller's list is untouched on failure.
    if (state_->audioFails) return Fail(err::kGenFailure);
    *endpoints = state_->endpoints;
    return true;
}

}  // namespace quillon::sim
