#pragma once

#include "UpdateSession.h"
#include "UpdaterConfig.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// One update of the updater program: its configuration, the status reported last, and the
// callback through which the engine reports. Neither copied nor moved.
class Updater {
public:
    Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Performs the whole update: workflow, installation into "appFolder" unless the workflow
    // failed, the completion report, removal of the temporary folder. The folder is removed
    // also when a failure escapes the run; one that cannot be removed is printed and changes
    // nothing else.
    void run();

    // Removes the temporary folder of `config` as the end of a run does; one that cannot be
    // removed is printed. For a run that cannot begin: window mode without its worker.
    void removeTemporaryFolder() const;

    // Stores a report and prints it as "Status %d, %s, %d\n" while holding `mutex`.
    void onStatus(UpdaterStatus newStatus, std::string text, int32_t percent);

    UpdaterConfig config;
    std::mutex mutex;  // guards status, statusText and progress
    std::thread thread;  // window mode: the worker, detached at once
    UpdaterStatus status = UpdaterStatus::Preparing;
    StatusCallback callback;
    std::string statusText = "Preparing...";
    int32_t progress = 0;

private:
    void update();  // the run up to its last report, without the removal of the temporary folder
};
