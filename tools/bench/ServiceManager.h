#pragma once
// A service registered with the service control manager for a test, the demo or a benchmark:
// created, started and stopped through the manager's own API, its status polled every
// millisecond or two from a thread of its own, every change recorded with its time. No gtest
// here: the tools use it too.

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Seconds on one clock shared by everything that measures here (QueryPerformanceCounter).
double clockSeconds();

// The status of a service as QueryServiceStatusEx gave it, with the time it was first seen.
struct ServiceStatusChange {
    double seconds = 0;
    SERVICE_STATUS_PROCESS status{};
};

const char* stateName(DWORD state);

class ManagedService {
public:
    // Registers an own-process service with demand start under `name` (a leftover of that name
    // is stopped and removed first). Throws std::runtime_error when that fails.
    ManagedService(const std::wstring& name, const std::wstring& binaryPath);
    // Takes over the service registered under `name`. Throws when there is none.
    explicit ManagedService(const std::wstring& name);
    // Stops the service if it runs, waits (up to 60 s) until its process has ended, so that
    // nothing it started is left running, and removes it; unless keep() was called.
    ~ManagedService();
    ManagedService(const ManagedService&) = delete;
    ManagedService& operator=(const ManagedService&) = delete;

    // StartServiceW; 0 or the Windows error code.
    DWORD start();
    // ControlService; 0 or the Windows error code. The time just before the call is kept.
    DWORD control(DWORD code);
    double lastControlSeconds() const { return controlSeconds_; }

    // Waits until the service has been in `state` since the last start() or control() (a status
    // asked before that does not count: the service is created stopped); false after `timeoutMs`.
    bool waitForState(DWORD state, DWORD timeoutMs);
    // Every change of the status since the service was created.
    std::vector<ServiceStatusChange> changes() const;
    SERVICE_STATUS_PROCESS current() const;
    // The id of the service's latest process (0 before the first start).
    DWORD processId() const;
    // Stops the service (if it runs) and waits until it is stopped and its process has ended;
    // false when that takes longer than `timeoutMs`.
    bool stopAndWait(DWORD timeoutMs);
    // A handle to the service's latest process, opened as soon as it was seen (null before); a
    // new start closes the handle of the one before.
    HANDLE process() const;
    // Leaves the service registered, and running if it runs, when this object ends.
    void keep() { keep_ = true; }

private:
    void poll();

    std::wstring name_;
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
    HANDLE process_ = nullptr;
    double controlSeconds_ = 0;
    double actionSeconds_ = 0;  // of the last start() or control()
    bool keep_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ServiceStatusChange> changes_;
    bool stopPolling_ = false;
    std::thread poller_;
};

}  // namespace testing_support
