#include "ServiceControl.h"

#include <wtsapi32.h>

ServiceState serviceState;

namespace {

// What stopping may take: the graceful stop of a child is allowed 20000 ms after the stop
// instance has raised Ctrl+C, and the stop instance itself a little.
constexpr DWORD kStopWaitHint = 30000;

constexpr DWORD kAcceptedWhileRunning =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE | SERVICE_ACCEPT_PRESHUTDOWN;  // 0x181

// One report: under the report lock, `change` sets the report's fields and the whole record goes
// to the service control manager; the result is not checked (there is nobody to tell). STOPPED
// is the service's last word: the manager would take anything after it as the service running
// on, and the dispatcher would not return.
template <typename Change>
void report(Change change)
{
    std::lock_guard<std::mutex> lock(serviceState.reportLock);
    if (serviceState.status.dwCurrentState == SERVICE_STOPPED)
        return;
    change(serviceState.status);
    serviceState.reportStatus(serviceState.statusHandle, &serviceState.status);
}

}  // namespace

bool registerControlHandler()
{
    serviceState.statusHandle = RegisterServiceCtrlHandlerExA(kServiceName, serviceControlHandler, nullptr);
    return serviceState.statusHandle != nullptr;
}

bool createServiceEvents()
{
    serviceState.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!serviceState.stopEvent)
        return false;
    serviceState.sessionEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return serviceState.sessionEvent != nullptr;
}

void reportStartPending()
{
    report([](SERVICE_STATUS& s) {
        s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        s.dwCurrentState = SERVICE_START_PENDING;
        s.dwControlsAccepted = 0;
        s.dwWin32ExitCode = NO_ERROR;
        s.dwServiceSpecificExitCode = 0;
        s.dwCheckPoint = 0;
        s.dwWaitHint = 0;
    });
}

void reportRunning()
{
    report([](SERVICE_STATUS& s) {
        s.dwCurrentState = SERVICE_RUNNING;
        s.dwControlsAccepted = kAcceptedWhileRunning;
    });
}

void reportStopPending()
{
    report([](SERVICE_STATUS& s) {
        s.dwCurrentState = SERVICE_STOP_PENDING;
        s.dwControlsAccepted = 0;
        s.dwWaitHint = kStopWaitHint;
    });
}

void reportStoppedWithError(DWORD error)
{
    report([error](SERVICE_STATUS& s) {
        s.dwCurrentState = SERVICE_STOPPED;
        s.dwWin32ExitCode = error;
    });
}

void reportStopped()
{
    report([](SERVICE_STATUS& s) { s.dwCurrentState = SERVICE_STOPPED; });
}

DWORD WINAPI serviceControlHandler(DWORD control, DWORD eventType, LPVOID, LPVOID)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
        reportStopPending();
        SetEvent(serviceState.stopEvent);
        return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE:
        // Which session connected is not looked at here: the watch compares the session at
        // the console with its cycle's.
        if (eventType == WTS_CONSOLE_CONNECT)
            SetEvent(serviceState.sessionEvent);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}
