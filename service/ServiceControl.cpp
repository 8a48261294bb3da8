#include "ServiceControl.h"

#include <wtsapi32.h>

ServiceState serviceState;

namespace {

// What stopping may take: the graceful stop of a child is allowed 20000 ms after the stop
// instance has raised Ctrl+C, and the stop instance itself a little.
constexpr DWORD kStopWaitHint = 30000;

constexpr DWORD kAcceptedWhileRunning =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE | SERVICE_ACCEPT_PRESHUTDOWN;  // 0x181

// Hands the whole record to the service control manager; the result is not checked (there is
// nobody to tell).
void report()
{
    SetServiceStatus(serviceState.statusHandle, &serviceState.status);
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
    SERVICE_STATUS& s = serviceState.status;
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = SERVICE_START_PENDING;
    s.dwControlsAccepted = 0;
    s.dwWin32ExitCode = NO_ERROR;
    s.dwServiceSpecificExitCode = 0;
    s.dwCheckPoint = 0;
    s.dwWaitHint = 0;
    report();
}

void reportRunning()
{
    serviceState.status.dwCurrentState = SERVICE_RUNNING;
    serviceState.status.dwControlsAccepted = kAcceptedWhileRunning;
    report();
}

void reportStopPending()
{
    serviceState.status.dwCurrentState = SERVICE_STOP_PENDING;
    serviceState.status.dwControlsAccepted = 0;
    serviceState.status.dwWaitHint = kStopWaitHint;
    report();
}

void reportStartFailed(DWORD error)
{
    serviceState.status.dwCurrentState = SERVICE_STOPPED;
    serviceState.status.dwWin32ExitCode = error;
    report();
}

void reportStopped()
{
    serviceState.status.dwCurrentState = SERVICE_STOPPED;
    report();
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
