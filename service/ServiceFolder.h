#pragma once

#include <windows.h>

#include <string>

// The service's folder: the one two levels above this program's executable file (it holds the
// server application and resources\). The path is taken in 260 units, so a longer one arrives
// cut; each of the two cuts at the last backslash leaves a text without one unchanged.
inline std::wstring serviceFolder()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder = self;
    for (int level = 0; level < 2; ++level) {
        const size_t cut = folder.rfind(L'\\');
        if (cut != std::wstring::npos)
            folder.resize(cut);
    }
    return folder;
}
