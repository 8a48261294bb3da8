#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Why the collected files could not be installed.
struct InstallFailure {
    std::wstring path;          // the listed path, or the program's when it is in use
    std::string reason;         // the file system's message
    bool programInUse = false;  // the program could not be opened for writing: nothing was changed
    // The paths below the application folder that could not be put back as they were, each
    // with the file system's message; empty when the folder is as the installation found it.
    std::vector<std::pair<std::wstring, std::string>> notRestored;
};

// Copies every listed path to the same relative path (from the temporary folder) below
// `appFolder`, creating the folders below `appFolder` that it lacks, and replacing an existing
// file only when it was last written earlier than the new one, and then whole or not at all. A
// path outside the temporary folder is skipped. The application's program (`programPath`,
// relative to `appFolder`, compared as Windows resolves names) is installed last, after every
// other listed file; before the first change the program must not be in use, and it cannot be
// started until it is placed itself. All or nothing: at the first path that cannot be
// installed, every file that the installation replaced is put back, every file that it added
// and every folder that it made is removed, and it returns why; nothing when every path is
// done.
std::optional<InstallFailure> installFiles(const std::vector<std::wstring>& installList,
                                           const std::wstring& tempFolder, const std::wstring& appFolder,
                                           const std::wstring& programPath);
