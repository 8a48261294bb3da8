#pragma once

#include "UpdaterConfig.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// A version as four unsigned 16-bit numbers, first to fourth.
using VersionNumbers = std::array<uint16_t, 4>;

// The record of one run of the update gate: the configuration read from the configuration
// file (completed with "appFolder" and "pid"), the decision, and both versions as far as the
// gate got. One per supervision cycle.
struct UpdateCheck {
    UpdaterConfig config;
    bool updateRequired = false;
    VersionNumbers remoteVersion{};
    VersionNumbers localVersion{};
};

// The update gate: reads the configuration file (`configPath`, relative to the folder two
// levels above the service's executable), asks the update server for its latest version file
// and compares the offered version with the product version of `exeName` (resolved against
// the working directory). Leaves the decision in `check.updateRequired`; every failure leaves
// it false and reports nothing (a failed request prints libcurl's line on standard output).
// The request gives up after 10 s, so a silent server delays the cycle by that at most.
void checkForUpdate(UpdateCheck& check, const char* configPath, const wchar_t* exeName);

// Exactly four dot-separated parts: each read as a base-10 signed 32-bit number, its low 16 bits
// stored, and true. Otherwise false with `version` untouched.
bool parseVersion(VersionNumbers& version, std::wstring text);

// The runs between the dots, empty ones included: always the number of dots plus one parts.
std::vector<std::wstring> splitAtDots(const std::wstring& text);
