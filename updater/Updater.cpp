#include "Updater.h"

#include "Install.h"
#include "RemoveTree.h"

#include <curl/curl.h>

#include <cstdio>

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

void Updater::run()
{
    UpdateSession session(config);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    session.callback = callback;
    session.performUpdate();

    const std::wstring tempFolder = config.tempFolder;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        failed = status == UpdaterStatus::Failed;
    }
    if (!failed) {
        // A file that cannot be installed fails the run: reporting completion would claim an
        // update that is only partly in place. The next run installs what is still older.
        const auto failure = installFiles(session.installList, tempFolder, config.appFolder, config.relativeAppPath);
        if (failure) {
            if (failure->programInUse)
                std::printf("Program in use: %s (%s)\n", narrowUnits(failure->path).c_str(), failure->reason.c_str());
            else
                std::printf("Failed to install file: %s (%s)\n", narrowUnits(failure->path).c_str(),
                            failure->reason.c_str());
            std::fflush(stdout);
            callback(UpdaterStatus::Failed, "Error", -1);
        } else {
            callback(UpdaterStatus::Complete, "Complite", 100);
        }
    }
    removeTree(tempFolder);
}
