#include "StopControl.h"

#include <cstdio>

StopControl stopControl;

namespace {

// What the system's own handler gives a process that Ctrl+C ends.
constexpr UINT kEndedByStop = 0xC000013A;  // STATUS_CONTROL_C_EXIT

BOOL WINAPI onConsoleEvent(DWORD event)
{
    return stopControl.consoleEvent(event);
}

}  // namespace

BOOL StopControl::consoleEvent(DWORD event)
{
    std::unique_lock<std::mutex> lock(lock_);
    if (!guarded_) {
        std::fflush(stdout);
        ExitProcess(kEndedByStop);  // under the lock: no installation begins meanwhile
    }
    stop_ = true;
    changed_.notify_all();
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;  // the run ends by itself
    // Close, logoff, shutdown: the process ends when this returns.
    changed_.wait(lock, [this] { return runOver_; });
    return TRUE;
}

void StopControl::sessionEnding()
{
    consoleEvent(CTRL_SHUTDOWN_EVENT);
}

void StopControl::beginInstallation()
{
    std::lock_guard<std::mutex> lock(lock_);
    guarded_ = true;
}

bool StopControl::beginCommit()
{
    std::lock_guard<std::mutex> lock(lock_);
    return !stop_;
}

void StopControl::endInstallation()
{
    std::lock_guard<std::mutex> lock(lock_);
    guarded_ = false;
}

void StopControl::runOver()
{
    std::lock_guard<std::mutex> lock(lock_);
    runOver_ = true;
    changed_.notify_all();
}

bool installStopHandler()
{
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != FALSE;
}
