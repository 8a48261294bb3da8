// The service's status reports and control handler, called directly (the service control
// manager of Wine cannot send pre-shutdown or session changes), and the graceful stop of a
// child through a real stop instance. This test program is its own stop instance
// (support/StopInstanceMain.cpp).
#include "GracefulStop.h"
#include "ServiceControl.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"
#include "UniqueHandle.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wtsapi32.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;

bool isSet(HANDLE event)
{
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

class ControlHandler : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(createServiceEvents()); }
    void SetUp() override { resetToRunning(); }

    // The record as a running service leaves it, both events clear.
    static void resetToRunning()
    {
        ResetEvent(serviceState.stopEvent);
        ResetEvent(serviceState.sessionEvent);
        serviceState.status = {};  // as a new process has it: a stopped one reports nothing more
        reportStartPending();
        reportRunning();
    }
};

TEST_F(ControlHandler, AnswersEveryControlAsItsTableSays)
{
    struct Case {
        const char* name;
        DWORD control;
        DWORD eventType;
        DWORD result;
        bool stops;           // stop-pending report and the stop event
        bool sessionChanged;  // the session event
    };
    const std::vector<Case> cases = {
        {"stop", SERVICE_CONTROL_STOP, 0, NO_ERROR, true, false},
        {"pre-shutdown", SERVICE_CONTROL_PRESHUTDOWN, 0, NO_ERROR, true, false},
        {"console connect", SERVICE_CONTROL_SESSIONCHANGE, WTS_CONSOLE_CONNECT, NO_ERROR, false, true},
        {"console disconnect", SERVICE_CONTROL_SESSIONCHANGE, WTS_CONSOLE_DISCONNECT, NO_ERROR, false, false},
        {"remote connect", SERVICE_CONTROL_SESSIONCHANGE, WTS_REMOTE_CONNECT, NO_ERROR, false, false},
        {"logon", SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, NO_ERROR, false, false},
        {"logoff", SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGOFF, NO_ERROR, false, false},
        {"lock", SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOCK, NO_ERROR, false, false},
        {"interrogate", SERVICE_CONTROL_INTERROGATE, 0, NO_ERROR, false, false},
        {"pause", SERVICE_CONTROL_PAUSE, 0, ERROR_CALL_NOT_IMPLEMENTED, false, false},
        {"continue", SERVICE_CONTROL_CONTINUE, 0, ERROR_CALL_NOT_IMPLEMENTED, false, false},
        {"shutdown", SERVICE_CONTROL_SHUTDOWN, 0, ERROR_CALL_NOT_IMPLEMENTED, false, false},
        {"parameters changed", SERVICE_CONTROL_PARAMCHANGE, 0, ERROR_CALL_NOT_IMPLEMENTED, false, false},
        {"power event", SERVICE_CONTROL_POWEREVENT, 0, ERROR_CALL_NOT_IMPLEMENTED, false, false},
        {"user control 128", 128, 0, ERROR_CALL_NOT_IMPLEMENTED, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetToRunning();
        const SERVICE_STATUS running = serviceState.status;
        int context = 0;
        EXPECT_EQ(serviceControlHandler(c.control, c.eventType, &context, &context), c.result);
        EXPECT_EQ(isSet(serviceState.stopEvent), c.stops);
        EXPECT_EQ(isSet(serviceState.sessionEvent), c.sessionChanged);
        const SERVICE_STATUS& now = serviceState.status;
        if (c.stops) {
            EXPECT_EQ(now.dwCurrentState, SERVICE_STOP_PENDING);
            EXPECT_EQ(now.dwControlsAccepted, 0u);
            EXPECT_EQ(now.dwWaitHint, 30000u);
            EXPECT_EQ(now.dwWin32ExitCode, running.dwWin32ExitCode);
        } else {  // no report at all: the record is as it was
            EXPECT_EQ(std::memcmp(&now, &running, sizeof(now)), 0);
        }
    }
}

TEST_F(ControlHandler, ASecondConnectWhileNoWatchRunsLeavesOneSignal)
{
    serviceControlHandler(SERVICE_CONTROL_SESSIONCHANGE, WTS_CONSOLE_CONNECT, nullptr, nullptr);
    serviceControlHandler(SERVICE_CONTROL_SESSIONCHANGE, WTS_CONSOLE_CONNECT, nullptr, nullptr);
    EXPECT_TRUE(isSet(serviceState.sessionEvent));   // the wait that reports it resets it
    EXPECT_FALSE(isSet(serviceState.sessionEvent));
}

// The three paths of the reported states: each report changes only its own fields, so the last
// one carries what the earlier ones left.
TEST(StatusReports, TheStoppedReportCarriesWhatTheEarlierReportsLeft)
{
    struct Case {
        const char* name;
        std::vector<void (*)()> reports;
        DWORD controls;
        DWORD exitCode;
        DWORD waitHint;
    };
    const std::vector<Case> cases = {
        {"stopped by the service control manager",
         {reportStartPending, reportRunning, reportStopPending, reportStopped}, 0, 0, 30000},
        {"stopped by a child's exit code 1115", {reportStartPending, reportRunning, reportStopped}, 0x181, 0, 0},
        {"failed start", {reportStartPending, [] { reportStoppedWithError(ERROR_SHARING_VIOLATION); }}, 0,
         ERROR_SHARING_VIOLATION, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What an earlier run in this process left: start-pending sets every field anew.
        serviceState.status = {0x20, 7, 7, 7, 7, 7, 7};
        for (auto report : c.reports)
            report();
        const SERVICE_STATUS& s = serviceState.status;
        EXPECT_EQ(s.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(s.dwControlsAccepted, c.controls);
        EXPECT_EQ(s.dwWin32ExitCode, c.exitCode);
        EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
        EXPECT_EQ(s.dwCheckPoint, 0u);
        EXPECT_EQ(s.dwWaitHint, c.waitHint);
    }
}

// What reached the service control manager, through the reporter a test hands in.
class ReportedStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        serviceState.status = {};
        reports.clear();
        duringHandOver = nullptr;
        serviceState.reportStatus = record;
        ResetEvent(serviceState.stopEvent);
    }
    void TearDown() override { serviceState.reportStatus = SetServiceStatus; }
    static void SetUpTestSuite() { ASSERT_TRUE(createServiceEvents()); }

    static BOOL WINAPI record(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status)
    {
        const SERVICE_STATUS handedOver = *status;
        if (duringHandOver)
            duringHandOver(handedOver);
        {
            std::lock_guard<std::mutex> lock(reportsLock);  // a faulty lock lets two threads in
            reports.push_back(handedOver);
        }
        // The record must not change while the manager reads it.
        EXPECT_EQ(std::memcmp(status, &handedOver, sizeof(handedOver)), 0)
            << "the record changed to state " << status->dwCurrentState << " during its hand-over";
        return TRUE;
    }

    static std::vector<DWORD> reportedStates()
    {
        std::vector<DWORD> states;
        for (const SERVICE_STATUS& status : reports)
            states.push_back(status.dwCurrentState);
        return states;
    }

    static inline std::vector<SERVICE_STATUS> reports;
    static inline std::mutex reportsLock;
    static inline void (*duringHandOver)(const SERVICE_STATUS&) = nullptr;
};

// The application ends with 1115 as the system shuts down: the supervision reports stopped while
// the pre-shutdown control (or a stop) comes in. Whichever comes after STOPPED reports nothing.
TEST_F(ReportedStatus, NothingIsReportedAfterStopped)
{
    struct Case {
        const char* name;
        std::vector<void (*)()> reports;
        std::vector<DWORD> states;
        DWORD exitCode;
    };
    const std::vector<Case> cases = {
        {"stopped by exit code 1115", {reportStartPending, reportRunning, reportStopped},
         {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}, 0},
        {"failed start", {reportStartPending, [] { reportStoppedWithError(ERROR_SHARING_VIOLATION); }},
         {SERVICE_START_PENDING, SERVICE_STOPPED}, ERROR_SHARING_VIOLATION},
    };
    for (const Case& c : cases) {
        for (const DWORD control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_PRESHUTDOWN}) {
            SCOPED_TRACE(std::string(c.name) + ", control " + std::to_string(control));
            SetUp();
            for (auto report : c.reports)
                report();
            const SERVICE_STATUS stopped = serviceState.status;
            EXPECT_EQ(serviceControlHandler(control, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
            reportStopPending();
            reportRunning();
            reportStopped();
            EXPECT_EQ(reportedStates(), c.states);
            EXPECT_EQ(std::memcmp(&serviceState.status, &stopped, sizeof(stopped)), 0);
            EXPECT_EQ(serviceState.status.dwWin32ExitCode, c.exitCode);
        }
    }
}

// A stop control that comes while the stopped report is being handed over waits for it, and then
// reports nothing: the record the manager reads stays STOPPED.
TEST_F(ReportedStatus, AStopDuringTheStoppedReportWaitsAndReportsNothing)
{
    static HANDLE inHandOver = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static HANDLE handlerReturned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(inHandOver);
    ResetEvent(handlerReturned);
    reportStartPending();
    reportRunning();

    std::thread dispatcher([] {
        WaitForSingleObject(inHandOver, INFINITE);
        serviceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
        SetEvent(handlerReturned);
    });
    duringHandOver = [](const SERVICE_STATUS& status) {
        if (status.dwCurrentState != SERVICE_STOPPED)
            return;
        SetEvent(inHandOver);
        // Time for the handler to run, were it not held: it must still be waiting afterwards.
        EXPECT_EQ(WaitForSingleObject(handlerReturned, 500), static_cast<DWORD>(WAIT_TIMEOUT));
    };
    reportStopped();
    dispatcher.join();

    EXPECT_EQ(reportedStates(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}));
    EXPECT_EQ(serviceState.status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(serviceState.status.dwControlsAccepted, 0x181u);
    EXPECT_TRUE(isSet(serviceState.stopEvent));  // the control still reaches the supervision
}

TEST(StopMode, CommandLines)
{
    struct Case {
        std::vector<std::string> arguments;  // after the program's name
        bool stopMode;
    };
    const std::vector<Case> cases = {
        {{"--terminate", "812"}, true},
        {{"--terminate", "abc"}, true},
        {{"--terminate"}, false},
        {{"--terminate", "812", "more"}, false},
        {{"--TERMINATE", "812"}, false},
        {{"--Terminate", "812"}, false},
        {{"-terminate", "812"}, false},
        {{"--terminate=812", "812"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("OrvellLensService.exe")};
        for (const std::string& a : c.arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(isStopModeCommandLine(static_cast<int>(argv.size() - 1), argv.data()), c.stopMode)
            << ::testing::PrintToString(c.arguments);
    }
}

TEST(StopMode, ProcessIds)
{
    const std::vector<std::pair<const char*, uint32_t>> cases = {
        {"812", 812},           {"0", 0},           {" \t812", 812},        {"+812", 812},
        {"812abc", 812},        {"abc", 0},         {"", 0},                {"-1", 4294967295u},
        {"2147483647", 2147483647u}, {"4294967295", 2147483647u},  // beyond the signed range: its bound
        {"-2147483649", 2147483648u},
    };
    for (const auto& [text, id] : cases)
        EXPECT_EQ(parseProcessId(text), id) << '"' << text << '"';
}

TEST(StopMode, TheStopInstanceCommandLine)
{
    const std::wstring path = L"C:\\Program Files\\Orvell Lens\\bin\\service\\OrvellLensService.exe";
    EXPECT_EQ(stopInstanceCommandLine(path, 812), L"\"" + path + L"\" --terminate 812");
    EXPECT_EQ(stopInstanceCommandLine(path, 0), L"\"" + path + L"\" --terminate 0");
    EXPECT_EQ(stopInstanceCommandLine(path, 4294967295u), L"\"" + path + L"\" --terminate 4294967295");
}

class ChildStop : public ::testing::Test {
protected:
    void SetUp() override { app.install("1.0.0.0"); }

    ServerAppFolder app{testWorkDir()};
    UniqueHandle token = primaryToken();
};

TEST_F(ChildStop, CtrlCReachesTheChildAndTheProcessesOfItsConsole)
{
    TestProcess child = app.start({"grandchild"});
    const ServerAppEvent grandchild = app.waitForEvent("grandchild-start", 10000);
    const TestProcess grandchildProcess = openProcess(grandchild.pid);

    EXPECT_TRUE(requestChildStop(token.get(), child.id()));
    ASSERT_TRUE(child.waitForExit(10000));
    EXPECT_EQ(child.exitCode(), 0u);  // its handler ended it
    EXPECT_TRUE(grandchildProcess.waitForExit(10000));
    EXPECT_EQ(app.eventsOf("ctrl-c").size(), 1u);
    EXPECT_EQ(app.eventsOf("grandchild-ctrl-c").size(), 1u);
}

TEST_F(ChildStop, AChildThatIgnoresCtrlCStillCountsAsAsked)
{
    TestProcess child = app.start({"ctrl-c=ignore"});
    EXPECT_TRUE(requestChildStop(token.get(), child.id()));
    app.waitForEvent("ctrl-c", 10000);
    EXPECT_FALSE(child.waitForExit(500));
}

TEST_F(ChildStop, FailsForAChildWithoutConsoleAndForAnEndedOne)
{
    TestProcess detached = app.start({}, DETACHED_PROCESS);
    EXPECT_FALSE(requestChildStop(token.get(), detached.id()));
    EXPECT_TRUE(detached.running());

    TestProcess ended = app.start({"after=0"});
    ASSERT_TRUE(ended.waitForExit(10000));
    EXPECT_FALSE(requestChildStop(token.get(), ended.id()));
}

}  // namespace
