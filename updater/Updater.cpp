#include "Updater.h"

#include "Install.h"
#include "RemoveTree.h"
#include "StopControl.h"

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>

Updater::Updater()
    : callback([this](UpdaterStatus newStatus, std::string text, int32_t percent) {
          onStatus(newStatus, std::move(text), percent);
      })
{
}

void Updater::onStatus(UpdaterStatus newStatus, std::string text, int32_t percent)
{
    std::lock_guard<std::mutex> lock(mutex);
    status = newStatus;
    statusText = std::move(text);
    progress = percent;
    std::printf("Status %d, %s, %d\n", static_cast<int>(status), statusText.c_str(), progress);
    std::fflush(stdout);  // a reader of the log sees each report as it happens
}

namespace {

// A folder that cannot be removed is printed; it changes neither the run's result nor what
// follows the run.
void removeTemporaryFolderAt(const std::wstring& tempFolder)
{
    try {
        removeTree(tempFolder);
    } catch (const std::filesystem::filesystem_error& error) {
        std::printf("Failed to remove temporary folder: %s (%s)\n", narrowUnits(tempFolder).c_str(), error.what());
        std::fflush(stdout);
    }
}

}  // namespace

void Updater::removeTemporaryFolder() const
{
    removeTemporaryFolderAt(config.tempFolder);
}

void Updater::run()
{
    const std::wstring tempFolder = config.tempFolder;
    try {
        update();
    } catch (...) {
        // A failure that escapes the run still leaves no downloads behind.
        removeTemporaryFolderAt(tempFolder);
        stopControl.runOver();
        throw;
    }
    removeTemporaryFolderAt(tempFolder);
    stopControl.runOver();
}

void Updater::update()
{
    UpdateSession session(config);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    session.callback = callback;
    session.performUpdate();

    {
        std::lock_guard<std::mutex> lock(mutex);
        if (status == UpdaterStatus::Failed)
            return;
    }
    // A file that cannot be installed fails the run, and the installation takes back what it
    // changed: the next run finds the old version and installs again. A stop before the commit
    // ends it the same way; one that comes later waits for the commit's end.
    const auto failure = installFiles(session.installList, config.tempFolder, config.appFolder,
                                      config.relativeAppPath, InstallControl{&stopControl, {}});
    if (failure) {
        if (failure->stopped)
            std::printf("Stopped before the installation\n");
        else if (failure->programInUse)
            std::printf("Program in use: %s (%s)\n", narrowUnits(failure->path).c_str(), failure->reason.c_str());
        else
            std::printf("Failed to install file: %s (%s)\n", narrowUnits(failure->path).c_str(),
                        failure->reason.c_str());
        for (const auto& [path, reason] : failure->notRestored)
            std::printf("Failed to restore: %s (%s)\n", narrowUnits(path).c_str(), reason.c_str());
    }
    if (stopControl.stopRequested() && !(failure && failure->stopped))
        std::printf("Stopped once the installation was over\n");  // the run ends with what it reached
    std::fflush(stdout);
    if (failure)
        callback(UpdaterStatus::Failed, "Error", -1);
    else
        callback(UpdaterStatus::Complete, "Complite", 100);
}
