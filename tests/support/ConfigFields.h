#pragma once
// All sixteen fields of a configuration record as one comparable, printable tuple.

#include "UpdaterConfig.h"

#include <tuple>

namespace testing_support {

inline auto configFields(const UpdaterConfig& c)
{
    return std::tie(c.pid, c.versionFile, c.files, c.server, c.appFolder, c.relativeAppPath, c.login, c.password,
                    c.version, c.tempFolder, c.updaterPath, c.useGUI, c.autoUpdate, c.serverOneVersion, c.useLatest,
                    c.enableUpdate);
}

}  // namespace testing_support
