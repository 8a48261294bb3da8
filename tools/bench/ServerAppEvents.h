#pragma once
// The record that the stand-in server application (tests/fixtures/server_app.cpp) keeps of what
// it did, "OrvellLensServer.events" beside it, as the tests, the demo and the benchmark read it.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// One line of the record.
struct ServerAppEvent {
    unsigned long long time = 0;  // UTC, 100 ns units
    std::string what;             // start, ctrl-c, exit, crash, grandchild-start, grandchild-ctrl-c
    DWORD pid = 0;
    std::string version;
    std::string line;  // the whole line
};

// The whole lines of the record in `folder` (one still being written is left out).
std::vector<ServerAppEvent> readServerAppEvents(const std::filesystem::path& folder);

// UTC now, and the creation and the end of a process, in the 100 ns units of the record.
unsigned long long utcNow();
unsigned long long processCreationTime(HANDLE process);
unsigned long long processExitTime(HANDLE process);
inline double secondsBetween(unsigned long long from, unsigned long long to)
{
    return (static_cast<double>(to) - static_cast<double>(from)) / 1e7;
}

}  // namespace testing_support
