#pragma once
// What the Updater's own Windows calls share: the owner of a kernel handle and the error that
// a failed file-system call raises.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <system_error>

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};

// Closes its handle when dropped.
using Handle = std::unique_ptr<void, HandleCloser>;

struct FindCloser {
    void operator()(HANDLE find) const { FindClose(find); }
};

// Ends a FindFirstFileW search when dropped.
using Find = std::unique_ptr<void, FindCloser>;

// The owner of what CreateFileW returned: empty for INVALID_HANDLE_VALUE.
inline Handle fileHandle(HANDLE file)
{
    return Handle(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

// A failed file-system call as filesystem_error: the operation, the path and the Windows error.
[[noreturn]] inline void raise(const char* operation, const std::filesystem::path& path,
                               DWORD error = GetLastError())
{
    throw std::filesystem::filesystem_error(operation, path,
                                            std::error_code(static_cast<int>(error), std::system_category()));
}
