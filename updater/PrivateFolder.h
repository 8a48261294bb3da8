#pragma once

#include <string>

// Creates `path` as a new folder that only the running account (the user of the process's
// token), SYSTEM and Administrators may use, and whose entries pass to everything created in
// it. Its access list is protected: nothing of the folder above is inherited, so a folder that
// lets every user create files there lends that right to nobody here. Raises filesystem_error
// when the folder cannot be created, also when anything stands at `path` already.
void createPrivateFolder(const std::wstring& path);
