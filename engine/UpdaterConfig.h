#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The settings of one update, as they travel through the whole system: read from the
// configuration file by the service, handed to the updater on its command line.
struct UpdaterConfig {
    // 0 until a process id is given: no process has id 0 that the updater could wait for.
    uint32_t pid = 0;
    std::wstring versionFile;
    std::vector<std::wstring> files;
    std::wstring server;
    std::wstring appFolder;
    std::wstring relativeAppPath;
    std::wstring login;
    std::wstring password;
    std::wstring version;
    std::wstring tempFolder;
    std::wstring updaterPath;
    int32_t useGUI = 0;
    bool autoUpdate = false;
    bool serverOneVersion = false;
    bool useLatest = false;
    bool enableUpdate = false;
};

// Fills `config` from the configuration JSON (UTF-16, ending at its first NUL unit).
// Only the keys that are taken change their fields. Returns false on a syntax error, a root that
// is not an object, or a required key that is absent or of another kind; the keys read before
// that key keep what they took.
bool parseConfig(UpdaterConfig& config, const wchar_t* json);
