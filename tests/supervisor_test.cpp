// The supervision cycle's pieces that Wine's service manager cannot reach: the watch's answer to
// a console connect (Wine never sends session changes and has only one session), given the
// session at the console through the query the watch takes; and the start-up record with its
// log file. This test program is its own stop instance (support/StopInstanceMain.cpp).
#include "ServiceControl.h"
#include "ServiceLog.h"
#include "ServiceTestSupport.h"
#include "Supervisor.h"
#include "TestSupport.h"
#include "UniqueHandle.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <map>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

extern wchar_t newerTempPathFolder[260];  // support/NewerTempPath.cpp

namespace {

using namespace testing_support;

constexpr DWORD kCycleSession = 1;

// The session that the fake console query reports, and how often it was asked.
DWORD consoleSession = kCycleSession;
int consoleQueries = 0;
DWORD fakeConsoleSession()
{
    ++consoleQueries;
    return consoleSession;
}

bool isSet(HANDLE event)
{
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

class Watch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(createServiceEvents()); }

    void SetUp() override
    {
        ResetEvent(serviceState.stopEvent);
        ResetEvent(serviceState.sessionEvent);
        consoleQueries = 0;
        app.install("1.0.0.0");
    }

    // The application as the cycle's child: in a console of its own, or in none. The fixture
    // keeps the process and the watch gets handles of its own, so that a child which a faulty
    // watch leaves running ends with its case instead of holding the test's output open.
    ProcessHandles startChild(const std::vector<std::string>& behaviour, DWORD flags = CREATE_NO_WINDOW)
    {
        children.push_back(app.start(behaviour, flags));
        PROCESS_INFORMATION info{};
        DuplicateHandle(GetCurrentProcess(), children.back().handle(), GetCurrentProcess(), &info.hProcess, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        info.dwProcessId = children.back().id();
        return ProcessHandles(info);
    }

    int ctrlCsOf(const ProcessHandles& child) const
    {
        int count = 0;
        for (const ServerAppEvent& event : app.eventsOf("ctrl-c"))
            count += event.pid == child.processId;
        return count;
    }

    static DWORD exitCode(const ProcessHandles& child)
    {
        DWORD code = 0;
        GetExitCodeProcess(child.process.get(), &code);
        return code;
    }

    ServerAppFolder app{testWorkDir()};
    UniqueHandle token = primaryToken();
    std::vector<TestProcess> children;  // terminated when the case ends, if still running
};

TEST_F(Watch, AConsoleConnectOfAnotherSessionStopsTheChildGracefully)
{
    for (const DWORD other : {kCycleSession + 1, DWORD{0xFFFFFFFF} /* none at the console */}) {
        SCOPED_TRACE(other);
        SetUp();
        const ProcessHandles child = startChild({});
        consoleSession = other;
        SetEvent(serviceState.sessionEvent);
        superviseChild(token.get(), child, kCycleSession, fakeConsoleSession);

        EXPECT_EQ(consoleQueries, 1);
        ASSERT_EQ(WaitForSingleObject(child.process.get(), 5000), WAIT_OBJECT_0);
        EXPECT_EQ(exitCode(child), 0u);  // its Ctrl+C handler ended it
        EXPECT_EQ(ctrlCsOf(child), 1);
        EXPECT_FALSE(isSet(serviceState.stopEvent));
    }
}

TEST_F(Watch, AConsoleConnectOfTheCyclesSessionKeepsWatching)
{
    const ProcessHandles child = startChild({"after=1500 end=exit:7"});
    consoleSession = kCycleSession;
    SetEvent(serviceState.sessionEvent);
    superviseChild(token.get(), child, kCycleSession, fakeConsoleSession);

    // The watch returned only when the child ended by itself.
    EXPECT_EQ(WaitForSingleObject(child.process.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(exitCode(child), 7u);
    EXPECT_EQ(consoleQueries, 1);
    EXPECT_EQ(ctrlCsOf(child), 0);
    EXPECT_FALSE(isSet(serviceState.sessionEvent));  // the wait that reported it reset it
    EXPECT_FALSE(isSet(serviceState.stopEvent));
}

TEST_F(Watch, ExitCode1115SetsTheStopEvent)
{
    for (const DWORD code : {1115u, 1u}) {
        SCOPED_TRACE(code);
        SetUp();
        const ProcessHandles child = startChild({"after=200 end=exit:" + std::to_string(code)});
        superviseChild(token.get(), child, kCycleSession, fakeConsoleSession);
        EXPECT_EQ(exitCode(child), code);
        EXPECT_EQ(isSet(serviceState.stopEvent), code == 1115);
        EXPECT_EQ(consoleQueries, 0);
    }
}

TEST_F(Watch, AChildWithoutConsoleIsTerminatedAtOnce)
{
    const ProcessHandles child = startChild({}, DETACHED_PROCESS);  // the stop instance cannot attach
    SetEvent(serviceState.stopEvent);
    const ULONGLONG start = GetTickCount64();
    superviseChild(token.get(), child, kCycleSession, fakeConsoleSession);
    ASSERT_EQ(WaitForSingleObject(child.process.get(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(exitCode(child), 1067u);  // ERROR_PROCESS_ABORTED
    EXPECT_LT(GetTickCount64() - start, 5000u);
    EXPECT_EQ(ctrlCsOf(child), 0);
}

// The processes of this test program other than itself: its stop instances.
std::vector<DWORD> ownStopInstances()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring image = fs::path(self).filename().wstring();
    std::vector<DWORD> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, image.c_str()) == 0 && entry.th32ProcessID != GetCurrentProcessId())
            found.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return found;
}

// A stop instance that never ends holds the stop no longer than the grace period: the request
// counts as failed, the stop instance is ended and the child terminated.
TEST_F(Watch, AStopInstanceThatDoesNotEndIsGivenTheGracePeriod)
{
    const ProcessHandles child = startChild({});
    SetEnvironmentVariableW(L"ORVELL_STOP_INSTANCE_HANGS", L"1");
    SetEvent(serviceState.stopEvent);
    const ULONGLONG start = GetTickCount64();
    const UniqueHandle watched(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread watch([&] {
        superviseChild(token.get(), child, kCycleSession, fakeConsoleSession);
        SetEvent(watched.get());
    });
    if (WaitForSingleObject(watched.get(), 30000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the watch still waits for the stop instance";
        for (const DWORD pid : ownStopInstances()) {  // so that the watch, and the case, can end
            const TestProcess stopInstance = openProcess(pid);
            TerminateProcess(stopInstance.handle(), 1);
        }
    }
    watch.join();
    const ULONGLONG elapsed = GetTickCount64() - start;
    SetEnvironmentVariableW(L"ORVELL_STOP_INSTANCE_HANGS", nullptr);

    EXPECT_GE(elapsed, 19900u);
    EXPECT_LT(elapsed, 25000u);
    ASSERT_EQ(WaitForSingleObject(child.process.get(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(exitCode(child), 1067u);  // ERROR_PROCESS_ABORTED
    EXPECT_EQ(ctrlCsOf(child), 0);
    const ULONGLONG deadline = GetTickCount64() + 5000;
    while (!ownStopInstances().empty() && GetTickCount64() < deadline)
        Sleep(20);
    EXPECT_TRUE(ownStopInstances().empty()) << "the stop instance runs on";
}

// Every report, in order, through the reporter the test hands in.
std::vector<SERVICE_STATUS> reports;
BOOL WINAPI recordEveryReport(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status)
{
    reports.push_back(*status);
    return TRUE;
}

// Nothing a cycle throws ends the supervision without a stopped report that says so.
TEST(Supervision, ACycleThatThrowsEndsItWithAStoppedReportCarryingAnErrorCode)
{
    if (!serviceState.stopEvent) {
        ASSERT_TRUE(createServiceEvents());
    }
    struct Case {
        const char* name;
        SupervisionCycle cycle;
        DWORD exitCode;
    };
    const std::vector<Case> cases = {
        {"a failed allocation", [] { throw std::bad_alloc(); }, ERROR_NOT_ENOUGH_MEMORY},
        {"any other exception", [] { throw std::runtime_error("cycle"); }, ERROR_EXCEPTION_IN_SERVICE},
        {"a stop, for comparison", [] { SetEvent(serviceState.stopEvent); }, NO_ERROR},
    };
    serviceState.reportStatus = recordEveryReport;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEvent(serviceState.stopEvent);
        serviceState.status = {};
        reportStartPending();
        reportRunning();
        reports.clear();
        superviseUntilStopped(c.cycle);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(reports.back().dwWin32ExitCode, c.exitCode);
    }
    serviceState.reportStatus = SetServiceStatus;
}

// Nothing that the start-up throws ends the service without a stopped report, as in the
// supervision; a start-up that fails reports its own error code, and one that succeeds goes on
// to running.
TEST(Supervision, AStartUpThatFailsOrThrowsEndsItWithAStoppedReportCarryingAnErrorCode)
{
    if (!serviceState.stopEvent) {
        ASSERT_TRUE(createServiceEvents());
    }
    struct Case {
        const char* name;
        StartupStep startup;
        std::vector<DWORD> states;
        DWORD exitCode;
    };
    const std::vector<Case> cases = {
        {"a failed allocation", [] () -> bool { throw std::bad_alloc(); },
         {SERVICE_START_PENDING, SERVICE_STOPPED}, ERROR_NOT_ENOUGH_MEMORY},
        {"any other exception", [] () -> bool { throw std::runtime_error("start-up"); },
         {SERVICE_START_PENDING, SERVICE_STOPPED}, ERROR_EXCEPTION_IN_SERVICE},
        {"a step that fails",
         [] {
             SetLastError(ERROR_ACCESS_DENIED);
             return false;
         },
         {SERVICE_START_PENDING, SERVICE_STOPPED}, ERROR_ACCESS_DENIED},
        {"a start-up that succeeds, then a stop",
         [] { return SetEvent(serviceState.stopEvent) != FALSE; },
         {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}, NO_ERROR},
    };
    serviceState.reportStatus = recordEveryReport;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEvent(serviceState.stopEvent);
        serviceState.status = {};
        reports.clear();
        startAndSupervise(c.startup, [] {});
        std::vector<DWORD> states;
        for (const SERVICE_STATUS& report : reports)
            states.push_back(report.dwCurrentState);
        EXPECT_EQ(states, c.states);
        if (!reports.empty()) {
            EXPECT_EQ(reports.back().dwWin32ExitCode, c.exitCode);
        }
    }
    serviceState.reportStatus = SetServiceStatus;
}

// prepareChildStartup runs once per process: first with a temporary folder whose path leaves no
// room for the log's name, then for real. GetTempPathW takes the folder from TMP.
TEST(ChildStartupRecord, TheLogIsCreatedAnewAndIsTheOnlyHandleTheChildrenGet)
{
    const fs::path work = testWorkDir();
    const std::wstring longFolder = (work / std::wstring(240 - work.wstring().size() % 240 + 10, L'x')).wstring();
    SetEnvironmentVariableW(L"TMP", longFolder.c_str());
    EXPECT_FALSE(prepareChildStartup());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));

    const fs::path log = work / "OrvellLensService.log";
    writeFile(log, "the log of an earlier run");
    SetEnvironmentVariableW(L"TMP", (work.wstring() + L"\\").c_str());
    ASSERT_TRUE(prepareChildStartup());
    EXPECT_EQ(fs::file_size(log), 0u);  // created anew

    const STARTUPINFOW& s = childStartup.StartupInfo;
    EXPECT_EQ(s.cb, sizeof(STARTUPINFOEXW));
    EXPECT_EQ(std::wstring(s.lpDesktop), L"winsta0\\default");
    EXPECT_EQ(s.dwFlags, static_cast<DWORD>(STARTF_USESTDHANDLES));
    EXPECT_EQ(s.hStdInput, nullptr);
    EXPECT_EQ(s.hStdOutput, s.hStdError);
    EXPECT_NE(childStartup.lpAttributeList, nullptr);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(s.hStdOutput, &flags));
    EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);

    // Others may read the log while the service runs; nobody may write or delete it.
    const HANDLE reader = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    const HANDLE writer = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(log.c_str()));
}

// The log through the newer temporary-path query, which this program exports in place of the
// platform (support/NewerTempPath.cpp).
TempPathQuery newerQuery()
{
    return temporaryPathQuery(GetModuleHandleW(nullptr));
}

void useNewerQueryFolder(const fs::path& folder)
{
    const std::wstring text = folder.wstring() + L"\\";
    ASSERT_LT(text.size(), std::size(newerTempPathFolder));
    std::wcscpy(newerTempPathFolder, text.c_str());
}

std::string contentOf(HANDLE file)
{
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &n, nullptr) && n > 0)
        text.append(buffer, n);
    return text;
}

// The accounts to which the log's descriptor grants anything, of those that every user is in.
std::vector<std::string> everyUsersAccess(const fs::path& file)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return {"(no descriptor)"};
    std::vector<std::string> granted;
    if (!dacl)
        granted.push_back("everybody (no access list)");
    const std::pair<WELL_KNOWN_SID_TYPE, const char*> everyUser[] = {
        {WinWorldSid, "Everyone"}, {WinAuthenticatedUserSid, "Authenticated Users"}, {WinBuiltinUsersSid, "Users"}};
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        for (const auto& [type, name] : everyUser) {
            BYTE buffer[SECURITY_MAX_SID_SIZE];
            DWORD size = sizeof(buffer);
            if (CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer))
                granted.push_back(name);
        }
    }
    LocalFree(descriptor);
    return granted;
}

// Clears the read-only attribute of everything below `folder`, which a removal would refuse.
void clearReadOnly(const fs::path& folder)
{
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
        SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Removes what a case planted, read-only files included, so that the next run starts clean.
void removePlanted(const fs::path& folder)
{
    clearReadOnly(folder);
    std::error_code error;
    fs::remove_all(folder, error);
    EXPECT_FALSE(error) << "cannot remove " << folder << ": " << error.message();
}

// Every entry below `root` by its path relative to it: a file's content and whether it is
// read-only, or that it is a folder.
std::map<std::string, std::string> treeOf(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    if (!fs::is_directory(root))
        return {{"", "(no folder)"}};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string& value = tree[fs::relative(entry.path(), root).generic_string()];
        if (entry.is_directory()) {
            value = "(folder)";
            continue;
        }
        value = readFile(entry.path());
        if (GetFileAttributesW(entry.path().c_str()) & FILE_ATTRIBUTE_READONLY)
            value += " (read-only)";
    }
    return tree;
}

// The volume and file index of the entry at `path`, which stay with it when it is moved.
std::pair<DWORD, ULONGLONG> identityOf(const fs::path& path)
{
    const UniqueHandle entry(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry || !GetFileInformationByHandle(entry.get(), &info))
        return {};
    return {info.dwVolumeSerialNumber, (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// Writes `text` into the log, as a child would.
void writeThrough(const UniqueHandle& log, const std::string& text)
{
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(log.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
}

// The newer query where the system exports it, the older one (TMP first) where not.
TEST(ServiceLog, LiesInTheFolderOfTheNewerTemporaryPathQueryWhereThereIsOne)
{
    const fs::path work = testWorkDir();
    fs::create_directories(work / "newer");
    fs::create_directories(work / "older");
    useNewerQueryFolder(work / "newer");
    SetEnvironmentVariableW(L"TMP", (work / "older").wstring().append(L"\\").c_str());
    {
        const UniqueHandle log(createServiceLog(newerQuery()));
        ASSERT_TRUE(log);
        EXPECT_TRUE(fs::exists(work / "newer" / "OrvellLensService.log"));
        EXPECT_FALSE(fs::exists(work / "older" / "OrvellLensService.log"));
    }
    // Wine's kernel32 exports no newer query; for an account other than LocalSystem the newer
    // one gives what the older one gives.
    const UniqueHandle log(createServiceLog(temporaryPathQuery(GetModuleHandleW(L"kernel32.dll"))));
    ASSERT_TRUE(log);
    EXPECT_TRUE(fs::exists(work / "older" / "OrvellLensService.log"));
    SetEnvironmentVariableW(L"TMP", nullptr);
}

// Whatever stood at the log's name before is never written to: it is cleared away, whatever it
// is (a folder with anything in it is moved aside, below), and a new file takes its place that
// only the service's account and Administrators may open. What it shared (the file behind a hard
// link) stays as it was. When the name stays taken (held open by another account) the children's
// output goes nowhere for this run; a hold of a moment only delays the log.
TEST(ServiceLog, WhatStandsAtItsNameIsClearedAndNeverWrittenTo)
{
    enum class Outcome { NewLog, NullDevice, Either };
    enum class Planted { Nothing, File, EmptyFolder, FullFolder, HardLink };
    struct Case {
        const char* name;
        Planted planted;
        DWORD attributes;    // of the planted file, or of the file behind the hard link
        DWORD holderShares;  // of a handle the planter keeps open; 0xFFFFFFFF: none kept
        DWORD releaseMs;     // when the planter closes it; 0: only after the log's creation
        Outcome outcome;
    };
    constexpr DWORD kNotHeld = 0xFFFFFFFF;
    const std::vector<Case> cases = {
        {"nothing there", Planted::Nothing, FILE_ATTRIBUTE_NORMAL, kNotHeld, 0, Outcome::NewLog},
        {"an earlier log", Planted::File, FILE_ATTRIBUTE_NORMAL, kNotHeld, 0, Outcome::NewLog},
        {"a read-only file", Planted::File, FILE_ATTRIBUTE_READONLY, kNotHeld, 0, Outcome::NewLog},
        {"an empty folder", Planted::EmptyFolder, FILE_ATTRIBUTE_NORMAL, kNotHeld, 0, Outcome::NewLog},
        {"a folder with a read-only file and a folder in it", Planted::FullFolder, FILE_ATTRIBUTE_READONLY, kNotHeld,
         0, Outcome::NewLog},
        {"a hard link to a read-only file", Planted::HardLink, FILE_ATTRIBUTE_READONLY, kNotHeld, 0, Outcome::NewLog},
        // Removed at once where the platform deletes a name at once, else pending until closed.
        {"a file held open, deletion allowed", Planted::File, FILE_ATTRIBUTE_NORMAL,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, Outcome::Either},
        {"a file held open without sharing", Planted::File, FILE_ATTRIBUTE_NORMAL, 0, 0, Outcome::NullDevice},
        {"a file held without sharing for half a second", Planted::File, FILE_ATTRIBUTE_NORMAL, 0, 500,
         Outcome::NewLog},
    };
    const std::string planted = "planted by another account\n";
    const std::string output = "what the application writes\n";
    const fs::path work = testWorkDir();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = work / std::to_string(n++);
        fs::create_directories(folder);
        useNewerQueryFolder(folder);
        const fs::path path = folder / "OrvellLensService.log";
        const fs::path linked = work / ("linked-" + std::to_string(n) + ".txt");  // outside the folder
        DWORD linkedAttributes = 0;
        switch (c.planted) {
        case Planted::Nothing:
            break;
        case Planted::File:
            writeFile(path, planted);
            SetFileAttributesW(path.c_str(), c.attributes);
            break;
        case Planted::EmptyFolder:
            fs::create_directories(path);
            break;
        case Planted::FullFolder:
            writeFile(path / "inner" / "deeper.txt", planted);
            writeFile(path / "file.txt", planted);
            SetFileAttributesW((path / "file.txt").c_str(), c.attributes);
            break;
        case Planted::HardLink:
            writeFile(linked, planted);
            SetFileAttributesW(linked.c_str(), c.attributes);
            ASSERT_TRUE(CreateHardLinkW(path.c_str(), linked.c_str(), nullptr)) << GetLastError();
            linkedAttributes = GetFileAttributesW(linked.c_str());
            break;
        }
        UniqueHandle holder;
        std::thread release;
        if (c.holderShares != kNotHeld) {
            holder = UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, c.holderShares, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(holder);
            if (c.releaseMs)
                release = std::thread([held = std::move(holder), ms = c.releaseMs]() mutable {
                    Sleep(ms);
                    held.reset();
                });
        }

        const UniqueHandle log(createServiceLog(newerQuery()));
        if (release.joinable())
            release.join();
        ASSERT_TRUE(log) << "error " << GetLastError();
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(log.get(), output.data(), static_cast<DWORD>(output.size()), &written, nullptr));
        if (holder) {
            EXPECT_EQ(contentOf(holder.get()), planted);  // the planter reads nothing of the service's
        }
        if (c.planted == Planted::HardLink) {
            EXPECT_EQ(readFile(linked), planted);
            EXPECT_EQ(GetFileAttributesW(linked.c_str()), linkedAttributes) << "the file behind the link was changed";
            SetFileAttributesW(linked.c_str(), FILE_ATTRIBUTE_NORMAL);
        }

        const bool newLog = GetFileType(log.get()) == FILE_TYPE_DISK;
        if (c.outcome != Outcome::Either) {
            EXPECT_EQ(newLog, c.outcome == Outcome::NewLog);
        }
        if (newLog) {
            const UniqueHandle reader(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(reader);
            EXPECT_EQ(contentOf(reader.get()), output);
            EXPECT_EQ(GetFileAttributesW(path.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY), 0u);
            EXPECT_EQ(everyUsersAccess(path), std::vector<std::string>{});
        } else {
            EXPECT_EQ(GetFileType(log.get()), static_cast<DWORD>(FILE_TYPE_CHAR));  // the null device
        }
        DWORD flags = 0;
        EXPECT_TRUE(GetHandleInformation(log.get(), &flags));
        EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
        clearReadOnly(folder);  // so that a later run can remove what is left
    }
}

// A folder at the log's name is moved aside whole, never emptied: nothing inside it is opened,
// so that its owner cannot lead the service elsewhere by turning a sub-folder into a link
// meanwhile. Its new name lies in the same folder, begins with the log's name and ends in 32
// random digits. One that another account holds open without delete sharing stays as it is,
// and the children's output goes nowhere for this run.
TEST(ServiceLog, AFolderAtItsNameIsKeptWholeUnderANewName)
{
    struct Case {
        const char* name;
        const char* planted;   // the folder's name
        bool queryInCapitals;  // the query gives the folder's path in capitals
        bool held;             // another account holds the folder open without delete sharing
    };
    const std::vector<Case> cases = {
        {"a folder at the log's name", "OrvellLensService.log", false, false},
        {"a folder at the log's name in other letter cases", "ORVELLLENSSERVICE.log", false, false},
        {"the query naming the temporary folder in other letter cases", "OrvellLensService.log", true, false},
        {"a folder held open without delete sharing", "OrvellLensService.log", false, true},
    };
    const std::string output = "what the application writes\n";
    const std::regex asideName("OrvellLensService\\.log\\.aside-[0-9a-f]{32}");
    const fs::path work = testWorkDir();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = work / std::to_string(n++);
        const fs::path planted = folder / c.planted;
        writeFile(planted / "file.txt", "planted by another account\n");
        writeFile(planted / "read-only.txt", "read-only\n");
        SetFileAttributesW((planted / "read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
        writeFile(planted / "inner" / "deeper.txt", "deeper\n");
        fs::create_directories(planted / "inner" / "empty");
        const std::map<std::string, std::string> before = treeOf(planted);
        const std::pair<DWORD, ULONGLONG> identity = identityOf(planted);
        std::wstring query = folder.wstring();
        if (c.queryInCapitals)
            for (wchar_t& ch : query)
                ch = static_cast<wchar_t>(std::towupper(ch));
        useNewerQueryFolder(query);
        {
            UniqueHandle holder;
            if (c.held) {
                holder = UniqueHandle(CreateFileW(planted.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
                ASSERT_TRUE(holder);
            }
            const UniqueHandle log(createServiceLog(newerQuery()));
            ASSERT_TRUE(log) << "error " << GetLastError();
            writeThrough(log, output);
            EXPECT_EQ(GetFileType(log.get()), static_cast<DWORD>(c.held ? FILE_TYPE_CHAR : FILE_TYPE_DISK));
        }

        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(folder))
            entries.push_back(entry.path());
        if (c.held) {
            EXPECT_EQ(entries, std::vector<fs::path>{planted});
            EXPECT_EQ(treeOf(planted), before);
        } else {
            ASSERT_EQ(entries.size(), 2u);
            const fs::path log = folder / "OrvellLensService.log";
            const fs::path aside = entries[0] == log ? entries[1] : entries[0];
            EXPECT_TRUE(fs::is_regular_file(log));
            EXPECT_EQ(readFile(log), output);
            EXPECT_TRUE(std::regex_match(aside.filename().string(), asideName)) << aside;
            EXPECT_EQ(identityOf(aside), identity) << "not the planted folder itself";
            EXPECT_EQ(treeOf(aside), before);
        }
        removePlanted(folder);
    }
}

// The path of a folder that tests/fixtures/make_links.py laid out before the run.
fs::path linksFolder(const char* name)
{
    const char* links = std::getenv("ORVELL_TEST_LINKS");
    if (!links) {
        ADD_FAILURE() << "ORVELL_TEST_LINKS is not set: run the tests through tools/test";
        return {};
    }
    return fs::path(links).make_preferred() / name;
}

// Under Wine every open follows a Unix symbolic link, even one that asks not to, so the entry
// that the service holds is another one: it is left as it is, and so is everything in it. A link
// that leads nowhere is "taken" to the create and "not found" to every open: it holds the log
// away, never the start.
TEST(ServiceLog, WhatALinkAtItsNameLeadsToIsLeftAsItIs)
{
    const fs::path targetFolder = linksFolder("target-folder");
    const fs::path targetFile = linksFolder("target-file.txt");
    ASSERT_TRUE(fs::is_directory(targetFolder));
    const std::map<std::string, std::string> folderBefore = treeOf(targetFolder);
    const std::string fileBefore = readFile(targetFile);
    for (const char* name : {"to-folder", "to-file", "to-nothing"}) {
        SCOPED_TRACE(name);
        useNewerQueryFolder(linksFolder(name));
        const UniqueHandle log(createServiceLog(newerQuery()));
        const DWORD error = GetLastError();
        // Nothing made beside the link or through it (Wine lists no link that leads nowhere).
        for (const auto& entry : fs::directory_iterator(linksFolder(name)))
            EXPECT_EQ(entry.path().filename(), "OrvellLensService.log");
        EXPECT_FALSE(fs::exists(linksFolder("missing")));
        EXPECT_EQ(treeOf(targetFolder), folderBefore);
        EXPECT_EQ(readFile(targetFile), fileBefore);
        EXPECT_TRUE(log) << "error " << error;
        if (log) {
            EXPECT_EQ(GetFileType(log.get()), static_cast<DWORD>(FILE_TYPE_CHAR));  // the null device
        }
    }
}

// The file-open call as the service would see it while another account makes and removes a name
// in turn, or where nothing at a taken name can be opened: the first `failedCreates` creates
// fail with `createError`, and every open of the log's name fails with `entryOpenError` unless
// that is NO_ERROR. Everything else goes to the platform.
struct RacingOpens {
    int failedCreates = 0;
    DWORD createError = NO_ERROR;
    DWORD entryOpenError = NO_ERROR;
};
RacingOpens racing;

HANDLE WINAPI racingOpen(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                         DWORD flags, HANDLE pattern)
{
    if (disposition == CREATE_NEW && racing.failedCreates > 0) {
        --racing.failedCreates;
        SetLastError(racing.createError);
        return INVALID_HANDLE_VALUE;
    }
    const std::wstring path = name;
    const std::wstring log = L"\\OrvellLensService.log";
    const bool atLogName = path.size() >= log.size() && path.compare(path.size() - log.size(), log.size(), log) == 0;
    if (disposition == OPEN_EXISTING && atLogName && racing.entryOpenError != NO_ERROR) {
        SetLastError(racing.entryOpenError);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(name, access, share, security, disposition, flags, pattern);
}

// A name that is taken when the log is created and free when the service looks at it is tried
// again; one that stays taken sends the output to the null device. Neither fails the start: only
// a folder that refuses the log on every try while nothing stands at its name does.
TEST(ServiceLog, ANameTakenAndFreeInTurnNeverFailsTheStart)
{
    enum class Outcome { NewLog, NullDevice, Fails };
    constexpr int kEvery = 1000;
    struct Case {
        const char* name;
        RacingOpens opens;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"made by another account and removed again before the service looks", {1, ERROR_FILE_EXISTS, NO_ERROR},
         Outcome::NewLog},
        {"refused once, free when looked at (a file pending deletion then)", {1, ERROR_ACCESS_DENIED, NO_ERROR},
         Outcome::NewLog},
        {"taken on every try, found free every time (a link leading nowhere)",
         {kEvery, ERROR_FILE_EXISTS, ERROR_FILE_NOT_FOUND}, Outcome::NullDevice},
        {"taken on every try, nothing there can be opened", {kEvery, ERROR_FILE_EXISTS, ERROR_ACCESS_DENIED},
         Outcome::NullDevice},
        {"a folder that refuses a free name on every try", {kEvery, ERROR_ACCESS_DENIED, NO_ERROR}, Outcome::Fails},
    };
    const std::string output = "what the application writes\n";
    const fs::path work = testWorkDir();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = work / std::to_string(n++);
        fs::create_directories(folder);
        useNewerQueryFolder(folder);
        racing = c.opens;
        const UniqueHandle log(createServiceLog(newerQuery(), racingOpen));
        const DWORD error = GetLastError();
        racing = {};
        if (c.outcome == Outcome::Fails) {
            EXPECT_FALSE(log);
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
            continue;
        }
        if (!log) {
            ADD_FAILURE() << "no log, error " << error;
            continue;
        }
        writeThrough(log, output);
        if (c.outcome == Outcome::NewLog) {
            EXPECT_EQ(GetFileType(log.get()), static_cast<DWORD>(FILE_TYPE_DISK));
            EXPECT_EQ(readFile(folder / "OrvellLensService.log"), output);
        } else {
            EXPECT_EQ(GetFileType(log.get()), static_cast<DWORD>(FILE_TYPE_CHAR));
            EXPECT_TRUE(fs::is_empty(folder));
        }
    }
}

TEST(ServiceLog, AFolderThatDoesNotExistFailsWithItsErrorCode)
{
    useNewerQueryFolder(testWorkDir() / "missing");
    EXPECT_EQ(createServiceLog(newerQuery()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
