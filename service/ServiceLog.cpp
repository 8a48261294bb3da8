#include "ServiceLog.h"

#include "UniqueHandle.h"

#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr DWORD kPathBuffer = MAX_PATH;  // 260 units, terminator included
constexpr wchar_t kLogName[] = L"OrvellLensService.log";
// A name that stays taken is given up after this many tries, with a pause after each removal
// that fails: about a second and a half in all.
constexpr int kCreateAttempts = 5;
constexpr DWORD kRetryPauseMs = 400;

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// The log's path: the temporary folder (with its closing backslash) and the log's name. False
// with ERROR_BUFFER_OVERFLOW when the whole path does not fit in 260 units.
bool logPath(TempPathQuery query, std::wstring& path)
{
    wchar_t folder[kPathBuffer] = {};
    const DWORD length = query(kPathBuffer, folder);
    if (length == 0)
        return false;
    path = std::wstring(folder, length < kPathBuffer ? length : 0) + kLogName;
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

// Whether the system reports nothing at all at `path`.
bool nothingAt(const std::wstring& path)
{
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A delete through a handle that takes the name away at once, even while others hold the file
// open with delete sharing, whatever its read-only attribute (FileDispositionInfoEx with
// FILE_DISPOSITION_FLAG_DELETE | _POSIX_SEMANTICS | _IGNORE_READONLY_ATTRIBUTE, from Windows 10
// 1809 on; the headers declare it only for newer targets than the one this program names).
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDeleteAtOnce = 0x1 | 0x2 | 0x10;

// Deletes the opened entry without changing the file behind it: a hard link shares its
// attributes with the file that it links to.
bool deleteOpened(HANDLE entry)
{
    DWORD flags = kDeleteAtOnce;
    if (SetFileInformationByHandle(entry, kDispositionInfoEx, &flags, sizeof(flags)))
        return true;
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED)
        return false;
    // Where that delete is missing: a read-only entry refuses the older one, so its attribute is
    // cleared through the handle for the delete and given back at once, while the name is still
    // open (the delete takes effect when the handle is closed).
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof(basic)))
        return false;
    FILE_BASIC_INFO attributesOnly{};  // times of zero stay as they are
    attributesOnly.FileAttributes = basic.FileAttributes;
    const bool readOnly = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly) {
        FILE_BASIC_INFO writable = attributesOnly;
        writable.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (writable.FileAttributes == 0)
            writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!SetFileInformationByHandle(entry, FileBasicInfo, &writable, sizeof(writable)))
            return false;
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    const bool deleted = SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof(disposition));
    if (readOnly)
        SetFileInformationByHandle(entry, FileBasicInfo, &attributesOnly, sizeof(attributesOnly));
    return deleted;
}

// The names in the folder at `path`, "." and ".." left out; false when they cannot all be
// read. Listed through a handle of its own, which shares deletion: a search by name would not,
// and the folder is held open for its removal.
bool listFolder(const std::wstring& path, std::vector<std::wstring>& names)
{
    const UniqueHandle folder(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
    if (!folder)
        return false;
    std::vector<unsigned char> buffer(16384);  // aligned as new aligns, enough for the records
    for (FILE_INFO_BY_HANDLE_CLASS next = FileFullDirectoryRestartInfo;
         GetFileInformationByHandleEx(folder.get(), next, buffer.data(), static_cast<DWORD>(buffer.size()));
         next = FileFullDirectoryInfo) {
        for (size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data() + at);
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                names.push_back(name);
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    return GetLastError() == ERROR_NO_MORE_FILES;
}

bool removeEntry(const std::wstring& path);

// Removes everything inside the folder at `path`, which the caller holds open so that it cannot
// be renamed or replaced meanwhile.
bool removeContents(const std::wstring& path)
{
    std::vector<std::wstring> names;
    if (!listFolder(path, names))
        return false;
    bool removed = true;
    for (const std::wstring& name : names)
        removed = removeEntry(path + L"\\" + name) && removed;
    return removed;
}

// Removes what stands at `path`: a file (a read-only one and a hard link too), a link itself
// (never what it points to), or a folder with everything in it. Anyone may create entries in a
// shared temporary folder, so nothing here follows a link or changes another file. False when
// something of it cannot be removed (held open by another process, no right to it).
bool removeEntry(const std::wstring& path)
{
    // Not shared for deletion: while it is open, nobody can rename it and put something else
    // at its name.
    const UniqueHandle entry(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry)
        return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof(tag)))
        return false;
    const bool folder =
        (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (folder && !removeContents(path))
        return false;
    return deleteOpened(entry.get());
}

// The log, a new file with `descriptor`; null with the Windows error code when it cannot be
// created although nothing is in its way, INVALID_HANDLE_VALUE when its name stays taken.
HANDLE createNewLog(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, DWORD& error)
{
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, TRUE};
    for (int attempt = 1;; ++attempt) {
        // Only ever a new file: an existing one would keep its own descriptor and owner.
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            return file;
        error = GetLastError();
        if (nothingAt(path))
            return nullptr;  // the folder itself refuses
        if (attempt == kCreateAttempts)
            return INVALID_HANDLE_VALUE;
        // A program that reads the log just then lets it go a moment later.
        if (!removeEntry(path))
            Sleep(kRetryPauseMs);
    }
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

HANDLE createServiceLog(TempPathQuery query)
{
    std::wstring path;
    if (!logPath(query, path))
        return nullptr;
    DWORD error = NO_ERROR;
    HANDLE log = nullptr;
    {
        const LocalMemory descriptor = protectedDescriptor();
        if (!descriptor)
            return nullptr;
        log = createNewLog(path, descriptor.get(), error);
    }
    if (log == INVALID_HANDLE_VALUE)
        return nullDevice();
    if (!log)
        SetLastError(error);  // after the descriptor's release
    return log;
}
