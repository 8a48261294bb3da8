// Updater: performs one update from the configuration on its command line.
//   Updater "<Base64 of the UTF-16 configuration JSON>" [<text after the start command>]
// Exit codes: 0 after a run, whatever it reported; -3 when "Temp" is missing for the default
// temporary folder; 2 when argument 0 is not Base64; 3 when the default temporary folder
// cannot be cleared and made anew (also when something stands there again), or the temporary
// folder's name cannot be made absolute; 4 when a failure escapes the run or window mode cannot
// start its worker (the temporary folder is removed on both); 0xC000013A when a stop ends it at
// once, outside the installation.
#include "CommandLine.h"
#include "PathNames.h"
#include "PrivateFolder.h"
#include "ProgressWindow.h"
#include "RemoveTree.h"
#include "StopControl.h"
#include "Updater.h"
#include "UpdaterConfig.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int kTempMissing = -3;
constexpr int kBadArgument = 2;
constexpr int kTempNotCleared = 3;
constexpr int kRunFailed = 4;

bool readEnvironment(const wchar_t* name, std::wstring& value)
{
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return false;
    value.assign(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(length);
    return true;
}

// Waits without a time limit for the process to end; a process that cannot be opened (ended,
// unknown, no access) is not waited for.
void waitForProcess(uint32_t pid)
{
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process)
        return;
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
}

// Makes "tempFolder" absolute, once, here: the extraction makes the folder the current
// directory, against which a relative name would name another folder. The default folder is
// cleared and made anew at once for this account alone: other accounts may create files in
// "Temp" (under the service it is LocalSystem's) and could otherwise put a folder of theirs in
// its place or swap a download before it is installed. A configured folder is the
// administrator's choice and stays as it is. 0, or the exit code of a failure (printed).
int settleTemporaryFolder(UpdaterConfig& config)
{
    const bool isDefault = config.tempFolder.empty();
    if (isDefault) {
        std::wstring temp;
        if (!readEnvironment(L"Temp", temp))
            return kTempMissing;
        config.tempFolder = temp + L"\\OrLens";
    }
    try {
        config.tempFolder = fullPathName(config.tempFolder);
    } catch (const fs::filesystem_error& error) {
        std::fprintf(stderr, "Updater: cannot resolve the temporary folder: %s\n", error.what());
        return kTempNotCleared;
    }
    if (!isDefault)
        return 0;
    try {
        removeTree(config.tempFolder);  // a link there is removed, not what it points to
    } catch (const fs::filesystem_error& error) {
        std::fprintf(stderr, "Updater: cannot clear the temporary folder: %s\n", error.what());
        return kTempNotCleared;
    }
    try {
        fs::create_directories(fs::path(config.tempFolder).parent_path());  // "Temp" itself, when missing
        createPrivateFolder(config.tempFolder);
    } catch (const fs::filesystem_error& error) {
        std::fprintf(stderr, "Updater: cannot create the temporary folder: %s\n", error.what());
        return kTempNotCleared;
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // Ctrl+C (the service's graceful stop), Ctrl+Break, the console's close: at once, but never
    // in the middle of the installation (StopControl). Should it not be installed, the system's
    // own handler ends the process at once.
    installStopHandler();
    UpdaterConfig config;
    std::wstring json;
    try {
        json = decodeConfigArgument(argv[0]);
    } catch (const std::exception&) {
        std::fputs("Updater: argument 0 is not the Base64 text of a configuration\n", stderr);
        return kBadArgument;
    }
    // A text that the reader rejects still leads to a run with what it read.
    parseConfig(config, json.c_str());

    if (const int failed = settleTemporaryFolder(config))
        return failed;

    if (argc == 2)
        waitForProcess(config.pid);

    try {
        if (config.useGUI != 0) {
            runWindowMode(config);
        } else {
            Updater updater;
            updater.config = config;
            updater.run();
        }
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "Updater: the update failed: %s\n", error.what());
        return kRunFailed;
    }

    if (argc == 2 && !stopControl.stopRequested()) {  // a stopped run starts nothing
        const std::wstring command = L"start" + config.appFolder + argv[1];
        _wsystem(command.c_str());
    }
    return 0;
}
