#pragma once

#include <windows.h>

// The platform's temporary-path query (GetTempPathW's form).
using TempPathQuery = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W where `kernel32` exports it, else GetTempPathW. Under LocalSystem the newer query
// gives a folder that only SYSTEM can use (the older one a folder where every user may create
// files); for other accounts both give the same.
TempPathQuery temporaryPathQuery(HMODULE kernel32);

// Creates the log "OrvellLensService.log" in the folder that `query` gives: a new file that only
// the service's account and Administrators can open (protected, nothing inherited from the
// folder); open for writing, shared for reading only, inheritable. It is created at its name
// only, never through a link standing there. Whatever stood at its name before is handled
// through a handle of that entry alone, never through a name inside it: a file, a link itself or
// an empty folder is deleted (the file behind a hard link unchanged), a folder with anything in
// it is moved whole to "OrvellLensService.log.aside-" and 32 random hexadecimal digits in the
// same folder. What cannot be cleared within a second and a half (another account holds it open)
// is never written to: the children's output then goes to the null device for this run, so that
// the service still keeps the application running. Null, with the Windows error code as the
// thread's last error, when the log cannot be made otherwise (ERROR_BUFFER_OVERFLOW when its path
// does not fit in 260 units).
HANDLE createServiceLog(TempPathQuery query);
