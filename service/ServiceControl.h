#pragma once

#include <windows.h>

#include <mutex>

// The service's name in the service table and at the registration of its control handler.
inline constexpr char kServiceName[] = "OrvellLensService";

// How a report reaches the service control manager (SetServiceStatus; a test hands in its own).
using StatusReporter = BOOL(WINAPI*)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS);

// What the service's two threads share: the dispatcher's thread runs the control handler,
// serviceMain's thread everything else. The handler only reports and sets an event.
struct ServiceState {
    // The one status record. Each report changes only its own fields and hands over the whole
    // record, so the last report carries what the earlier ones left.
    SERVICE_STATUS status{};
    // Written once, by the registration, before the first report.
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    // Held by each report from its first field to the end of its hand-over, so that the
    // handler's stop-pending cannot change a record that the supervision is handing over.
    std::mutex reportLock;
    StatusReporter reportStatus = SetServiceStatus;
    // Manual reset: once set (stop, pre-shutdown, or a child's exit code 1115) every later wait
    // sees it. Never reset and never closed.
    HANDLE stopEvent = nullptr;
    // Automatic reset: set when a session connects to the console; the wait that reports it
    // resets it. Never closed.
    HANDLE sessionEvent = nullptr;
};

extern ServiceState serviceState;

// Registers serviceControlHandler for the service; false with the Windows error code as the
// thread's last error.
bool registerControlHandler();

// Creates the stop event, then the session event; false with the Windows error code as the
// thread's last error.
bool createServiceEvents();

// The status reports, each with exactly its own fields. Once STOPPED has been reported none of
// them reports anything.
void reportStartPending();
void reportRunning();
void reportStopPending();
void reportStoppedWithError(DWORD error);
void reportStopped();

// The extended control handler: stop and pre-shutdown report stop-pending and set the stop
// event, a console connect sets the session event, interrogate does nothing; 120
// (ERROR_CALL_NOT_IMPLEMENTED) for every other control. The event data and the context are not
// used.
DWORD WINAPI serviceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
