#pragma once

#include "ChildStartup.h"
#include "UpdateGate.h"
#include "UpdaterConfig.h"

#include <windows.h>

#include <string>

// The configuration as compact UTF-16 JSON with all sixteen keys in their fixed order; each
// text value is taken up to its first NUL unit.
std::wstring writeConfigJson(const UpdaterConfig& config);

// The Updater's whole command line for `config`: a quotation mark, the one-line Base64 text of
// the configuration JSON's UTF-16LE bytes, a quotation mark. Empty when the conversion fails.
std::wstring updaterCommandLine(const UpdaterConfig& config);

// Starts "updaterPath" of `check.config` under `token` with `startup`, its whole command line the
// quoted Base64 text of the configuration JSON's UTF-16LE bytes. True when the process was
// created; `processInfo` then holds its handles and ids, which the caller closes.
bool launchUpdater(const UpdateCheck& check, HANDLE token, ChildStartup& startup, PROCESS_INFORMATION& processInfo);
