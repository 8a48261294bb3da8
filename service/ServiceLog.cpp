#include "ServiceLog.h"

#include "UniqueHandle.h"

#include <bcrypt.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr DWORD kPathBuffer = MAX_PATH;  // 260 units, terminator included
constexpr wchar_t kLogName[] = L"OrvellLensService.log";
// A folder found at the log's name is kept under the log's name, this mark and 32 random
// hexadecimal digits.
constexpr wchar_t kAsideMark[] = L".aside-";
// A name that stays taken is given up after this many tries, with a pause after each try that
// could not clear it: about a second and a half in all.
constexpr int kCreateAttempts = 5;
constexpr DWORD kRetryPauseMs = 400;

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// The temporary folder (with its closing backslash) and the log's path in it. False with
// ERROR_BUFFER_OVERFLOW when the whole path does not fit in 260 units.
bool logPath(TempPathQuery query, std::wstring& folder, std::wstring& path)
{
    wchar_t text[kPathBuffer] = {};
    const DWORD length = query(kPathBuffer, text);
    if (length == 0)
        return false;
    folder.assign(text, length < kPathBuffer ? length : 0);
    path = folder + kLogName;
    if (length >= kPathBuffer || path.size() >= kPathBuffer) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return false;
    }
    return true;
}

// The account the service runs under as a SID text ("S-1-5-18" for LocalSystem); empty, with
// the Windows error code as the thread's last error, when it cannot be had.
std::wstring accountSid()
{
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened))
        return {};
    const UniqueHandle token(opened);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);  // fails, giving the size
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        return {};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text))
        return {};
    const LocalMemory owned(text);
    return text;
}

// Full access for the service's account and for Administrators, and for nobody else. Protected:
// the entries that the folder hands down (in a shared temporary folder, for every user) do not
// apply.
LocalMemory protectedDescriptor()
{
    const std::wstring account = accountSid();
    if (account.empty())
        return {};
    const std::wstring sddl = L"D:P(A;;FA;;;BA)(A;;FA;;;" + account + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return {};
    return LocalMemory(descriptor);
}

// Whether an open answered that nothing stands at the name.
bool nothingThere(DWORD openError)
{
    return openError == ERROR_FILE_NOT_FOUND || openError == ERROR_PATH_NOT_FOUND;
}

// A delete through a handle that takes the name away at once, even while others hold the file
// open with delete sharing, whatever its read-only attribute (FileDispositionInfoEx with
// FILE_DISPOSITION_FLAG_DELETE | _POSIX_SEMANTICS | _IGNORE_READONLY_ATTRIBUTE, from Windows 10
// 1809 on; the headers declare it only for newer targets than the one this program names).
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDeleteAtOnce = 0x1 | 0x2 | 0x10;

// Deletes the opened entry without changing the file behind it (a hard link shares its
// attributes with the file that it links to). NO_ERROR, or the Windows error code:
// ERROR_DIR_NOT_EMPTY for a folder with anything in it, which both deletes refuse at once.
DWORD deleteOpened(HANDLE entry)
{
    DWORD flags = kDeleteAtOnce;
    if (SetFileInformationByHandle(entry, kDispositionInfoEx, &flags, sizeof(flags)))
        return NO_ERROR;
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED)
        return error;
    // Where that delete is missing: a read-only entry refuses the older one, so its attribute is
    // cleared for the delete and given back at once, while the name is still open (the delete
    // takes effect when the handle is closed). That is done through a second handle, opened from
    // the first and not by the name, so that the first asks for nothing that the entry's own
    // descriptor could refuse.
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof(basic)))
        return GetLastError();
    FILE_BASIC_INFO attributesOnly{};  // times of zero stay as they are
    attributesOnly.FileAttributes = basic.FileAttributes;
    UniqueHandle attributeWriter;
    if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) {
        attributeWriter = UniqueHandle(ReOpenFile(entry, FILE_WRITE_ATTRIBUTES,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
        if (!attributeWriter)
            return GetLastError();
        FILE_BASIC_INFO writable = attributesOnly;
        writable.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (writable.FileAttributes == 0)
            writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!SetFileInformationByHandle(attributeWriter.get(), FileBasicInfo, &writable, sizeof(writable)))
            return GetLastError();
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    const DWORD result = SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof(disposition))
                             ? NO_ERROR
                             : GetLastError();
    if (attributeWriter)
        SetFileInformationByHandle(attributeWriter.get(), FileBasicInfo, &attributesOnly, sizeof(attributesOnly));
    return result;
}

// The path by which the system knows the opened entry, links resolved and short names
// expanded, with the volume's device name ("\Device\HarddiskVolume1\..."), which every volume
// has, a drive letter or not; empty when it cannot be had.
std::wstring finalPath(HANDLE handle)
{
    std::wstring path(kPathBuffer, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, &path[0], static_cast<DWORD>(path.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
        if (length == 0)
            return {};
        const bool fits = length < path.size();
        path.resize(length);  // too small: the length asked for, terminator included
        if (fits)
            return path;
    }
}

// Whether the opened entry is the one at the log's own name in `folder`. Under Wine an open
// that asks not to follow a link still follows a Unix symbolic link, so the handle can be
// another entry's. The folder's own final path stands for the query's text, which may hold
// short names or other letter cases.
bool isEntryAtLogName(HANDLE entry, const std::wstring& folder, FileOpenCall openFile)
{
    const UniqueHandle opened(openFile(folder.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened)
        return false;
    std::wstring expected = finalPath(opened.get());
    const std::wstring actual = finalPath(entry);
    if (expected.empty() || actual.empty())
        return false;
    if (expected.back() != L'\\')  // a volume's root has it already
        expected += L'\\';
    expected += kLogName;
    return CompareStringOrdinal(actual.c_str(), static_cast<int>(actual.size()), expected.c_str(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

// 32 hexadecimal digits from the system's random number generator; empty when it fails.
std::wstring unguessableText()
{
    unsigned char bytes[16] = {};
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return {};
    constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    for (const unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// Moves the opened folder, with everything in it as it is, to a new name in `folder` that
// begins with the log's name and ends in a part nobody can guess; it never replaces what
// stands there. By the full path: a name relative to a handle of the folder is not taken
// everywhere (Wine refuses it, and a bare name would land in the working directory).
// NO_ERROR, or the Windows error code (Windows refuses while anything inside is open).
DWORD moveAside(HANDLE entry, const std::wstring& folder)
{
    const std::wstring random = unguessableText();
    if (random.empty())
        return ERROR_GEN_FAILURE;
    const std::wstring target = folder + kLogName + kAsideMark + random;
    if (target.size() >= kPathBuffer)
        return ERROR_BUFFER_OVERFLOW;
    const DWORD nameBytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);  // aligned as new aligns
    auto* rename = new (buffer.data()) FILE_RENAME_INFO{};
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = nameBytes;
    std::memcpy(rename->FileName, target.c_str(), nameBytes + sizeof(wchar_t));
    if (!SetFileInformationByHandle(entry, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())))
        return GetLastError();
    return NO_ERROR;
}

// Clears the log's name of the opened entry, which is never looked into: a file (a read-only
// one and a hard link too), a link itself or an empty folder is deleted, a folder with anything
// in it moved aside whole. Anyone may create entries in a shared temporary folder, so nothing
// here follows a link, changes another file, or opens a name inside a folder that its owner
// could meanwhile turn into a link. False when the name cannot be cleared now.
bool clearName(HANDLE entry, const std::wstring& folder, FileOpenCall openFile)
{
    if (!isEntryAtLogName(entry, folder, openFile))
        return false;
    const DWORD deleted = deleteOpened(entry);
    if (deleted == NO_ERROR)
        return true;
    return deleted == ERROR_DIR_NOT_EMPTY && moveAside(entry, folder) == NO_ERROR;
}

// What a look at the log's name found.
enum class NameState { Free, Cleared, Taken };

// Looks at what stands at `path` through a handle of its own, never by its path alone, and
// clears the name where it can (clearName).
NameState clearTakenName(const std::wstring& folder, const std::wstring& path, FileOpenCall openFile)
{
    // Not shared for deletion: while it is open, nobody can rename it and put something else at
    // its name. It asks only for what the folder's rights grant whatever the entry's own
    // descriptor says (a folder that lets the service delete and list its entries).
    const UniqueHandle entry(openFile(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
    if (!entry)
        return nothingThere(GetLastError()) ? NameState::Free : NameState::Taken;
    return clearName(entry.get(), folder, openFile) ? NameState::Cleared : NameState::Taken;
}

// The log, a new file with `descriptor` at `path` in `folder`; null with the Windows error code
// when the folder refuses it on every try while nothing stands at its name, INVALID_HANDLE_VALUE
// when the name stays taken.
HANDLE createNewLog(const std::wstring& folder, const std::wstring& path, PSECURITY_DESCRIPTOR descriptor,
                    FileOpenCall openFile, DWORD& error)
{
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, TRUE};
    bool onlyRefused = true;
    for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
        // Only ever a new file, and at the name itself: an existing file would keep its own
        // descriptor and owner, and a link standing at the name is not followed.
        const HANDLE file = openFile(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            return file;
        const DWORD createError = GetLastError();
        switch (clearTakenName(folder, path, openFile)) {
        case NameState::Free:
            // Gone since the create, as a name that another account makes and removes in turn
            // (Wine also answers so for a link that leads nowhere): tried again at once.
            if (createError == ERROR_FILE_EXISTS || createError == ERROR_ALREADY_EXISTS)
                onlyRefused = false;
            else
                error = createError;
            break;
        case NameState::Cleared:
            onlyRefused = false;
            break;
        case NameState::Taken:
            onlyRefused = false;
            // A program that reads the log just then lets it go a moment later.
            if (attempt < kCreateAttempts)
                Sleep(kRetryPauseMs);
            break;
        }
    }
    return onlyRefused ? nullptr : INVALID_HANDLE_VALUE;
}

// The null device, inheritable: what the children write is dropped.
HANDLE nullDevice()
{
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    const HANDLE device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return device == INVALID_HANDLE_VALUE ? nullptr : device;
}

}  // namespace

TempPathQuery temporaryPathQuery(HMODULE kernel32)
{
    const FARPROC newer = kernel32 ? GetProcAddress(kernel32, "GetTempPath2W") : nullptr;
    if (!newer)
        return GetTempPathW;
    // Through the generic function type, as a looked-up function is converted to its own.
    return reinterpret_cast<TempPathQuery>(reinterpret_cast<void (*)()>(newer));
}

HANDLE createServiceLog(TempPathQuery query, FileOpenCall openFile)
{
    std::wstring folder;
    std::wstring path;
    if (!logPath(query, folder, path))
        return nullptr;
    DWORD error = NO_ERROR;
    HANDLE log = nullptr;
    {
        const LocalMemory descriptor = protectedDescriptor();
        if (!descriptor)
            return nullptr;
        log = createNewLog(folder, path, descriptor.get(), openFile, error);
    }
    if (log == INVALID_HANDLE_VALUE)
        return nullDevice();
    if (!log)
        SetLastError(error);  // after the descriptor's release
    return log;
}
