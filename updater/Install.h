#pragma once

#include <optional>
#include <string>
#include <vector>

// Why the collected files could not be installed.
struct InstallFailure {
    std::wstring path;          // the listed path, or the program's when it is in use
    std::string reason;         // the file system's message
    bool programInUse = false;  // the program could not be opened for writing: nothing was changed
};

// Copies every listed path to the same relative path (from the temporary folder) below
// `appFolder`, creating the folders below `appFolder` that it lacks, and replacing an existing
// file only when it was last written earlier than the new one, and then whole or not at all. A
// path outside the temporary folder is skipped. The application's program (`programPath`,
// relative to `appFolder`, compared as Windows resolves names) is installed last, after every
// other listed file; before the first change the program must not be in use, and it cannot be
// started until it is placed itself. Stops at the first path that cannot be installed and
// returns why; nothing when every path is done.
std::optional<InstallFailure> installFiles(const std::vector<std::wstring>& installList,
                                           const std::wstring& tempFolder, const std::wstring& appFolder,
                                           const std::wstring& programPath);
