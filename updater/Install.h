#pragma once

#include <optional>
#include <string>
#include <vector>

// Why a collected file could not be installed.
struct InstallFailure {
    std::wstring path;   // the listed path
    std::string reason;  // the file system's message
};

// Copies every listed path to the same relative path (from the temporary folder) below
// `appFolder`, creating the folders below `appFolder` that it lacks, and replacing an existing
// file only when it was last written earlier than the new one, and then whole or not at all. A
// path outside the temporary folder is skipped. The application's program (`programPath`,
// relative to `appFolder`) is installed last, after every
// other listed file. Stops at the first path that cannot be installed and
// returns why; nothing when every path is done.
std::optional<InstallFailure> installFiles(const std::vector<std::wstring>& installList,
                                           const std::wstring& tempFolder, const std::wstring& appFolder,
                                           const std::wstring& programPath);
