#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class StopControl;

// Why the collected files could not be installed.
struct InstallFailure {
    std::wstring path;          // the listed path, or the program's when it is in use
    std::string reason;         // the file system's message
    bool programInUse = false;  // the program could not be opened for writing: nothing was changed
    bool stopped = false;       // a stop ended the installation before its commit: nothing was changed
    // The paths below the application folder that could not be put back as they were, each
    // with the file system's message; empty when the folder is as the installation found it.
    std::vector<std::pair<std::wstring, std::string>> notRestored;
};

// The steps of an installation that a test may look at, each reported with its path once done.
enum class InstallStep {
    Copied,    // a new file is copied beside its place (the target's path)
    SetAside,  // an installed file is moved into its side folder (the installed file's path)
    Placed,    // a new file is moved into its place (its path)
};

// What an installation answers to besides its files.
struct InstallControl {
    StopControl* stop = nullptr;  // none: nothing stops it
    std::function<void(InstallStep, const std::wstring&)> observe;  // tests: called after each step
};

// Copies every listed path to the same relative path (from the temporary folder) below
// `appFolder`, creating the folders below `appFolder` that it lacks, and replacing an existing
// file only when it was last written earlier than the new one, whole or not at all. A path
// outside the temporary folder is skipped. The application's program (`programPath`, relative
// to `appFolder`, compared as Windows resolves names) is installed last; before the first change
// the program must not be in use, and it cannot be started until it is placed itself.
//
// First it stages: each file that is added or replaces an older one is copied beside its place
// and written to the disk, and nothing installed is touched. Then it commits: the installed files
// are set aside in side folders and the new ones moved in, the program last. At the first path
// that cannot be staged or committed, every file that it replaced is put back, every file and
// folder that it added is removed, and it returns why; nothing when every path is done. A stop
// (`control.stop`) ends staging that way; a commit under way goes on to its end.
std::optional<InstallFailure> installFiles(const std::vector<std::wstring>& installList,
                                           const std::wstring& tempFolder, const std::wstring& appFolder,
                                           const std::wstring& programPath, const InstallControl& control = {});
