#include "PathNames.h"

#include "Win32Support.h"

#include <windows.h>

#include <filesystem>

namespace {

// The long form of an existing path; empty when the path does not exist.
std::wstring longPathName(const std::wstring& path)
{
    const DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (size == 0)
        return std::wstring();
    std::wstring longName(size, L'\0');
    const DWORD length = GetLongPathNameW(path.c_str(), longName.data(), size);
    if (length == 0 || length >= size)
        return std::wstring();
    longName.resize(length);
    return longName;
}

int compareOrdinalIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE);
}

}  // namespace

// The longest existing leading part in long form: the elements after it do not exist, so they
// have no short names.
std::wstring windowsName(const std::wstring& path)
{
    const std::wstring full = fullPathName(path);
    const size_t root = std::filesystem::path(full).root_path().native().size();
    for (size_t end = full.size(); end > root;) {
        const std::wstring longHead = longPathName(full.substr(0, end));
        if (!longHead.empty())
            return longHead + full.substr(end);
        const size_t separator = full.find_last_of(L'\\', end - 1);
        if (separator == std::wstring::npos)
            break;
        end = separator;
    }
    return full;
}

std::wstring fullPathName(const std::wstring& path)
{
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        raise("resolve the name of", path);
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0)
        raise("resolve the name of", path);
    if (length >= size)  // the current directory changed in between
        raise("resolve the name of", path, ERROR_INSUFFICIENT_BUFFER);
    full.resize(length);
    return full;
}

bool WindowsNameLess::operator()(const std::wstring& a, const std::wstring& b) const
{
    return compareOrdinalIgnoringCase(a, b) == CSTR_LESS_THAN;
}

bool sameWindowsName(const std::wstring& a, const std::wstring& b)
{
    return compareOrdinalIgnoringCase(windowsName(a), windowsName(b)) == CSTR_EQUAL;
}
