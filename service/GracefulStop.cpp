#include "GracefulStop.h"

#include "ChildStartup.h"
#include "UniqueHandle.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kStopInstanceFlags = DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;  // 0x408

}  // namespace

std::wstring stopInstanceCommandLine(const std::wstring& ownPath, uint32_t processId)
{
    return L"\"" + ownPath + L"\" --terminate " + std::to_wstring(processId);
}

bool requestChildStop(HANDLE token, uint32_t processId)
{
    wchar_t ownPath[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, ownPath, MAX_PATH);
    std::wstring commandLine = stopInstanceCommandLine(ownPath, processId);

    // Only the desktop: the stop instance has no console of its own until it attaches to the
    // child's, inherits no handle and stays outside the cycle's job.
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.lpDesktop = interactiveDesktop;
    PROCESS_INFORMATION info{};
    if (!CreateProcessAsUserW(token, ownPath, commandLine.data(), nullptr, nullptr, FALSE, kStopInstanceFlags, nullptr,
                              nullptr, &startup, &info))
        return false;
    const ProcessHandles stopInstance(info);

    if (WaitForSingleObject(stopInstance.process.get(), kStopGraceMs) != WAIT_OBJECT_0) {
        TerminateProcess(stopInstance.process.get(), kTerminatedExitCode);
        return false;
    }
    // An exit code that cannot be read counts as a failed request: the child is then terminated.
    DWORD exitCode = 0;
    return GetExitCodeProcess(stopInstance.process.get(), &exitCode) && exitCode == 0;
}

bool isStopModeCommandLine(int argc, char** argv)
{
    return argc == 3 && std::strcmp(argv[1], "--terminate") == 0;
}

uint32_t parseProcessId(const char* text)
{
    // long is 32 bits wide on Windows, so strtol's bounds are those of the signed 32-bit range.
    return static_cast<uint32_t>(static_cast<int32_t>(std::strtol(text, nullptr, 10)));
}

int runStopMode(const char* processIdText)
{
    if (!AttachConsole(parseProcessId(processIdText)))
        return static_cast<int>(GetLastError());
    SetConsoleCtrlHandler(nullptr, TRUE);  // deaf to the Ctrl+C it raises
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        return static_cast<int>(GetLastError());
    return 0;
}
