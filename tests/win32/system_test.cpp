// SPDX-License-Identifier: MIT
// Operating-system version, the Windows directory and its TEMP folder, ANSI text, the registry
// under HKEY_LOCAL_MACHINE and the standard library's files.
#include "win32_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace quillon::os::testing {
namespace {

TEST(Win32System, VersionIsAnNtSystem) {
    Os& os = Backend();
    OsVersion v;
    ASSERT_TRUE(os.GetVersionEx(&v));
    EXPECT_EQ(v.platformId, kVerPlatformWin32Nt);
    EXPECT_GE(v.major, 5u);
    EXPECT_GT(v.build, 0u);
    EXPECT_FALSE(os.GetVersionEx(nullptr));
}

TEST(Win32System, WindowsDirectoryWithSizeQuery) {
    Os& os = Backend();
    // The size query counts the terminator, the filling call does not: for C:\Windows they return
    // 11 and 10.
    const std::uint32_t needed = os.GetWindowsDirectory(nullptr, 0);
    ASSERT_GT(needed, 3u);  // "C:\x" and the terminator at least
    // The buffer holds no zero beforehand, so strlen has to stop at a terminator the call has
    // written.
    std::vector<char> buffer(needed, '#');
    const std::uint32_t length = os.GetWindowsDirectory(buffer.data(), needed);
    EXPECT_EQ(length, needed - 1);
    EXPECT_EQ(std::strlen(buffer.data()), length);
    EXPECT_NE(buffer[length - 1], '\\');
    EXPECT_EQ(std::string(buffer.data()), WindowsDirectory());

    // A buffer that is too small gives the needed size again, not a length. A result that is not
    // below the buffer size therefore means failure.
    char small[3] = {'#', '#', '#'};
    EXPECT_EQ(os.GetWindowsDirectory(small, sizeof(small)), needed);
}

// The folder the patch container splits into: created when absent, "already exists" afterwards.
TEST(Win32System, TempFolderOfTheWindowsDirectory) {
    Os& os = Backend();
    const std::string temp = WindowsDirectory() + "\\TEMP";
    if (!os.CreateDirectory(temp.c_str())) {
        EXPECT_EQ(os.GetLastError(), err::kAlreadyExists);
    }
    // Whichever way the first call went, the folder exists by now, so this one has a single right
    // outcome.
    EXPECT_FALSE(os.CreateDirectory(temp.c_str()));
    EXPECT_EQ(os.GetLastError(), err::kAlreadyExists);
    // A plain file of that name would give kAlreadyExists too, so the system is asked whether it
    // is a directory.
    const DWORD attributes = ::GetFileAttributesA(temp.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);

    // TEMP may have been there before the test; a unique name shows that a folder is really
    // created.
    const std::string fresh = temp + "\\" + UniqueName("quillon-dir");
    EXPECT_TRUE(os.CreateDirectory(fresh.c_str()));
    EXPECT_TRUE(::RemoveDirectoryA(fresh.c_str()));
    EXPECT_FALSE(os.CreateDirectory((temp + "\\no-such-parent\\child").c_str()));
    EXPECT_EQ(os.GetLastError(), err::kPathNotFound);
}

// A path with a non-ASCII letter in the thread's ANSI code page becomes the same UTF-16 path,
// and both forms name the same file.
TEST(Win32System, AnsiPathOfANonAsciiNameConverts) {
    Os& os = Backend();
    // Utf16 widens char by char and is right for ASCII only, so the accented letter is appended as
    // a UTF-16 literal.
    const std::u16string wide = Utf16(WindowsDirectory() + "\\TEMP\\" + UniqueName("caf")) + u"\u00E9.sfs";
    // The result does not matter: the folder may exist already, and the file opened below needs
    // it.
    os.CreateDirectory((WindowsDirectory() + "\\TEMP").c_str());

    BOOL lossy = FALSE;
    char ansi[MAX_PATH * 2] = {};
    const UINT codePage = ::GetACP();
    // For UTF-8 the system call rejects a pointer for the lossy flag, so it gets null there and
    // lossy stays FALSE, which is right as UTF-8 can encode the letter. With a length of -1 the
    // terminator is converted too.
    const int ansiBytes = ::WideCharToMultiByte(CP_THREAD_ACP, 0, reinterpret_cast<const wchar_t*>(wide.c_str()), -1,
                                                ansi, sizeof(ansi), nullptr, codePage == CP_UTF8 ? nullptr : &lossy);
    ASSERT_GT(ansiBytes, 0);
    ASSERT_FALSE(lossy) << "code page " << codePage << " has no e-acute";
    if (codePage == 1252) {
        EXPECT_NE(std::strchr(ansi, '\xE9'), nullptr);
    }
    if (codePage == CP_UTF8) {
        EXPECT_NE(std::strstr(ansi, "\xC3\xA9"), nullptr);
    }

    // Without a buffer the call returns the count of UTF-16 units. That can differ from ansiBytes:
    // the accented letter is two bytes in UTF-8 but one unit.
    const int units = os.MultiByteToWideChar(ansi, -1, nullptr, 0);
    ASSERT_EQ(units, static_cast<int>(wide.size()) + 1);  // terminator counted
    std::vector<char16_t> converted(units, u'#');
    ASSERT_EQ(os.MultiByteToWideChar(ansi, -1, converted.data(), units), units);
    EXPECT_EQ(std::u16string(converted.data()), wide);

    // Four units cannot hold the path; the result is then 0 and not the length of a shortened
    // text.
    char16_t tiny[4] = {};
    EXPECT_EQ(os.MultiByteToWideChar(ansi, -1, tiny, 4), 0);
    EXPECT_EQ(os.GetLastError(), err::kInsufficientBuffer);

    std::FILE* narrow = os.OpenFileNarrow(ansi, "wb");
    ASSERT_NE(narrow, nullptr);
    EXPECT_GE(std::fputs("SFS", narrow), 0);
    std::fclose(narrow);
    // Opening for reading creates nothing, so this works only if the wide name means the file just
    // written through the ANSI name.
    std::FILE* viaWide = os.OpenFile(wide.c_str(), "rb");
    ASSERT_NE(viaWide, nullptr);
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof(text), viaWide), 3u);
    std::fclose(viaWide);
    EXPECT_STREQ(text, "SFS");
    EXPECT_TRUE(::DeleteFileW(reinterpret_cast<const wchar_t*>(wide.c_str())));
}

TEST(Win32Files, StandardFilesOpenOrSayWhy) {
    Os& os = Backend();
    EXPECT_EQ(os.OpenFile(u"C:\\no-such-folder-quillon\\x.sfs", "rb"), nullptr);
    EXPECT_EQ(os.OpenFileNarrow("C:\\no-such-folder-quillon\\x.sfs", "rb"), nullptr);
    EXPECT_EQ(os.OpenFile(nullptr, "rb"), nullptr);
    EXPECT_EQ(os.OpenFile(u"x", "rbrbrbrbrbrbrbrbrb"), nullptr);  // no mode is that long
}

// The registry value the library sets and removes lives in a key of its own under
// HKLM\SYSTEM\CurrentControlSet\Control\usbflags; the test makes that key and removes it.
class Win32Registry : public ::testing::Test {
protected:
    Os& os = Backend();
    std::string subKey = "SYSTEM\\CurrentControlSet\\Control\\usbflags\\" + UniqueName("QUILLONTEST");
    Handle key = kInvalidHandle;

    void SetUp() override {
        HKEY created = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &created, nullptr),
                  ERROR_SUCCESS);
        ::RegCloseKey(created);
        ASSERT_EQ(os.RegOpenKeyEx(kHKeyLocalMachine, subKey.c_str(), kKeyAllAccess, &key), err::kSuccess);
    }
    void TearDown() override {
        // The key stays invalid when SetUp stopped early. The backend's handle is closed before
        // the key is deleted, as a deleted key lingers until its last handle is closed.
        if (key != kInvalidHandle) {
            EXPECT_EQ(os.RegCloseKey(key), err::kSuccess);
        }
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, subKey.c_str());
    }

    // The byte the system itself holds for `name`, or -1 when the value is absent.
    int SystemByte(const char* name) {
        // Reads by path through the system, apart from the backend's handle. A binary value of 2
        // to 4 bytes gives -2; a longer one, or one of another type, makes the call fail and gives
        // -1 as well.
        BYTE data[4] = {};
        DWORD size = sizeof(data), type = 0;
        if (::RegGetValueA(HKEY_LOCAL_MACHINE, subKey.c_str(), name, RRF_RT_REG_BINARY, &type, data, &size) !=
            ERROR_SUCCESS) {
            return -1;
        }
        return size == 1 ? data[0] : -2;
    }
};

TEST_F(Win32Registry, BinaryValueIsWrittenKeptAndDeleted) {
    std::uint8_t data[260] = {};
    // size goes in as the buffer's capacity and comes back as the value's length, so it is set to
    // 260 again before each later query; otherwise the one after a successful read would offer a
    // single byte.
    std::uint32_t type = 0, size = sizeof(data);
    EXPECT_EQ(os.RegQueryValueEx(key, "IgnoreHWSerNum", &type, data, &size), err::kFileNotFound);

    const std::uint8_t one = 0x01;
    ASSERT_EQ(os.RegSetValueEx(key, "IgnoreHWSerNum", kRegBinary, &one, 1), err::kSuccess);
    EXPECT_EQ(SystemByte("IgnoreHWSerNum"), 1);
    size = sizeof(data);
    ASSERT_EQ(os.RegQueryValueEx(key, "IgnoreHWSerNum", &type, data, &size), err::kSuccess);
    EXPECT_EQ(type, kRegBinary);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(data[0], 1u);

    // Kept across a close and a fresh open of the key.
    ASSERT_EQ(os.RegCloseKey(key), err::kSuccess);
    // Should the reopening fail, TearDown must not close the old handle a second time.
    key = kInvalidHandle;
    ASSERT_EQ(os.RegOpenKeyEx(kHKeyLocalMachine, subKey.c_str(), kKeyAllAccess, &key), err::kSuccess);
    size = sizeof(data);
    data[0] = 0;
    ASSERT_EQ(os.RegQueryValueEx(key, "IgnoreHWSerNum", &type, data, &size), err::kSuccess);
    EXPECT_EQ(data[0], 1u);

    EXPECT_EQ(os.RegDeleteValue(key, "IgnoreHWSerNum"), err::kSuccess);
    EXPECT_EQ(SystemByte("IgnoreHWSerNum"), -1);
    EXPECT_EQ(os.RegDeleteValue(key, "IgnoreHWSerNum"), err::kFileNotFound);
    size = sizeof(data);
    EXPECT_EQ(os.RegQueryValueEx(key, "IgnoreHWSerNum", &type, data, &size), err::kFileNotFound);
}

TEST_F(Win32Registry, ShortBufferAsksForMoreAndSizeQueryAnswers) {
    const std::uint8_t three[3] = {2, 3, 4};
    ASSERT_EQ(os.RegSetValueEx(key, "IgnoreHWSerNum12090001", kRegBinary, three, 3), err::kSuccess);
    std::uint8_t data[2] = {};
    std::uint32_t type = 0, size = sizeof(data);
    // The value does not fit, 3 bytes into 2, so the call fails but still reports the full length.
    EXPECT_EQ(os.RegQueryValueEx(key, "IgnoreHWSerNum12090001", &type, data, &size), err::kMoreData);
    EXPECT_EQ(size, 3u);
    // Reset so that the 3 has to come from this query. A null buffer asks for the size alone and
    // is a success, unlike the short buffer above.
    size = 0;
    EXPECT_EQ(os.RegQueryValueEx(key, "IgnoreHWSerNum12090001", &type, nullptr, &size), err::kSuccess);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(type, kRegBinary);
}

TEST_F(Win32Registry, MissingKeyDoesNotOpen) {
    Handle other = kInvalidHandle;
    EXPECT_EQ(os.RegOpenKeyEx(kHKeyLocalMachine, (subKey + "\\absent").c_str(), kKeyAllAccess, &other),
              err::kFileNotFound);
    EXPECT_EQ(other, kInvalidHandle);
    // The registry calls return their error code directly, so GetLastError is not consulted here.
    EXPECT_EQ(os.RegCloseKey(kInvalidHandle), err::kInvalidHandle);
}

}  // namespace
}  // namespace quillon::os::testing
