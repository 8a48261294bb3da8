#include "Supervisor.h"

#include "ConfigHandover.h"
#include "GracefulStop.h"
#include "ServiceControl.h"
#include "ServiceLog.h"
#include "UpdateGate.h"

#include <wtsapi32.h>

#include <new>
#include <utility>

ChildStartup childStartup{};

namespace {

constexpr DWORD kCyclePause = 3000;
constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;
constexpr DWORD kJobLimits = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;  // 0x2800
constexpr DWORD kStopServiceExitCode = ERROR_SHUTDOWN_IN_PROGRESS;                 // 1115

constexpr char kConfigPath[] = "resources\\updater\\config.json";
constexpr wchar_t kServerApplication[] = L"OrvellLensServer.exe";

// Both live until the process ends. The attribute list of childStartup refers to these two
// variables in place: every start reads the log handle and the job that they hold then.
HANDLE logFile = nullptr;
HANDLE cycleJob = nullptr;

// Set exactly when a start (of the Updater or of the application) has failed since the last
// watch began; while it is set, a cycle that starts the Updater starts the application too, and
// one whose Updater cannot be started starts the application instead.
bool serverStartPending = false;

// Whether the last launch decision made the Updater the watched child. The cycle after it starts
// the application whatever the gate says, so that an update which never catches up (its package
// does not bring the offered version) costs at most one Updater run per run of the application.
bool updaterWatchedLast = false;

// The child that a cycle's launch decision started, to be watched.
enum class Child { None, Updater, Application };

// The log, or the null device when its name is held by a file that cannot be removed.
bool createLogFile()
{
    const HANDLE log = createServiceLog(temporaryPathQuery(GetModuleHandleW(L"kernel32.dll")));
    if (!log)
        return false;
    logFile = log;  // never closed: the children write into it until the process ends
    return true;
}

// The attribute list for the handle list and the job list, from the process heap; never freed.
bool createAttributeList()
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 2, 0, &size);  // fails, giving the size
    auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!list) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // HeapAlloc does not set it
        return false;
    }
    if (!InitializeProcThreadAttributeList(list, 2, 0, &size)) {
        const DWORD error = GetLastError();
        HeapFree(GetProcessHeap(), 0, list);
        SetLastError(error);
        return false;
    }
    childStartup.lpAttributeList = list;
    // Both refer to their variable, which the platform reads at every start; the job attribute
    // is brought up to date by storing each cycle's job in cycleJob. (Adding an attribute a
    // second time fails, so it is added once.)
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &logFile, sizeof(logFile), nullptr, nullptr);
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &cycleJob, sizeof(cycleJob), nullptr, nullptr);
    return true;
}

// The service's own token as a primary token in the console session.
UniqueHandle sessionToken(DWORD session)
{
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &own))
        return {};
    HANDLE duplicate = nullptr;
    const BOOL duplicated =
        DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &duplicate);
    CloseHandle(own);
    if (!duplicated)
        return {};
    UniqueHandle token(duplicate);
    if (!SetTokenInformation(token.get(), TokenSessionId, &session, sizeof(session)))
        return {};
    return token;
}

// A job that ends every process left in it when it is closed, and lets them break away.
UniqueHandle killOnCloseJob()
{
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job)
        return {};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = kJobLimits;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
        return {};
    return job;
}

// "OrvellLensServer.exe" from the working directory, without a command line, in the cycle's
// job through childStartup.
bool startServerApplication(HANDLE token, ProcessHandles& child)
{
    PROCESS_INFORMATION info{};
    if (!CreateProcessAsUserW(token, kServerApplication, nullptr, nullptr, nullptr, TRUE, kChildCreationFlags, nullptr,
                              nullptr, &childStartup.StartupInfo, &info))
        return false;
    child = ProcessHandles(info);
    return true;
}

// A stop seen here starts nothing: a child started now would only be stopped again.
bool stopRequested()
{
    return WaitForSingleObject(serviceState.stopEvent, 0) == WAIT_OBJECT_0;
}

// Starts the cycle's child: the Updater when an update is required, else the application. An
// Updater started while a failed start is pending runs unwatched beside the application, which
// becomes the child; when the application cannot start, that Updater is the child instead, so
// that it is not ended with the cycle (it may be what brings the application). The first failed
// start of the Updater leaves the cycle without a child, a second one in a row starts the
// application. Child::None when the cycle has no child.
Child startChild(const UpdateCheck& check, HANDLE token, ProcessHandles& child, ProcessHandles& unwatchedUpdater)
{
    if (check.updateRequired && !updaterWatchedLast) {
        if (stopRequested())
            return Child::None;
        PROCESS_INFORMATION info{};
        if (launchUpdater(check, token, childStartup, info)) {
            if (!serverStartPending) {
                child = ProcessHandles(info);
                return Child::Updater;
            }
            unwatchedUpdater = ProcessHandles(info);
        } else if (!serverStartPending) {
            serverStartPending = true;
            return Child::None;
        }
    } else {
        serverStartPending = true;
    }
    if (stopRequested())
        return Child::None;
    if (startServerApplication(token, child))
        return Child::Application;
    if (!unwatchedUpdater.process)
        return Child::None;
    child = std::move(unwatchedUpdater);
    return Child::Updater;
}

void stopChildGracefully(HANDLE token, const ProcessHandles& child)
{
    if (!requestChildStop(token, child.processId)) {
        TerminateProcess(child.process.get(), kTerminatedExitCode);
        return;
    }
    if (WaitForSingleObject(child.process.get(), kStopGraceMs) != WAIT_OBJECT_0)
        TerminateProcess(child.process.get(), kTerminatedExitCode);
}

// One cycle. Whatever it opened is closed when it returns, in this order: the child's thread
// and process handles, an unwatched Updater's, the token, the job. Closing the job ends every
// process still in it.
void runCycle()
{
    const DWORD session = WTSGetActiveConsoleSessionId();
    if (session == kNoConsoleSession)
        return;
    UniqueHandle job;  // declared first: closed last
    UniqueHandle token = sessionToken(session);
    if (!token)
        return;
    job = killOnCloseJob();
    if (!job)
        return;
    cycleJob = job.get();

    UpdateCheck check;
    checkForUpdate(check, kConfigPath, kServerApplication);

    ProcessHandles unwatchedUpdater;
    ProcessHandles child;
    const Child started = startChild(check, token.get(), child, unwatchedUpdater);
    updaterWatchedLast = started == Child::Updater;
    if (started == Child::None)
        return;
    superviseChild(token.get(), child, session, WTSGetActiveConsoleSessionId);
}

// The Windows error code of what `step` throws, NO_ERROR when it returns: nothing may escape the
// service's thread, whose end then goes without a stopped report.
template <typename Step>
DWORD errorThrownBy(Step step)
{
    try {
        step();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_EXCEPTION_IN_SERVICE;
    }
    return NO_ERROR;
}

// The service's start-up: the events, then the log and the start-up record.
bool startService()
{
    return createServiceEvents() && prepareChildStartup();
}

// Runs cycles until the stop event is seen in the wait before one.
void runSupervisionLoop(SupervisionCycle cycle)
{
    serverStartPending = false;
    updaterWatchedLast = false;
    while (WaitForSingleObject(serviceState.stopEvent, kCyclePause) == WAIT_TIMEOUT)
        cycle();
}

}  // namespace

bool prepareChildStartup()
{
    if (!createLogFile())
        return false;
    STARTUPINFOW& startup = childStartup.StartupInfo;
    startup.cb = sizeof(childStartup);
    startup.lpDesktop = interactiveDesktop;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = logFile;
    startup.hStdError = logFile;
    return createAttributeList();
}

void superviseChild(HANDLE token, const ProcessHandles& child, DWORD cycleSession, ConsoleSessionQuery consoleSession)
{
    serverStartPending = false;
    const HANDLE watched[] = {serviceState.stopEvent, child.process.get(), serviceState.sessionEvent};
    for (;;) {
        switch (WaitForMultipleObjects(3, watched, FALSE, INFINITE)) {
        case WAIT_OBJECT_0:
            stopChildGracefully(token, child);
            return;
        case WAIT_OBJECT_0 + 1: {
            DWORD exitCode = 0;
            if (GetExitCodeProcess(child.process.get(), &exitCode) && exitCode == kStopServiceExitCode)
                SetEvent(serviceState.stopEvent);
            return;
        }
        case WAIT_OBJECT_0 + 2:
            if (consoleSession() != cycleSession) {
                stopChildGracefully(token, child);
                return;
            }
            break;  // the child's own session connected again: keep watching
        default:
            return;  // the wait failed: the clean-up's closing of the job ends the child
        }
    }
}

void superviseUntilStopped(SupervisionCycle cycle)
{
    const DWORD error = errorThrownBy([cycle] { runSupervisionLoop(cycle); });
    if (error == NO_ERROR)
        reportStopped();
    else
        reportStoppedWithError(error);
}

void startAndSupervise(StartupStep startup, SupervisionCycle cycle)
{
    reportStartPending();
    bool started = false;
    DWORD error = NO_ERROR;
    const DWORD thrown = errorThrownBy([&] {
        started = startup();
        if (!started)
            error = GetLastError();
    });
    if (!started) {
        reportStoppedWithError(thrown != NO_ERROR ? thrown : error);
        return;
    }
    reportRunning();
    superviseUntilStopped(cycle);
}

void WINAPI serviceMain(DWORD, LPSTR*)
{
    if (!registerControlHandler())
        ExitProcess(GetLastError());
    startAndSupervise(startService, runCycle);
}
