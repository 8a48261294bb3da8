/*
 * Registers or opens a service and keeps a poller thread that asks for its status every few
 * milliseconds. The poller appends each differing status to changes_, stamped with the time the
 * question was asked, all under mutex_. start() and control() note their time in actionSeconds_.
 * waitForState then waits on changed_ until it sees a recorded status in the wanted state at or
 * after that time. The poller also reopens process_ whenever the service's process id changes. The
 * destructor stops the service while the poller still runs, then ends and joins it before closing
 * handles.
 */
#include "ServiceManager.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr DWORD kPollMs = 2;

bool sameStatus(const SERVICE_STATUS_PROCESS& a, const SERVICE_STATUS_PROCESS& b)
{
    // Compares every field, so a new wait hint or checkpoint also counts as a change.
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

std::runtime_error failure(const std::string& what, DWORD error)
{
    return std::runtime_error(what + ": error " + std::to_string(error));
}

// Stops and removes a service of this name left over from an earlier run.
void removeLeftover(SC_HANDLE manager, const std::wstring& name)
{
    const SC_HANDLE old = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (!old)
        return;
    SERVICE_STATUS status{};
    ControlService(old, SERVICE_CONTROL_STOP, &status);
    // Waits up to 300 × 100 ms = 30 s for the stop; the service is deleted whether or not it
    // stopped.
    for (int i = 0; i < 300 && QueryServiceStatus(old, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
        Sleep(100);
    DeleteService(old);
    CloseServiceHandle(old);
}

}  // namespace

double clockSeconds()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

const char* stateName(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start-pending";
    case SERVICE_STOP_PENDING: return "stop-pending";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continue-pending";
    case SERVICE_PAUSE_PENDING: return "pause-pending";
    case SERVICE_PAUSED: return "paused";
    default: return "unknown";
    }
}

ManagedService::ManagedService(const std::wstring& name, const std::wstring& binaryPath) : name_(name)
{
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager_)
        throw failure("cannot open the service control manager", GetLastError());
    removeLeftover(manager_, name);
    // The manager parses the binary path as a command line: quoted, it may hold blanks.
    const std::wstring commandLine = L"\"" + binaryPath + L"\"";
    service_ = CreateServiceW(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    if (!service_) {
        // Saved before CloseServiceHandle, which may overwrite the last error.
        const DWORD error = GetLastError();
        CloseServiceHandle(manager_);
        throw failure("cannot create the service", error);
    }
    // Started last: any earlier throw leaves no joinable thread, and service_ is valid before the
    // poller uses it.
    poller_ = std::thread(&ManagedService::poll, this);
}

ManagedService::ManagedService(const std::wstring& name) : name_(name)
{
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager_)
        throw failure("cannot open the service control manager", GetLastError());
    service_ = OpenServiceW(manager_, name.c_str(), SERVICE_ALL_ACCESS);
    if (!service_) {
        const DWORD error = GetLastError();
        CloseServiceHandle(manager_);
        throw failure("cannot open the service", error);
    }
    poller_ = std::thread(&ManagedService::poll, this);
}

ManagedService::~ManagedService()
{
    // Runs before polling stops because stopAndWait learns the state only through current(), which
    // the poller feeds.
    if (!keep_)
        stopAndWait(60000);
    {
        std::lock_guard lock(mutex_);
        stopPolling_ = true;
    }
    // Joined before the handles close, since poll() keeps using service_ and process_.
    poller_.join();
    if (!keep_)
        DeleteService(service_);
    CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
    if (process_)
        CloseHandle(process_);
}

void ManagedService::poll()
{
    for (;;) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        // The time of the question, so that an answer counts as after an action only when it
        // was asked after it.
        const double seen = clockSeconds();
        const bool read = QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                               sizeof(status), &needed);
        {
            std::lock_guard lock(mutex_);
            // Checked after the query and under the lock, so that nothing is recorded once the
            // destructor has asked the poller to stop.
            if (stopPolling_)
                return;
            if (read && (changes_.empty() || !sameStatus(changes_.back().status, status))) {
                // A service started again runs in a new process.
                if (status.dwProcessId && (!process_ || GetProcessId(process_) != status.dwProcessId)) {
                    if (process_)
                        CloseHandle(process_);
                    process_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                           status.dwProcessId);
                }
                changes_.push_back({seen, status});
                // Wakes waitForState to check the new change.
                changed_.notify_all();
            }
        }
        // The poller sleeps outside the lock so that readers are not held up.
        Sleep(kPollMs);
    }
}

DWORD ManagedService::start()
{
    // Taken before the call, so each status the poller asks for after this moment counts as after
    // the start.
    actionSeconds_ = clockSeconds();
    return StartServiceW(service_, 0, nullptr) ? 0 : GetLastError();
}

DWORD ManagedService::control(DWORD code)
{
    SERVICE_STATUS status{};
    actionSeconds_ = controlSeconds_ = clockSeconds();
    return ControlService(service_, code, &status) ? 0 : GetLastError();
}

bool ManagedService::waitForState(DWORD state, DWORD timeoutMs)
{
    std::unique_lock lock(mutex_);
    // The predicate scans every change, not only the latest. With actionSeconds_ = 10.0, a stopped
    // status seen at 9.9 is ignored, but running seen at 10.05 counts even if stopped follows at
    // 10.06. On timeout it returns the predicate's last result.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const ServiceStatusChange& change : changes_)
            if (change.status.dwCurrentState == state && change.seconds >= actionSeconds_)
                return true;
        return false;
    });
}

std::vector<ServiceStatusChange> ManagedService::changes() const
{
    std::lock_guard lock(mutex_);
    return changes_;
}

SERVICE_STATUS_PROCESS ManagedService::current() const
{
    std::lock_guard lock(mutex_);
    // A zeroed status has dwCurrentState 0, which is not SERVICE_STOPPED, so stopAndWait keeps
    // waiting until the poller has read the status once.
    return changes_.empty() ? SERVICE_STATUS_PROCESS{} : changes_.back().status;
}

DWORD ManagedService::processId() const
{
    std::lock_guard lock(mutex_);
    return process_ ? GetProcessId(process_) : 0;
}

HANDLE ManagedService::process() const
{
    std::lock_guard lock(mutex_);
    // The handle stays owned by this object; the poller closes it when a new process appears.
    return process_;
}

bool ManagedService::stopAndWait(DWORD timeoutMs)
{
    const double deadline = clockSeconds() + timeoutMs / 1000.0;
    bool stopSent = false;
    for (;;) {
        const DWORD state = current().dwCurrentState;
        if (state == SERVICE_STOPPED)
            break;
        // A service accepts the stop only once it runs; a pending one is waited for.
        if (state == SERVICE_RUNNING && !stopSent)
            stopSent = control(SERVICE_CONTROL_STOP) == 0;
        if (clockSeconds() > deadline)
            return false;
        Sleep(10);
    }
    const HANDLE running = process();
    if (!running)
        return true;
    const double left = deadline - clockSeconds();
    // Waits on the process with the time left. With a 60000 ms timeout and stopped after 1.5 s, it
    // waits up to 58500 ms; past the deadline it only checks once.
    return WaitForSingleObject(running, left > 0 ? static_cast<DWORD>(left * 1000) : 0) == WAIT_OBJECT_0;
}

}  // namespace testing_support
