#pragma once
// What the service's tests share: the stand-in server application (tests/fixtures/server_app.cpp)
// in a folder of a test with its behaviour file and its record of events, processes started from
// it, and the token with which the service starts its children.

#include "ServerAppEvents.h"
#include "UniqueHandle.h"

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A process of the test, closed when dropped (and terminated if it still runs then).
class TestProcess {
public:
    TestProcess() = default;
    explicit TestProcess(const PROCESS_INFORMATION& info);
    TestProcess(TestProcess&& other) noexcept;
    TestProcess& operator=(TestProcess&& other) noexcept;
    ~TestProcess();

    HANDLE handle() const { return process_; }
    DWORD id() const { return id_; }
    bool running() const;
    // Waits for the end; false after `timeoutMs`.
    bool waitForExit(DWORD timeoutMs) const;
    DWORD exitCode() const;  // 259 (STILL_ACTIVE) while running

private:
    void close();

    HANDLE process_ = nullptr;
    DWORD id_ = 0;
};

class ServerAppFolder {
public:
    explicit ServerAppFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path exe() const { return folder_ / "OrvellLensServer.exe"; }

    // Copies the application of `version` ("1.0.0.0" or "2.0.0.0") into the folder.
    void install(const std::string& version) const;
    // One line per start: the N-th start follows line N, the last line every later start.
    void setBehaviour(const std::vector<std::string>& lines) const;

    // Starts the application (with `behaviour`) in a console of its own without a window, as the
    // service starts it, or with DETACHED_PROCESS in none, and waits until it has recorded its start.
    TestProcess start(const std::vector<std::string>& behaviour, DWORD flags = CREATE_NO_WINDOW) const;

    std::vector<ServerAppEvent> events() const;
    // Waits until an event matches (the events so far included); fails the test and returns an
    // empty event after `timeoutMs`.
    ServerAppEvent waitForEvent(const std::function<bool(const ServerAppEvent&)>& match, DWORD timeoutMs) const;
    ServerAppEvent waitForEvent(const std::string& what, DWORD timeoutMs) const;
    std::vector<ServerAppEvent> eventsOf(const std::string& what) const;

private:
    std::filesystem::path folder_;
};

// The built application of `version`.
std::filesystem::path serverAppBuild(const std::string& version);

// Starts `program` with `commandLine` and creation flags `flags` (CREATE_NO_WINDOW gives it a
// console of its own without a window; DETACHED_PROCESS none). Fails the test on error.
TestProcess startProcess(const std::filesystem::path& program, const std::wstring& commandLine, DWORD flags,
                         const std::filesystem::path& currentDirectory = {});

// Opens a process by id for waiting and its exit code (empty when it has ended already).
TestProcess openProcess(DWORD pid);

// The test program's own token as a primary token, as a supervision cycle passes its token.
UniqueHandle primaryToken();

}  // namespace testing_support
