#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

// How a stop of the Updater meets its run: Ctrl+C or Ctrl+Break in its console (the service's
// graceful stop raises Ctrl+C), the console's close, a logoff or a shutdown (in window mode the
// window's end of the session).
//
// Outside the installation a stop ends the process at once, as the system's own handler would.
// From the installation's first step on it is recorded instead: staging sees it, takes back its
// own copies and folders and ends the run; a commit under way, or its undo, goes on to its end,
// and then the run ends. The decision to end at once and the installation's beginning take one
// lock, so that no ending falls into the installation's first moves.
//
// A close, a logoff or a shutdown ends the process once its handler returns: its handler holds
// it until the run is over (Windows still ends the process when its own time-out has passed).
class StopControl {
public:
    StopControl() = default;
    StopControl(const StopControl&) = delete;
    StopControl& operator=(const StopControl&) = delete;

    // The console control handler's work for one event; TRUE when the process goes on for now.
    BOOL consoleEvent(DWORD event);

    // The window's WM_ENDSESSION: as a shutdown's console event.
    void sessionEnding();

    // The installation begins: until endInstallation a stop is recorded, not acted on at once.
    void beginInstallation();
    // Whether the commit may begin: false when a stop has been recorded (under the lock that a
    // stop's decision takes, so that none comes in between).
    bool beginCommit();
    void endInstallation();

    // Whether a stop has been recorded: the run ends as soon as it can and starts nothing.
    bool stopRequested() const { return stop_.load(); }

    // The run has taken its last step: a handler that holds the process lets it go.
    void runOver();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool guarded_ = false;  // inside the installation
    bool runOver_ = false;
    std::atomic<bool> stop_{false};
};

// The process's one, for the console control handler and the window.
extern StopControl stopControl;

// Installs the console control handler that hands every event to `stopControl`.
bool installStopHandler();
