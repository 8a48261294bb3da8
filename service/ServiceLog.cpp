#include "ServiceLog.h"

#include "UniqueHandle.h"

#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr DWORD kPathBuffer = MAX_PATH;  // 260 units, terminator included
constexpr wchar_t kLogName[] = L"OrvellLensService.log";
// A name that is taken again right after each removal is given up after this many tries.
constexpr int kCreateAttempts = 3;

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

// Removes what stands at the log's name: an earlier log, or a file that another account put
// there, a read-only one too. Fails quietly when the file is held open.
void removeFile(const std::wstring& path)
{
    if (DeleteFileW(path.c_str()) || GetLastError() != ERROR_ACCESS_DENIED)
        return;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
}

// The log, a new file with `descriptor`; null with the Windows error code when it cannot be
// created although nothing is in its way, INVALID_HANDLE_VALUE when its name stays taken.
HANDLE createNewLog(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, DWORD& error)
{
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, TRUE};
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        // Only ever a new file: an existing one would keep its own descriptor and owner.
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            return file;
        error = GetLastError();
        if (nothingAt(path))
            return nullptr;  // the folder itself refuses
        removeFile(path);
    }
    return INVALID_HANDLE_VALUE;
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
