// OrvellLensService under the real service control manager, with the stand-in server
// application and the real Updater against the local nginx. Each case lays out a service folder
//   ROOT\bin\OrvellLensService.exe           (the folder above the program's folder, ROOT, is
//                                            the service's working directory)
//   ROOT\OrvellLensServer.exe                (tests/fixtures/server_app.cpp, told what to do)
//   ROOT\resources\updater\config.json       (where a case needs the update gate)
//   ROOT\updater\Updater.exe                 (where a case needs the Updater)
// registers the service, watches its status and the application's events, and at the end stops
// and removes the service and checks that no process it started is left running.
//
// All cases share the service's name and its log file (in the temporary folder of the account),
// so CTest runs this program alone among the tests that register a service.
#include "ProductVersion.h"
#include "ServiceTestSupport.h"
#include "ServiceManager.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace testing_support;

constexpr DWORD kPause = 3000;  // the service's pause before every cycle

fs::path serviceLogPath()
{
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    return fs::path(folder) / "OrvellLensService.log";
}

// The log as the service leaves it: readable while the service writes it.
std::string serviceLog()
{
    const HANDLE file = CreateFileW(serviceLogPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &n, nullptr) && n > 0)
        text.append(buffer, n);
    CloseHandle(file);
    return text;
}

// Opens every process the application records (itself and its grandchildren) as soon as it
// appears, so that its exit code can be read and nothing is missed when the test ends.
class ProcessTracker {
public:
    explicit ProcessTracker(const ServerAppFolder& app) : app_(app), thread_([this] { follow(); }) {}
    ~ProcessTracker() { stop(); }

    void stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    // The process that recorded `event` (an empty one when it could not be opened in time).
    const TestProcess& process(const ServerAppEvent& event)
    {
        std::lock_guard lock(mutex_);
        return processes_[event.pid];
    }

    // Every tracked process must have ended (the service ends them with their cycle's job).
    void expectAllEnded(DWORD timeoutMs)
    {
        stop();
        for (auto& [pid, process] : processes_)
            EXPECT_TRUE(process.waitForExit(timeoutMs)) << "process " << pid << " of the application is left running";
    }

private:
    void follow()
    {
        while (!done_) {
            for (const ServerAppEvent& event : app_.events()) {
                std::lock_guard lock(mutex_);
                if (!processes_.count(event.pid))
                    processes_[event.pid] = openProcess(event.pid);
            }
            Sleep(5);
        }
    }

    const ServerAppFolder& app_;
    std::mutex mutex_;
    std::map<DWORD, TestProcess> processes_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class ServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root / "bin");
        fs::copy_file(programPath("OrvellLensService"), serviceExe);
        site = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // nginx's access log grows over runs: a case counts only the requests after its start.
    static uintmax_t accessLogSize()
    {
        return fs::exists(testServers().httpLog) ? fs::file_size(testServers().httpLog) : 0;
    }

    void TearDown() override
    {
        if (service) {
            EXPECT_TRUE(service->stopAndWait(60000)) << "the service did not stop, or its process did not end";
            service.reset();  // removes it
        }
        tracker.expectAllEnded(10000);
    }

    // Registers the service (once per case) and starts it.
    void startService()
    {
        if (!service)
            service.emplace(L"OrvellLensService", serviceExe.wstring());
        ASSERT_EQ(service->start(), 0u);
        ASSERT_TRUE(service->waitForState(SERVICE_RUNNING, 10000));
    }

    // Stops the service, and starts the record of the application and the count of the
    // requests afresh, for the next row of a case that reuses the registered service.
    void stopForTheNextRow()
    {
        ASSERT_TRUE(service->stopAndWait(30000));
        // The tracker reads the record now and then, and while it does the record cannot go.
        const fs::path events = app.folder() / "OrvellLensServer.events";
        std::error_code error;
        for (int tries = 0; tries < 200 && !fs::remove(events, error) && error; ++tries)
            Sleep(10);
        ASSERT_FALSE(fs::exists(events)) << error.message();
        logStart = accessLogSize();
    }

    // The configuration file: updates through `server` (by default the local nginx, from this
    // case's folder), with `extraMembers` (",\"key\":value...") at its end.
    void writeConfig(const std::string& updaterPath, std::wstring server = {}, const std::string& extraMembers = {})
    {
        const TestServers& servers = testServers();
        if (server.empty())
            server = servers.httpUrl(L"service-e2e/" + fs::path(site).wstring());
        const std::string json =
            "{\"server\":" + jsonText(ascii(server)) +
            ",\"relativeAppPath\":\"OrvellLensServer.exe\",\"login\":" + jsonText(ascii(servers.user)) +
            ",\"password\":" + jsonText(ascii(servers.password)) +
            ",\"versionFile\":\"version.json\",\"useGUI\":0,\"autoUpdate\":true,\"enableUpdate\":true"
            ",\"updaterPath\":" + jsonText(updaterPath) + ",\"tempFolder\":" + jsonText((root / "update-temp").string()) +
            extraMembers + "}";
        writeFile(root / "resources" / "updater" / "config.json", json);
    }

    // This case's folder on the servers: nginx serves it under /service-e2e/, the fault server
    // under /files/service-e2e/.
    fs::path siteFolder() const { return testServers().www / "service-e2e" / site; }

    // What the server offers: `version` with the files of `files` (name and content).
    void publish(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files)
    {
        std::string versionFile = "{\"Version\":" + jsonText(version) + ",\"Files\":[";
        for (size_t i = 0; i < files.size(); ++i) {
            writeFile(siteFolder() / version / files[i].first, files[i].second);
            if (i)
                versionFile += ',';
            versionFile += jsonText(files[i].first);
        }
        writeFile(siteFolder() / "latest" / "version.json", versionFile + "]}");
    }

    // How often nginx served `path` below this case's folder since the case (or its row) began.
    size_t requestsOf(const std::string& path) const
    {
        const std::string line = "GET /service-e2e/" + site + "/" + path + " ";
        const std::string log = readFile(testServers().httpLog);
        size_t requests = 0;
        for (size_t at = log.find(line, logStart); at != std::string::npos; at = log.find(line, at + 1))
            ++requests;
        return requests;
    }

    // The times at which the gate's requests for this case's version file were first seen.
    std::vector<double> waitForGateRequests(size_t count, DWORD timeoutMs)
    {
        std::vector<double> seen;
        const double deadline = clockSeconds() + timeoutMs / 1000.0;
        while (seen.size() < count && clockSeconds() < deadline) {
            const size_t requests = requestsOf("latest/version.json");
            while (seen.size() < requests)
                seen.push_back(clockSeconds());
            Sleep(20);
        }
        EXPECT_EQ(seen.size(), count) << "requests of the update gate";
        return seen;
    }

    // The N-th start of the application (counted from 1), once it is recorded; an empty event,
    // and a failure, after `timeoutMs`.
    ServerAppEvent waitForStart(size_t n, DWORD timeoutMs) const
    {
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        for (;;) {
            const std::vector<ServerAppEvent> starts = app.eventsOf("start");
            if (starts.size() >= n)
                return starts[n - 1];
            if (GetTickCount64() > deadline) {
                ADD_FAILURE() << "the application did not start " << n << " time(s) within " << timeoutMs << " ms";
                return {};
            }
            Sleep(10);
        }
    }

    std::vector<ServiceStatusChange> changesAfter(double seconds) const
    {
        std::vector<ServiceStatusChange> after;
        for (const ServiceStatusChange& change : service->changes())
            if (change.seconds >= seconds)
                after.push_back(change);
        return after;
    }

    bool everIn(DWORD state) const
    {
        for (const ServiceStatusChange& change : service->changes())
            if (change.status.dwCurrentState == state)
                return true;
        return false;
    }

    const fs::path root = testWorkDir();
    const fs::path serviceExe = root / "bin" / "OrvellLensService.exe";
    std::string site;
    ServerAppFolder app{root};
    std::optional<ManagedService> service;
    ProcessTracker tracker{app};
    uintmax_t logStart = accessLogSize();
};

TEST_F(ServiceEndToEnd, KeepsTheApplicationRunningAndStopsItWithCtrlC)
{
    app.install("1.0.0.0");
    // The first start prints, starts a console grandchild and crashes; the second runs on.
    app.setBehaviour({"lines=2 grandchild after=1500 end=crash", "lines=1"});
    startService();
    const SERVICE_STATUS_PROCESS running = service->current();
    EXPECT_EQ(running.dwControlsAccepted, 0x181u);  // stop, session change, pre-shutdown

    const ServerAppEvent first = app.waitForEvent("start", kPause + 10000);
    const ServerAppEvent grandchild = app.waitForEvent("grandchild-start", 10000);
    const ServerAppEvent crash = app.waitForEvent("crash", 10000);
    const ServerAppEvent second = app.waitForEvent(
        [&](const ServerAppEvent& e) { return e.what == "start" && e.pid != first.pid; }, kPause + 10000);

    // The next cycle starts the application again after the 3000 ms pause.
    const double restart = secondsBetween(crash.time, second.time);
    EXPECT_GE(restart, 3.0);
    EXPECT_LT(restart, 4.5);
    EXPECT_EQ(second.version, "1.0.0.0");

    // The grandchild ended with its cycle's job, right after the crash, without a Ctrl+C.
    const TestProcess& grandchildProcess = tracker.process(grandchild);
    ASSERT_TRUE(grandchildProcess.waitForExit(5000));
    EXPECT_LT(secondsBetween(crash.time, processExitTime(grandchildProcess.handle())), 1.5);
    EXPECT_TRUE(app.eventsOf("grandchild-ctrl-c").empty());

    // The children's output, both streams, in the log.
    const std::string log = serviceLog();
    for (const char* line : {"line 1 of 2 on standard output", "line 2 of 2 on standard output",
                             "line 1 of 2 on standard error", "line 2 of 2 on standard error", "grandchild running"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;

    // A stop request: stop-pending, Ctrl+C in the application, which its handler ends, stopped.
    // The reports are counted from just before it: a status query already under way when the
    // control goes out can bring back the stop-pending report, stamped with its earlier start.
    const double beforeStop = clockSeconds();
    ASSERT_EQ(service->control(SERVICE_CONTROL_STOP), 0u);
    ASSERT_TRUE(service->waitForState(SERVICE_STOPPED, 30000));
    const ServerAppEvent ctrlC = app.waitForEvent("ctrl-c", 1000);
    EXPECT_EQ(ctrlC.pid, second.pid);
    EXPECT_NE(ctrlC.line.find("action=exit"), std::string::npos);
    const TestProcess& secondProcess = tracker.process(second);
    ASSERT_TRUE(secondProcess.waitForExit(5000));
    EXPECT_EQ(secondProcess.exitCode(), 0u);  // ended by its handler, not terminated

    const std::vector<ServiceStatusChange> stopping = changesAfter(beforeStop - 0.5);
    ASSERT_GE(stopping.size(), 2u);
    EXPECT_EQ(stopping.front().status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(stopping.front().status.dwControlsAccepted, 0u);
    EXPECT_EQ(stopping.front().status.dwWaitHint, 30000u);
    const SERVICE_STATUS_PROCESS stopped = stopping.back().status;
    EXPECT_EQ(stopped.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
    EXPECT_EQ(stopped.dwControlsAccepted, 0u);
    EXPECT_EQ(stopped.dwWaitHint, 30000u);
    EXPECT_EQ(app.eventsOf("start").size(), 2u);
}

TEST_F(ServiceEndToEnd, ExitCode1115StopsTheServiceWithoutStopPending)
{
    app.install("1.0.0.0");
    app.setBehaviour({"after=500 end=exit:1115"});
    startService();
    const ServerAppEvent start = app.waitForEvent("start", kPause + 10000);
    ASSERT_TRUE(service->waitForState(SERVICE_STOPPED, 10000));

    const TestProcess& process = tracker.process(start);
    ASSERT_TRUE(process.waitForExit(5000));
    EXPECT_EQ(process.exitCode(), 1115u);
    EXPECT_FALSE(everIn(SERVICE_STOP_PENDING));
    const SERVICE_STATUS_PROCESS stopped = service->current();
    EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
    EXPECT_EQ(stopped.dwControlsAccepted, 0x181u);  // what the running report left
    EXPECT_EQ(stopped.dwWaitHint, 0u);
    EXPECT_TRUE(app.eventsOf("ctrl-c").empty());  // no graceful stop
    EXPECT_EQ(app.eventsOf("start").size(), 1u);
}

TEST_F(ServiceEndToEnd, AnApplicationThatIgnoresCtrlCIsTerminatedAfter20Seconds)
{
    app.install("1.0.0.0");
    app.setBehaviour({"ctrl-c=ignore"});
    startService();
    const ServerAppEvent start = app.waitForEvent("start", kPause + 10000);
    ASSERT_EQ(service->control(SERVICE_CONTROL_STOP), 0u);
    const ServerAppEvent ctrlC = app.waitForEvent("ctrl-c", 10000);
    EXPECT_NE(ctrlC.line.find("action=ignore"), std::string::npos);

    const TestProcess& process = tracker.process(start);
    ASSERT_TRUE(process.waitForExit(30000));
    EXPECT_EQ(process.exitCode(), 1067u);  // ERROR_PROCESS_ABORTED
    const double grace = secondsBetween(ctrlC.time, processExitTime(process.handle()));
    EXPECT_GE(grace, 19.5);  // the handler may record a moment after the service began to wait
    EXPECT_LT(grace, 22.0);
    ASSERT_TRUE(service->waitForState(SERVICE_STOPPED, 5000));
    EXPECT_EQ(service->current().dwWin32ExitCode, 0u);
}

TEST_F(ServiceEndToEnd, AMissingApplicationIsTriedEvery3SecondsAndNothingElseHappens)
{
    // No OrvellLensServer.exe. The gate runs in every cycle (the server offers the version of a
    // missing program, so no update is required), which shows each cycle from outside.
    writeConfig("bin\\OrvellLensService.exe");
    publish("0.0.0.0", {});
    startService();
    const std::vector<double> requests = waitForGateRequests(3, 3 * kPause + 10000);
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_GE(requests[i] - requests[i - 1], 2.9);
        EXPECT_LT(requests[i] - requests[i - 1], 4.0);
    }
    EXPECT_EQ(service->current().dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(service->changes().back().status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_TRUE(serviceLog().empty());
    EXPECT_TRUE(app.events().empty());
}

TEST_F(ServiceEndToEnd, AStopDuringThePauseStartsNothing)
{
    app.install("1.0.0.0");
    app.setBehaviour({"lines=1"});
    startService();
    ASSERT_EQ(service->control(SERVICE_CONTROL_STOP), 0u);
    const double stopSent = service->lastControlSeconds();
    ASSERT_TRUE(service->waitForState(SERVICE_STOPPED, 10000));
    EXPECT_LT(service->changes().back().seconds - stopSent, 1.0);
    Sleep(kPause);  // when a cycle would have started
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(serviceLog().empty());
}

// A log file that another account put there and holds open without sharing made every start
// fail (32). It is never written to: the service starts, its children's output goes nowhere for
// this run, and the application runs.
TEST_F(ServiceEndToEnd, ALogFileHeldByAnotherAccountIsNeverWrittenAndTheApplicationStarts)
{
    app.install("1.0.0.0");
    app.setBehaviour({"lines=3"});
    const std::string planted = "planted by another account\n";
    writeFile(serviceLogPath(), planted);
    const UniqueHandle held(CreateFileW(serviceLogPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    startService();
    const ServerAppEvent start = app.waitForEvent("start", kPause + 10000);
    EXPECT_EQ(start.version, "1.0.0.0");
    Sleep(500);  // its lines are written by now

    std::string content(4096, '\0');
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(held.get(), content.data(), static_cast<DWORD>(content.size()), &n, nullptr));
    content.resize(n);
    EXPECT_EQ(content, planted);
    EXPECT_TRUE(tracker.process(start).running());
    ASSERT_EQ(service->control(SERVICE_CONTROL_STOP), 0u);
    ASSERT_TRUE(service->waitForState(SERVICE_STOPPED, 30000));
    EXPECT_EQ(service->current().dwWin32ExitCode, 0u);
}

// A folder that another account planted at the log's name, with a tree of files, neither holds
// the start nor is emptied: before, the service walked and removed the tree before it reported
// running (3 s for these files here). The folder is kept whole beside the log.
TEST_F(ServiceEndToEnd, AFolderPlantedAtTheLogsNameNeitherHoldsTheStartNorIsEmptied)
{
    constexpr int kFiles = 10000;
    app.install("1.0.0.0");
    app.setBehaviour({"lines=1"});
    const fs::path planted = serviceLogPath();
    const fs::path temp = planted.parent_path();
    fs::remove(planted);  // an earlier case's log
    for (int i = 0; i < kFiles; ++i) {
        // A hundred a folder: Wine looks through the whole folder for each new name.
        const fs::path folder = planted / "files" / std::to_string(i / 100);
        if (i % 100 == 0)
            fs::create_directories(folder);
        const UniqueHandle file(
            CreateFileW((folder / std::to_string(i)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(file) << i;
    }
    writeFile(planted / "planted.txt", "planted by another account\n");
    std::vector<fs::path> asideBefore;
    for (const auto& entry : fs::directory_iterator(temp))
        if (entry.path().filename().wstring().rfind(L"OrvellLensService.log.aside-", 0) == 0)
            asideBefore.push_back(entry.path());

    startService();
    double pending = -1;
    double running = -1;
    for (const ServiceStatusChange& change : service->changes()) {
        if (change.status.dwCurrentState == SERVICE_START_PENDING && pending < 0)
            pending = change.seconds;
        if (change.status.dwCurrentState == SERVICE_RUNNING && running < 0)
            running = change.seconds;
    }
    ASSERT_GE(pending, 0);
    EXPECT_LT(running - pending, 1.5) << "held start-pending";
    app.waitForEvent("start", kPause + 10000);
    Sleep(500);  // its line is written by now
    EXPECT_NE(serviceLog().find("line 1 of 1 on standard output"), std::string::npos) << serviceLog();

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(temp))
        if (entry.path().filename().wstring().rfind(L"OrvellLensService.log.aside-", 0) == 0 &&
            std::find(asideBefore.begin(), asideBefore.end(), entry.path()) == asideBefore.end())
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0] / "planted.txt"), "planted by another account\n");
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(aside[0] / "files"))
        files += entry.is_regular_file();
    EXPECT_EQ(files, kFiles);
    fs::remove_all(aside[0]);
}

// The road of one update: the service starts the Updater with the encoded configuration, the
// Updater installs the new application, and the next cycle starts it.
TEST_F(ServiceEndToEnd, InstallsANewerVersionThroughTheUpdaterAndStartsIt)
{
    app.install("1.0.0.0");
    setLastWrite(app.exe(), -kHour);  // older than what the Updater downloads
    app.setBehaviour({"lines=1"});
    fs::create_directories(root / "updater");
    fs::copy_file(programPath("Updater"), root / "updater" / "Updater.exe");
    writeConfig("updater\\Updater.exe");
    publish("2.0.0.0", {{"OrvellLensServer.exe", readFile(serverAppBuild("2.0.0.0"))}});
    startService();

    const ServerAppEvent start = app.waitForEvent("start", 2 * kPause + 30000);
    EXPECT_EQ(start.version, "2.0.0.0");
    EXPECT_EQ(readProductVersion((root / "OrvellLensServer.exe").wstring()), L"2.0.0.0");
    EXPECT_EQ(app.eventsOf("start").size(), 1u);  // the old version never ran
    // One request for the Updater's cycle, one by the Updater itself, one for the next cycle.
    const std::vector<double> requests = waitForGateRequests(3, 1000);
    const std::string log = serviceLog();
    EXPECT_NE(log.find("Status 4, Complite, 100"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root / "update-temp"));
}

// The Updater's start fails once (the configuration names a file that is no program): that cycle
// has no child, and the next one, which starts the Updater, starts the application beside it and
// watches that.
TEST_F(ServiceEndToEnd, AfterAFailedUpdaterStartTheNextCycleStartsTheApplicationToo)
{
    app.install("1.0.0.0");
    app.setBehaviour({"lines=1"});
    fs::create_directories(root / "updater");
    fs::copy_file(programPath("Updater"), root / "updater" / "Updater.exe");
    writeFile(root / "updater" / "NotAProgram.exe", "not a program");
    writeConfig("updater\\NotAProgram.exe");
    publish("2.0.0.0", {{"notes.txt", "notes of version 2.0.0.0\n"}});
    startService();

    const std::vector<double> first = waitForGateRequests(1, kPause + 10000);
    ASSERT_EQ(first.size(), 1u);
    writeConfig("updater\\Updater.exe");  // read anew by the next cycle

    const ServerAppEvent start = app.waitForEvent("start", kPause + 10000);
    EXPECT_GE(static_cast<double>(clockSeconds() - first[0]), 2.9);  // not in the failed cycle
    EXPECT_EQ(start.version, "1.0.0.0");
    // The Updater ran unwatched beside it and, the application's program being in use,
    // installed nothing.
    const double deadline = clockSeconds() + 20;
    while (serviceLog().find("Status 5, Error, -1") == std::string::npos && clockSeconds() < deadline)
        Sleep(50);
    const std::string log = serviceLog();
    EXPECT_NE(log.find("Program in use: "), std::string::npos) << log;
    EXPECT_NE(log.find("Status 5, Error, -1"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root / "notes.txt"));
    EXPECT_EQ(tracker.process(start).running(), true);
    EXPECT_EQ(app.eventsOf("start").size(), 1u);

    ASSERT_EQ(service->control(SERVICE_CONTROL_STOP), 0u);
    ASSERT_TRUE(service->waitForState(SERVICE_STOPPED, 30000));
    EXPECT_EQ(app.waitForEvent("ctrl-c", 1000).pid, start.pid);
}

// An Updater that passes the gate's existence test but cannot be started costs each run of the
// application one cycle without a child: the next cycle, whose Updater fails again, starts the
// application instead.
TEST_F(ServiceEndToEnd, AnUpdaterThatCannotBeStartedCostsTheApplicationOneCycle)
{
    app.install("1.0.0.0");
    fs::create_directories(root / "updater" / "AFolder.exe");
    writeFile(root / "updater" / "NotAProgram.exe", "not a program");
    fs::copy_file(programPath("Updater"), root / "updater" / "Updater.exe");
    publish("2.0.0.0", {{"notes.txt", "notes of version 2.0.0.0\n"}});
    struct Row {
        const char* label;
        std::string updaterPath;
        std::string extraMembers;
        size_t applicationRuns;  // the last one runs on
    };
    // A configuration whose JSON text is longer than the platform allows on a command line.
    const std::string overLimit = ",\"files\":[" + jsonText(std::string(12300, 'f')) + "]";
    const std::vector<Row> rows = {
        {"a folder", "updater\\AFolder.exe", "", 2},
        {"a file that is no program", "updater\\NotAProgram.exe", "", 1},
        {"a command line over the limit", "updater\\Updater.exe", overLimit, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        app.setBehaviour({"after=1000 end=exit:3", "lines=1"});
        writeConfig(row.updaterPath, {}, row.extraMembers);
        startService();
        for (size_t run = 1; run <= row.applicationRuns; ++run) {
            SCOPED_TRACE("run " + std::to_string(run) + " of the application");
            const ServerAppEvent start = waitForStart(run, 2 * kPause + 20000);
            EXPECT_EQ(start.version, "1.0.0.0");
            // Two gates for each run: the failed start's, then the one that started it.
            waitForGateRequests(2 * run, 1000);
            Sleep(200);
            EXPECT_EQ(requestsOf("latest/version.json"), 2 * run);
        }
        EXPECT_EQ(requestsOf("2.0.0.0/notes.txt"), 0u);  // no Updater ever ran
        EXPECT_EQ(serviceLog().find("Status"), std::string::npos);
        stopForTheNextRow();
    }
}

// A package that does not bring the installed version up to the offered one: the gate keeps
// asking for the update. After the Updater's cycle the application starts all the same, so each
// run of the application costs one run of the Updater, not a cycle after cycle of downloads.
TEST_F(ServiceEndToEnd, AnUpdateThatNeverCatchesUpCostsOneUpdaterRunPerApplicationRun)
{
    app.install("1.0.0.0");
    app.setBehaviour({"after=1000 end=exit:3", "lines=1"});
    fs::create_directories(root / "updater");
    fs::copy_file(programPath("Updater"), root / "updater" / "Updater.exe");
    writeConfig("updater\\Updater.exe");
    publish("2.0.0.0", {{"notes.txt", "notes of version 2.0.0.0\n"}});  // no new application in it
    startService();

    for (size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + " of the application");
        const ServerAppEvent start = waitForStart(run, 2 * kPause + 30000);
        EXPECT_EQ(start.version, "1.0.0.0");
        EXPECT_EQ(requestsOf("2.0.0.0/notes.txt"), run);  // one Updater run before each
    }
    EXPECT_EQ(readFile(root / "notes.txt"), "notes of version 2.0.0.0\n");
    const std::string log = serviceLog();
    size_t completed = 0;
    const std::string complete = "Status 4, Complite, 100";
    for (size_t at = log.find(complete); at != std::string::npos; at = log.find(complete, at + 1))
        ++completed;
    EXPECT_EQ(completed, 2u) << log;

    ASSERT_EQ(service->control(SERVICE_CONTROL_STOP), 0u);
    ASSERT_TRUE(service->waitForState(SERVICE_STOPPED, 30000));
    EXPECT_EQ(app.waitForEvent("ctrl-c", 1000).pid, waitForStart(2, 0).pid);
    EXPECT_EQ(requestsOf("2.0.0.0/notes.txt"), 2u);
}

// No application yet (a first deployment), and the package that brings it is published only
// after the first Updater run has failed. The cycles that follow cannot start the application:
// the Updater that such a cycle starts is its child, not ended with it, and the one after the
// package's publication installs the application, which then starts.
TEST_F(ServiceEndToEnd, AMissingApplicationIsInstalledOnceItsPackageIsPublished)
{
    app.setBehaviour({"lines=1"});
    fs::create_directories(root / "updater");
    fs::copy_file(programPath("Updater"), root / "updater" / "Updater.exe");
    writeConfig("updater\\Updater.exe");
    const std::string package = "2.0.0.0/OrvellLensServer.exe";
    fs::remove(siteFolder() / package);  // the servers' folder outlives a run of the tests
    writeFile(siteFolder() / "latest" / "version.json", "{\"Version\":\"2.0.0.0\",\"Files\":[\"OrvellLensServer.exe\"]}");
    startService();

    const double deadline = clockSeconds() + kPause / 1000.0 + 20;
    while (requestsOf(package) == 0 && clockSeconds() < deadline)
        Sleep(20);
    ASSERT_EQ(requestsOf(package), 1u) << "the first Updater's download";
    Sleep(3 * kPause);  // some cycles go by without the package
    writeFile(siteFolder() / package, readFile(serverAppBuild("2.0.0.0")));

    const ServerAppEvent start = waitForStart(1, 6 * kPause + 30000);
    EXPECT_EQ(start.version, "2.0.0.0");
    EXPECT_EQ(readProductVersion((root / "OrvellLensServer.exe").wstring()), L"2.0.0.0");
    const std::string log = serviceLog();
    EXPECT_NE(log.find("Status 5, Download error, -1"), std::string::npos) << log;
    EXPECT_NE(log.find("Status 4, Complite, 100"), std::string::npos) << log;
    EXPECT_EQ(service->current().dwCurrentState, SERVICE_RUNNING);

    ASSERT_EQ(service->control(SERVICE_CONTROL_STOP), 0u);
    ASSERT_TRUE(service->waitForState(SERVICE_STOPPED, 30000));
    EXPECT_EQ(app.waitForEvent("ctrl-c", 1000).pid, start.pid);
    EXPECT_EQ(app.eventsOf("start").size(), 1u);
}

// A text nested 60,000 deep, in the version file or in the configuration file, is read or
// refused like any other: the application starts, and a stop ends the service.
TEST_F(ServiceEndToEnd, ADeeplyNestedFileLetsTheApplicationStart)
{
    app.install("1.0.0.0");
    fs::create_directories(root / "updater");
    fs::copy_file(programPath("Updater"), root / "updater" / "Updater.exe");
    const std::string nested = std::string(60000, '[') + std::string(60000, ']');
    struct Row {
        const char* label;
        std::string versionFile;
        std::string extraMembers;  // of the configuration
    };
    const std::vector<Row> rows = {
        {"a version file that is nothing but arrays", nested, ""},
        {"a readable version file with a nested member",
         "{\"Version\":\"1.0.0.0\",\"Files\":[],\"deep\":" + nested + "}", ""},
        {"a configuration with a nested member", "{\"Version\":\"1.0.0.0\",\"Files\":[]}", ",\"deep\":" + nested},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        app.setBehaviour({"lines=1"});
        writeFile(siteFolder() / "latest" / "version.json", row.versionFile);
        writeConfig("updater\\Updater.exe", {}, row.extraMembers);
        startService();
        const ServerAppEvent start = waitForStart(1, kPause + 15000);
        EXPECT_EQ(start.version, "1.0.0.0");
        EXPECT_EQ(requestsOf("latest/version.json"), 1u);  // the gate ran and asked
        ASSERT_EQ(service->control(SERVICE_CONTROL_STOP), 0u);
        ASSERT_TRUE(service->waitForState(SERVICE_STOPPED, 10000));
        EXPECT_EQ(service->current().dwWin32ExitCode, 0u);
        EXPECT_EQ(app.waitForEvent("ctrl-c", 1000).pid, start.pid);
        stopForTheNextRow();
    }
}

// A stop that comes while the gate waits for a slow server: once the gate has its answer the
// cycle starts nothing, neither the application nor the Updater, and the service stops.
TEST_F(ServiceEndToEnd, AStopDuringASlowGateStartsNothing)
{
    app.install("1.0.0.0");
    fs::create_directories(root / "updater");
    fs::copy_file(programPath("Updater"), root / "updater" / "Updater.exe");
    const fs::path versionFile = siteFolder() / "latest" / "version.json";
    const fs::path hold = versionFile.string() + ".hold";  // the fault server answers once it is gone
    const std::string requested = hex("/files/service-e2e/" + site + "/latest/version.json");
    struct Row {
        const char* label;
        std::string offered;
    };
    const std::vector<Row> rows = {
        {"no update required: the application would start", "1.0.0.0"},
        {"an update required: the Updater would start", "2.0.0.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        app.setBehaviour({"lines=1"});
        publish(row.offered, {{"notes.txt", "notes\n"}});
        writeFile(hold, "");
        writeConfig("updater\\Updater.exe", testServers().faultUrl(L"files/service-e2e/" + fs::path(site).wstring()));
        const size_t requestsBefore = faultRequests().size();
        auto gateRequests = [&] {
            size_t n = 0;
            const std::vector<std::string> lines = faultRequests();
            for (size_t i = requestsBefore; i < lines.size(); ++i)
                n += lines[i].find(requested) != std::string::npos;
            return n;
        };
        startService();
        const double deadline = clockSeconds() + kPause / 1000.0 + 10;
        while (gateRequests() == 0 && clockSeconds() < deadline)
            Sleep(20);
        ASSERT_EQ(gateRequests(), 1u) << "the gate's request";
        Sleep(500);
        ASSERT_EQ(service->control(SERVICE_CONTROL_STOP), 0u);
        ASSERT_TRUE(service->waitForState(SERVICE_STOP_PENDING, 5000));
        Sleep(1500);
        EXPECT_EQ(service->current().dwCurrentState, SERVICE_STOP_PENDING);  // the gate still waits
        fs::remove(hold);
        const double answered = clockSeconds();
        ASSERT_TRUE(service->waitForState(SERVICE_STOPPED, 10000));
        EXPECT_LT(service->changes().back().seconds - answered, 1.0);
        EXPECT_EQ(service->current().dwWin32ExitCode, 0u);

        Sleep(500);
        EXPECT_TRUE(app.events().empty());
        EXPECT_EQ(gateRequests(), 1u);  // no Updater asked for the version file
        EXPECT_FALSE(fs::exists(root / "update-temp"));
        EXPECT_TRUE(serviceLog().empty());
        stopForTheNextRow();
    }
}

}  // namespace
