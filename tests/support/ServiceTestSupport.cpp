/*
 * Runs the server application under test in a folder of its own and watches what it records there.
 * ServerAppFolder installs a build of a version and writes the behaviour file with one line per
 * start. It starts the program through startProcess, then polls the event record that
 * readServerAppEvents reads from the folder until a matching event appears. TestProcess owns a
 * process handle: it closes the thread handle at once, and terminates a still-running process when
 * it is closed, dropped or overwritten by a move. openProcess and primaryToken give handles for
 * processes and tokens the test did not start itself.
 */
#include "ServiceTestSupport.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <utility>

namespace fs = std::filesystem;

namespace testing_support {

fs::path serverAppBuild(const std::string& version)
{
    return testApp("server-app/" + version + "/OrvellLensServer").make_preferred();
}

void ServerAppFolder::install(const std::string& version) const
{
    fs::create_directories(folder_);
    // The old executable is deleted first, so that copy_file called without options does not fail
    // on an existing target. A missing file is no error for remove.
    fs::remove(exe());  // (libstdc++'s overwrite_existing fails on Windows)
    fs::copy_file(serverAppBuild(version), exe());
}

void ServerAppFolder::setBehaviour(const std::vector<std::string>& lines) const
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    writeFile(folder_ / "OrvellLensServer.behaviour", text);
}

TestProcess ServerAppFolder::start(const std::vector<std::string>& behaviour, DWORD flags) const
{
    setBehaviour(behaviour);
    TestProcess process = startProcess(exe(), L"OrvellLensServer.exe", flags);
    // Only a "start" event carrying this process's pid counts, so events of earlier starts in the
    // same folder are ignored. After 10 s waitForEvent fails the test, and the process is still
    // returned.
    waitForEvent([&](const ServerAppEvent& e) { return e.what == "start" && e.pid == process.id(); }, 10000);
    return process;
}

std::vector<ServerAppEvent> ServerAppFolder::events() const
{
    return readServerAppEvents(folder_);
}

std::vector<ServerAppEvent> ServerAppFolder::eventsOf(const std::string& what) const
{
    std::vector<ServerAppEvent> matching;
    for (const ServerAppEvent& event : events())
        if (event.what == what)
            matching.push_back(event);
    return matching;
}

ServerAppEvent ServerAppFolder::waitForEvent(const std::function<bool(const ServerAppEvent&)>& match,
                                             DWORD timeoutMs) const
{
    // The record is read at least once even with a zero timeout, because the deadline is checked
    // only after the first pass. After that it is re-read every 10 ms.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    do {
        for (const ServerAppEvent& event : events())
            if (match(event))
                return event;
        Sleep(10);
    } while (GetTickCount64() < deadline);
    ADD_FAILURE() << "no such event of the server application within " << timeoutMs << " ms";
    return {};
}

ServerAppEvent ServerAppFolder::waitForEvent(const std::string& what, DWORD timeoutMs) const
{
    return waitForEvent([&](const ServerAppEvent& event) { return event.what == what; }, timeoutMs);
}

TestProcess::TestProcess(const PROCESS_INFORMATION& info) : process_(info.hProcess), id_(info.dwProcessId)
{
    // Only the process handle is kept. The thread handle from CreateProcessW is closed here;
    // openProcess passes none.
    if (info.hThread)
        CloseHandle(info.hThread);
}

// The moved-from object is left empty (null handle, id 0), so its destructor does nothing.
TestProcess::TestProcess(TestProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)), id_(std::exchange(other.id_, 0))
{
}

TestProcess& TestProcess::operator=(TestProcess&& other) noexcept
{
    if (this != &other) {
        // The handle held before the move is closed first, terminating its process if it still
        // runs.
        close();
        process_ = std::exchange(other.process_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

TestProcess::~TestProcess()
{
    close();
}

void TestProcess::close()
{
    if (!process_)
        return;
    // A process that still runs is killed with exit code 1 and awaited for up to 10 s before its
    // handle is closed.
    if (running()) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 10000);
    }
    CloseHandle(process_);
    process_ = nullptr;
}

bool TestProcess::running() const
{
    // A zero-timeout wait returns WAIT_TIMEOUT only while the process has not ended. An empty
    // object counts as not running.
    return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

bool TestProcess::waitForExit(DWORD timeoutMs) const
{
    return process_ && WaitForSingleObject(process_, timeoutMs) == WAIT_OBJECT_0;
}

DWORD TestProcess::exitCode() const
{
    DWORD code = 0;
    // The result is not checked: with no handle the call fails and 0 is returned.
    GetExitCodeProcess(process_, &code);
    return code;
}

TestProcess startProcess(const fs::path& program, const std::wstring& commandLine, DWORD flags,
                         const fs::path& currentDirectory)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into its command-line buffer, so a modifiable copy is passed.
    std::wstring line = commandLine;
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        currentDirectory.empty() ? nullptr : currentDirectory.c_str(), &startup, &info)) {
        ADD_FAILURE() << "cannot start " << program.string() << ": error " << GetLastError();
        return {};
    }
    return TestProcess(info);
}

TestProcess openProcess(DWORD pid)
{
    PROCESS_INFORMATION info{};
    // The rights asked for are those needed for waiting, reading the exit code and terminating. If
    // the process cannot be opened the handle is null and an empty TestProcess is returned.
    info.hProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    info.dwProcessId = pid;
    return info.hProcess ? TestProcess(info) : TestProcess();
}

UniqueHandle primaryToken()
{
    HANDLE own = nullptr;
    HANDLE duplicate = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &own));
    // Failures are non-fatal expectations and the function carries on, so a null handle can be
    // returned.
    EXPECT_TRUE(DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &duplicate));
    CloseHandle(own);
    return UniqueHandle(duplicate);
}

}  // namespace testing_support
