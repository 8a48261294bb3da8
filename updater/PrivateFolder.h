#pragma once

#include <windows.h>

#include <string>

// Windows' call that creates a folder with the security descriptor given in its attributes.
using CreateDirectoryCall = decltype(&CreateDirectoryW);

// Creates `path` as a new folder that only the running account (the user of the process's
// token), SYSTEM and Administrators may use, and whose entries pass to everything created in
// it. Its access list is protected: nothing of the folder above is inherited, so a folder that
// lets every user create files there lends that right to nobody here. Raises filesystem_error
// when the folder cannot be created, also when anything stands at `path` already. The folder
// is made by `createDirectory` with that descriptor.
void createPrivateFolder(const std::wstring& path, CreateDirectoryCall createDirectory = CreateDirectoryW);
