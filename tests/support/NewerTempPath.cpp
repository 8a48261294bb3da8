// Stands in for the newer temporary-path query GetTempPath2W, which Wine's kernel32 does not
// export: the test program exports it itself, so that the service's run-time lookup finds it in
// the program's own module. It gives the folder of newerTempPathFolder (with its closing
// backslash). Kept apart from windows.h, whose newer versions declare the platform's own.
#include <cwchar>

wchar_t newerTempPathFolder[260] = L"";

extern "C" __declspec(dllexport) unsigned long __stdcall GetTempPath2W(unsigned long size, wchar_t* buffer)
{
    const unsigned long length = static_cast<unsigned long>(std::wcslen(newerTempPathFolder));
    if (length + 1 > size)
        return length + 1;
    std::wcscpy(buffer, newerTempPathFolder);
    return length;
}
