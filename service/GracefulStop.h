#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// The graceful stop of a child: a second instance of the service's own program, the stop
// instance, started as "<own path>" --terminate <process id>, attaches to the child's console
// and raises Ctrl+C there.

// The grace period: how long a child has to end after its Ctrl+C, and how long the stop
// instance has to raise it.
inline constexpr DWORD kStopGraceMs = 20000;

// The exit code of a child, or a stop instance, that the service ends itself.
inline constexpr DWORD kTerminatedExitCode = ERROR_PROCESS_ABORTED;  // 1067

// True exactly when the stop instance was started under `token` (the child's), has ended, and
// ended with exit code 0, which says only that Ctrl+C was raised. A stop instance that has not
// ended within the grace period is terminated and the request counts as failed, so that no stop
// waits for ever.
bool requestChildStop(HANDLE token, uint32_t processId);

// The stop instance's command line: the quoted own path, " --terminate ", the id in decimal.
std::wstring stopInstanceCommandLine(const std::wstring& ownPath, uint32_t processId);

// The stop mode's command line: exactly two arguments, the first exactly "--terminate".
bool isStopModeCommandLine(int argc, char** argv);

// The process id of the stop mode's second argument, read as a signed decimal number as strtol
// reads it (leading white space, an optional sign, the digits up to the first other character;
// no digits give 0, a value beyond the 32-bit range the nearest bound) and taken as unsigned.
uint32_t parseProcessId(const char* text);

// The stop mode: attaches to the console of the process `processIdText` names, ignores Ctrl+C
// itself and raises Ctrl+C for every process of that console. The exit code: 0 once Ctrl+C has
// been raised, otherwise the Windows error code of the failing step.
int runStopMode(const char* processIdText);
