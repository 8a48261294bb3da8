#pragma once

#include <windows.h>

// The platform's temporary-path query (GetTempPathW's form).
using TempPathQuery = DWORD(WINAPI*)(DWORD, LPWSTR);

// The platform's file-open call (CreateFileW's form).
using FileOpenCall = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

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
// same folder. A name found free again after the create found it taken is tried again at once.
// What cannot be cleared within five tries and a second and a half (another account holds it
// open) is never written to: the children's output then goes to the null device for this run,
// so that the service still keeps the application running. Null, with the Windows error code as
// the thread's last error, only when the folder refuses the log on every try while nothing
// stands at its name (ERROR_BUFFER_OVERFLOW when its path does not fit in 260 units). Every
// file is opened through `openFile` (a test hands in its own).
HANDLE createServiceLog(TempPathQuery query, FileOpenCall openFile = CreateFileW);
