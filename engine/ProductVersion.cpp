#include "ProductVersion.h"

#include <windows.h>

#include <string>

namespace {

constexpr DWORD kVersionBufferSize = 2048;

// The fixed file information of the version data's root block.
bool queryFixedInfo(const void* data, VersionQuery query, VS_FIXEDFILEINFO*& info)
{
    UINT length = 0;
    void* block = nullptr;
    const BOOL found = query == VersionQuery::Narrow ? VerQueryValueA(data, "\\", &block, &length)
                                                     : VerQueryValueW(data, L"\\", &block, &length);
    info = static_cast<VS_FIXEDFILEINFO*>(block);
    return found && info;
}

}  // namespace

std::wstring readProductVersion(const std::wstring& path, VersionQuery query)
{
    const std::wstring unknown = L"0.0.0.0";
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    // Unsigned wrap folds both checks into one: size 0 gives 0xFFFFFFFF, above 2047, so it is
    // refused; 2048 gives 2047 and is read; 2049 gives 2048 and is refused.
    if (size - 1 > kVersionBufferSize - 1)  // 0, or larger than the buffer
        return unknown;
    alignas(8) unsigned char buffer[kVersionBufferSize] = {};
    if (!GetFileVersionInfoW(path.c_str(), 0, kVersionBufferSize, buffer))
        return unknown;
    VS_FIXEDFILEINFO* info = nullptr;
    if (!queryFixedInfo(buffer, query, info))
        return unknown;
    return std::to_wstring(HIWORD(info->dwProductVersionMS)) + L"." + std::to_wstring(LOWORD(info->dwProductVersionMS)) +
           L"." + std::to_wstring(HIWORD(info->dwProductVersionLS)) + L"." +
           std::to_wstring(LOWORD(info->dwProductVersionLS));
}
