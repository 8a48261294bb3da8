#pragma once

#include <windows.h>

// The one extended start-up record with which the service starts the Updater and the server
// application: desktop "winsta0\default", no standard input, the log file as standard output
// and standard error, and an attribute list whose handle list names the log file as the only
// inherited handle and whose job list names the current cycle's job. Built once at service
// start and kept until the process ends.
using ChildStartup = STARTUPINFOEXW;

// Creation flags of both children (the Updater and the server application): CREATE_NO_WINDOW |
// EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT.
inline constexpr DWORD kChildCreationFlags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;

// The interactive window station and its default desktop, for every process the service starts
// (start-up records take a writable text).
inline wchar_t interactiveDesktop[] = L"winsta0\\default";
