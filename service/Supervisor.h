#pragma once

#include "ChildStartup.h"
#include "UniqueHandle.h"

#include <windows.h>

// The service's main routine, run by the dispatcher on a thread of its own: registers the
// control handler, reports start-pending, creates the events, the log file and ChildStartup,
// reports running, runs the supervision loop until the stop event is seen, reports stopped.
void WINAPI serviceMain(DWORD argc, LPSTR* argv);

// Creates the log file "OrvellLensService.log" anew in the service's temporary folder (see
// createServiceLog) and fills ChildStartup: desktop "winsta0\default", no standard input, the
// log as standard output and error, an attribute list whose handle list names the log and whose
// job list names the job of the running cycle. False with the Windows error code of the failing
// step as the thread's last error.
bool prepareChildStartup();

// The one start-up record of the children, built by prepareChildStartup and kept until the
// process ends.
extern ChildStartup childStartup;

// One cycle of the supervision: the service's own puts the service's token into the console
// session, makes a job, runs the update gate, starts the Updater or the server application in the
// job, watches it and cleans up. (A test hands in its own.)
using SupervisionCycle = void (*)();

// serviceMain's supervision and its last report: runs `cycle` after each 3000 ms wait on the stop
// event until the event is seen in the wait, then reports stopped. Whatever a cycle throws ends
// the loop (the cycle's handles and job are closed on the way out, which ends its child) and the
// stopped report carries a Windows error code: ERROR_NOT_ENOUGH_MEMORY (8) for a failed
// allocation, ERROR_EXCEPTION_IN_SERVICE (1064) for anything else.
void superviseUntilStopped(SupervisionCycle cycle);

// The service's start-up before it reports running: false with the Windows error code as the
// thread's last error. (A test hands in its own.)
using StartupStep = bool (*)();

// serviceMain after the registration of its handler: reports start-pending, runs `startup`
// (the service's own creates the events and calls prepareChildStartup), reports running and
// supervises with `cycle` (superviseUntilStopped). A start-up that fails ends with a stopped
// report carrying its error code; one that throws, with ERROR_NOT_ENOUGH_MEMORY (8) for a failed
// allocation and ERROR_EXCEPTION_IN_SERVICE (1064) for anything else, as in the supervision.
void startAndSupervise(StartupStep startup, SupervisionCycle cycle);

// Which session is at the console (WTSGetActiveConsoleSessionId in the service).
using ConsoleSessionQuery = DWORD (*)();

// The watch of a cycle's child and what follows it: waits on the stop event, the child's end
// and the session event (the lowest signalled wins). The stop event, or a console connect that
// leaves another session than `cycleSession` at the console (asked through `consoleSession`),
// stops the child gracefully; a connect of the same session keeps watching. A child that ends
// with exit code 1115 sets the stop event.
void superviseChild(HANDLE token, const ProcessHandles& child, DWORD cycleSession, ConsoleSessionQuery consoleSession);

