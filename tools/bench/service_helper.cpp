// service_helper: OrvellLensService under the service control manager, for tools/demo and
// tools/bench-service. Talks to the manager through its API (sc returns while a service is still
// pending) and reads the 32-bit codes that a Linux shell cannot see.
//
//   service_helper start NAME EXE      registers EXE as the own-process service NAME, starts it
//                                      and waits until it runs; it stays registered and running
//   service_helper stop NAME           stops it, waits until it is stopped and its process has
//                                      ended, and removes it
//   service_helper restarts ROOT N     the benchmark's restart overhead: N restarts of the
//                                      stand-in application in ROOT (ROOT\bin\OrvellLensService.exe)
//   service_helper stops ROOT N        the benchmark's stop time, N runs
//   service_helper idle ROOT SECONDS   the service left alone while the application runs
//   service_helper close-windows IMAGE closes the visible top-level windows of the processes
//                                      whose program file is named IMAGE, as a user would
//   service_helper version FILE        the product version of a program file
//
// Every status change is printed as it is seen. The benchmark commands register the service
// as "OrvellLensService", print one "key=value ..." line per measurement and remove it again.
#include "ProductVersion.h"
#include "ServerAppEvents.h"
#include "ServiceManager.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr double kPauseSeconds = 3.0;  // the service's pause before every cycle
constexpr DWORD kWaitMs = 60000;

void printChange(const ServiceStatusChange& change, double since)
{
    const SERVICE_STATUS_PROCESS& s = change.status;
    std::printf("  %7.3f s  %-13s controls 0x%lx, exit code %lu, wait hint %lu ms\n", change.seconds - since,
                stateName(s.dwCurrentState), s.dwControlsAccepted, s.dwWin32ExitCode, s.dwWaitHint);
    std::fflush(stdout);
}

// Prints the changes after the first `printed` ones; returns how many there are now.
size_t printNewChanges(const ManagedService& service, size_t printed, double since)
{
    const std::vector<ServiceStatusChange> changes = service.changes();
    for (size_t i = printed; i < changes.size(); ++i)
        printChange(changes[i], since);
    return changes.size();
}

bool waitPrinting(ManagedService& service, DWORD state, double since, size_t& printed)
{
    const bool reached = service.waitForState(state, kWaitMs);
    printed = printNewChanges(service, printed, since);
    return reached;
}

int start(const std::wstring& name, const std::wstring& exe)
{
    ManagedService service(name, exe);
    const double since = clockSeconds();
    if (const DWORD error = service.start()) {
        std::printf("service_helper: the service did not start: error %lu\n", error);
        return 1;
    }
    size_t printed = 0;
    if (!waitPrinting(service, SERVICE_RUNNING, since, printed))
        return 1;
    service.keep();
    return 0;
}

int stop(const std::wstring& name)
{
    ManagedService service(name);
    while (service.changes().empty())  // the first look at its status
        Sleep(2);
    const size_t before = service.changes().size();
    const double since = clockSeconds();
    const bool stopped = service.stopAndWait(kWaitMs);
    printNewChanges(service, before, since);
    std::printf("service_helper: %s, Windows exit code %lu\n", stopped ? "stopped, its process ended" : "not stopped",
                service.current().dwWin32ExitCode);
    return stopped ? 0 : 1;
}

// The benchmark's service folder: ROOT\bin\OrvellLensService.exe and the stand-in application.
class BenchLayout {
public:
    explicit BenchLayout(fs::path root) : root_(std::move(root)) {}

    // A fresh record and the behaviour of the application's starts, one line each.
    void prepare(const std::vector<std::string>& behaviour) const
    {
        fs::remove(root_ / "OrvellLensServer.events");
        std::ofstream out(root_ / "OrvellLensServer.behaviour", std::ios::trunc);
        for (const std::string& line : behaviour)
            out << line << "\n";
    }

    std::wstring serviceExe() const { return (root_ / "bin" / "OrvellLensService.exe").wstring(); }

    // The application's starts as recorded so far, each with its process opened at once.
    std::vector<ServerAppEvent> starts()
    {
        std::vector<ServerAppEvent> found;
        for (const ServerAppEvent& event : readServerAppEvents(root_)) {
            if (event.what != "start")
                continue;
            if (!processes_.count(event.pid))
                processes_[event.pid] = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, event.pid);
            found.push_back(event);
        }
        return found;
    }

    // Waits until the application has started `count` times; false after a minute.
    bool waitForStarts(size_t count)
    {
        const double deadline = clockSeconds() + kWaitMs / 1000.0;
        while (starts().size() < count) {
            if (clockSeconds() > deadline)
                return false;
            Sleep(2);
        }
        return true;
    }

    HANDLE process(DWORD pid) { return processes_[pid]; }

    ~BenchLayout()
    {
        for (auto& [pid, handle] : processes_)
            if (handle)
                CloseHandle(handle);
    }

private:
    fs::path root_;
    std::map<DWORD, HANDLE> processes_;
};

// Starts the service and waits until the application has started `starts` times; false, with a
// line saying so, when that takes longer than a minute.
bool startWithApplication(ManagedService& service, BenchLayout& layout, size_t starts)
{
    if (service.start() == 0 && service.waitForState(SERVICE_RUNNING, kWaitMs) && layout.waitForStarts(starts))
        return true;
    std::printf("service_helper: the application did not start %zu time(s)\n", starts);
    return false;
}

void printMemory(const ManagedService& service)
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (GetProcessMemoryInfo(service.process(), &counters, sizeof(counters)))
        std::printf("peak_working_set=%llu working_set=%llu\n", static_cast<unsigned long long>(counters.PeakWorkingSetSize),
                    static_cast<unsigned long long>(counters.WorkingSetSize));
}

// From each exit of the application to its next start, less the pause.
int restarts(const fs::path& root, int count)
{
    BenchLayout layout(root);
    std::vector<std::string> behaviour(count, "after=500 end=exit:3");
    behaviour.push_back("lines=1");
    layout.prepare(behaviour);
    ManagedService service(L"OrvellLensService", layout.serviceExe());
    if (!startWithApplication(service, layout, count + 1))
        return 1;
    // Split at the creation of the next process: before it the service's share (its wake-up,
    // token, job, gate and the creation call), after it Wine's start of a process up to the
    // application's first line of its own.
    const std::vector<ServerAppEvent> starts = layout.starts();
    for (int i = 0; i < count; ++i) {
        const unsigned long long exited = processExitTime(layout.process(starts[i].pid));
        const unsigned long long created = processCreationTime(layout.process(starts[i + 1].pid));
        std::printf("restart_ms=%.1f service_ms=%.1f process_start_ms=%.1f\n",
                    (secondsBetween(exited, starts[i + 1].time) - kPauseSeconds) * 1000,
                    (secondsBetween(exited, created) - kPauseSeconds) * 1000,
                    secondsBetween(created, starts[i + 1].time) * 1000);
    }
    printMemory(service);
    return service.stopAndWait(kWaitMs) ? 0 : 1;
}

// From the stop control to the stopped state, an application that ends at Ctrl+C at once.
int stops(const fs::path& root, int count)
{
    BenchLayout layout(root);
    for (int run = 0; run < count; ++run) {
        layout.prepare({"lines=1"});
        ManagedService service(L"OrvellLensService", layout.serviceExe());
        if (!startWithApplication(service, layout, 1))
            return 1;
        Sleep(200);  // the cycle is in its watch
        if (const DWORD error = service.control(SERVICE_CONTROL_STOP)) {
            std::printf("service_helper: the stop control failed: error %lu\n", error);
            return 1;
        }
        if (!service.waitForState(SERVICE_STOPPED, kWaitMs))
            return 1;
        for (const ServiceStatusChange& change : service.changes())
            if (change.status.dwCurrentState == SERVICE_STOPPED && change.seconds >= service.lastControlSeconds()) {
                std::printf("stop_ms=%.1f\n", (change.seconds - service.lastControlSeconds()) * 1000);
                break;
            }
        if (!service.stopAndWait(kWaitMs))
            return 1;
    }
    return 0;
}

// The application running and nothing else happening, for SECONDS after the "ready" line:
// tools/bench-service reads the service's processor time from the Linux side meanwhile (under
// Wine, GetProcessTimes of another process does not give its threads' times).
int idle(const fs::path& root, int seconds)
{
    BenchLayout layout(root);
    layout.prepare({"lines=1"});
    ManagedService service(L"OrvellLensService", layout.serviceExe());
    if (!startWithApplication(service, layout, 1))
        return 1;
    std::printf("ready service_pid=%lu\n", service.processId());
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(seconds) * 1000);
    printMemory(service);
    std::fflush(stdout);
    return service.stopAndWait(kWaitMs) ? 0 : 1;
}

// WM_CLOSE to every visible top-level window of the processes named `image`; false when there
// was none.
int closeWindows(const std::wstring& image)
{
    std::set<DWORD> processes;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, image.c_str()) == 0)
            processes.insert(entry.th32ProcessID);
    CloseHandle(snapshot);

    struct Search {
        const std::set<DWORD>* processes;
        int closed = 0;
    } search{&processes};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (s->processes->count(pid) && IsWindowVisible(window) && PostMessageW(window, WM_CLOSE, 0, 0))
                ++s->closed;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    std::printf("service_helper: closed %d window(s) of %zu process(es) named %ls\n", search.closed, processes.size(),
                image.c_str());
    return search.closed ? 0 : 1;
}

int usage()
{
    std::fputs("usage: service_helper start NAME EXE | stop NAME | restarts ROOT N | stops ROOT N | idle ROOT SECONDS"
               " | close-windows IMAGE | version FILE\n",
               stderr);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    try {
        const std::wstring command = argc > 1 ? argv[1] : L"";
        if (command == L"start" && argc == 4)
            return start(argv[2], argv[3]);
        if (command == L"stop" && argc == 3)
            return stop(argv[2]);
        if (command == L"restarts" && argc == 4)
            return restarts(argv[2], std::wcstol(argv[3], nullptr, 10));
        if (command == L"stops" && argc == 4)
            return stops(argv[2], std::wcstol(argv[3], nullptr, 10));
        if (command == L"idle" && argc == 4)
            return idle(argv[2], std::wcstol(argv[3], nullptr, 10));
        if (command == L"close-windows" && argc == 3)
            return closeWindows(argv[2]);
        if (command == L"version" && argc == 3)
            return std::printf("%ls\n", readProductVersion(argv[2]).c_str()), 0;
        return usage();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "service_helper: %s\n", error.what());
        return 1;
    }
}
