#pragma once

#include <filesystem>

// A relative name that would lead out of the folder it is joined to: it has a drive or share,
// a leading separator (slash or backslash), or a parent-folder element.
inline bool leavesFolder(const std::filesystem::path& path)
{
    if (path.has_root_name() || path.has_root_directory())
        return true;
    for (const std::filesystem::path& element : path)
        if (element == L"..")
            return true;
    return false;
}
