// The updater's own pieces: the configuration argument, the status callback and the
// installation rules.
#include "CommandLine.h"
#include "Install.h"
#include "PrivateFolder.h"
#include "StopControl.h"
#include "TestSupport.h"
#include "Updater.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace testing_support;

std::string utf16Bytes(const std::wstring& text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

TEST(DecodeConfigArgument, Texts)
{
    const std::wstring json = L"{\"server\":\"http://h\"}";
    const std::wstring encoded = base64(utf16Bytes(json));
    std::wstring wrapped;  // at 16 characters, CR LF, and a space now and then
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (i && i % 16 == 0)
            wrapped += (i % 32 == 0) ? L"\r\n" : L" \n";
        wrapped += encoded[i];
    }
    struct Case {
        const char* label;
        std::wstring argument;
        std::wstring decoded;
    };
    const std::vector<Case> cases = {
        {"unbroken", encoded, json},
        {"wrapped with line breaks and spaces", wrapped, json},
        {"odd byte count drops the last byte", base64(utf16Bytes(L"ab") + "c"), L"ab"},
        {"non-ASCII units", base64(utf16Bytes(L"\x00E9\x0416")), L"\x00E9\x0416"},
        {"no byte-order mark is removed", base64(utf16Bytes(L"\xFEFFx")), L"\xFEFFx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decodeConfigArgument(c.argument), c.decoded);
    }
}

TEST(DecodeConfigArgument, NotBase64)
{
    for (const std::wstring argument : {L"C:\\Program Files\\Updater.exe", L"abc!def", L"*"}) {
        SCOPED_TRACE(fs::path(argument).string());
        try {
            decodeConfigArgument(argument);
            ADD_FAILURE() << "decoded";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "");
        }
    }
}

TEST(UpdaterStatusCallback, StoresAndPrintsEveryReport)
{
    Updater updater;
    EXPECT_EQ(updater.status, UpdaterStatus::Preparing);
    EXPECT_EQ(updater.statusText, "Preparing...");
    EXPECT_EQ(updater.progress, 0);
    CapturedStdout captured;
    updater.callback(UpdaterStatus::InProgress, "Download files", 12);
    updater.callback(UpdaterStatus::InProgress, "Download files", 12);
    updater.callback(UpdaterStatus::Failed, "Download error", -1);
    EXPECT_EQ(captured.text(), "Status 1, Download files, 12\nStatus 1, Download files, 12\nStatus 5, Download error, -1\n");
    EXPECT_EQ(updater.status, UpdaterStatus::Failed);
    EXPECT_EQ(updater.statusText, "Download error");
    EXPECT_EQ(updater.progress, -1);
}



void copyLastWrite(const fs::path& from, const fs::path& to)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &data));
    const HANDLE file = CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetFileTime(file, nullptr, nullptr, &data.ftLastWriteTime);
    CloseHandle(file);
}

unsigned long long lastWrite(const fs::path& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) << path.string();
    return (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
           data.ftLastWriteTime.dwLowDateTime;
}

// Every file below the folder, as sorted relative paths with slashes.
std::vector<std::string> filesBelow(const fs::path& folder)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(fs::relative(entry.path(), folder).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(InstallFiles, Rules)
{
    struct Case {
        const char* label;
        std::string listed;        // below the temporary folder ("" for the folder itself)
        std::string existing;      // what stands at the destination below the application folder
        int destinationAge;        // -1: older, 0: same time, 1: newer (for an existing file)
        std::string destination;   // where the new content must be afterwards ("" for nowhere)
        bool replaced;             // whether the existing file holds the new content
    };
    const std::vector<Case> cases = {
        {"new file", "a.txt", "", 0, "a.txt", true},
        {"older file replaced", "b.txt", "b.txt", -1, "b.txt", true},
        {"same time kept", "c.txt", "c.txt", 0, "c.txt", false},
        {"newer kept", "d.txt", "d.txt", 1, "d.txt", false},
        {"file in a sub-folder", "sub/e.txt", "sub/", 0, "sub/e.txt", true},
        {"folders the application folder lacks", "new/deeper/h.txt", "", 0, "new/deeper/h.txt", true},
        {"folder destination receives the file", "f.txt", "f.txt/", 0, "f.txt/f.txt", true},
        {"the application's program", "bin/app.exe", "bin/app.exe", -1, "bin/app.exe", true},
    };
    const fs::path work = testWorkDir();
    const fs::path temp = work / "temp";
    const fs::path app = work / "app";
    fs::create_directories(app);
    std::vector<std::wstring> list;
    for (const Case& c : cases) {
        writeFile(temp / c.listed, std::string("new ") + c.label);
        if (c.existing.empty())
            continue;
        if (c.existing.back() == '/') {
            fs::create_directories(app / c.existing);
        } else {
            writeFile(app / c.existing, "old");
            if (c.destinationAge == 0)
                copyLastWrite(temp / c.listed, app / c.existing);
            else
                setLastWrite(app / c.existing, c.destinationAge * kHour);
        }
    }
    for (const Case& c : cases)
        list.push_back(temp.wstring() + L"\\" + fs::path(c.listed).make_preferred().wstring());
    // paths that are not inside the temporary folder are skipped
    writeFile(work / "other" / "g.txt", "outside");
    list.push_back((work / "other" / "g.txt").wstring());
    list.push_back(temp.wstring());
    list.push_back((temp / ".." / "other" / "g.txt").wstring());

    EXPECT_FALSE(installFiles(list, temp.wstring(), app.wstring(), L"BIN/App.exe").has_value());
    std::vector<std::string> destinations;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string content = readFile(app / c.destination);
        EXPECT_EQ(content == std::string("new ") + c.label, c.replaced) << content;
        if (c.replaced) {  // the next run compares it
            EXPECT_EQ(lastWrite(app / c.destination), lastWrite(temp / c.listed)) << "last-write time kept";
        }
        destinations.push_back(c.destination);
    }
    std::sort(destinations.begin(), destinations.end());
    EXPECT_EQ(filesBelow(app), destinations) << "nothing else, no file left beside a destination";
    EXPECT_FALSE(fs::exists(app / "g.txt"));
    EXPECT_FALSE(fs::exists(app / "other"));
}

TEST(InstallFiles, TemporaryFolderNamedWithParentElements)
{
    const fs::path work = testWorkDir();
    writeFile(work / "temp" / "sub" / "a.txt", "new");
    fs::create_directories(work / "app" / "sub");
    const std::wstring temp = (work / "elsewhere" / ".." / "temp").wstring();
    fs::create_directories(work / "elsewhere");
    EXPECT_FALSE(installFiles({temp + L"\\sub\\a.txt"}, temp, (work / "app").wstring(), L"app.exe").has_value());
    EXPECT_EQ(readFile(work / "app" / "sub" / "a.txt"), "new");
}

TEST(InstallFiles, ListedFolderIsCopiedWithEverythingInIt)
{
    const fs::path work = testWorkDir();
    writeFile(work / "temp" / "pack" / "x.txt", "x");
    writeFile(work / "temp" / "pack" / "inner" / "y.txt", "y");
    fs::create_directories(work / "app");
    EXPECT_FALSE(installFiles({(work / "temp" / "pack").wstring()}, (work / "temp").wstring(), (work / "app").wstring(),
                              L"app.exe")
                     .has_value());
    EXPECT_EQ(readFile(work / "app" / "pack" / "x.txt"), "x");
    EXPECT_EQ(readFile(work / "app" / "pack" / "inner" / "y.txt"), "y");
}

// The first file that cannot be installed stops the installation and names itself, and the
// application folder is left as it was: the file added before it is gone, the file it was to
// replace stays as it was, no side file is left, and the application's program, listed first,
// is not installed.
TEST(InstallFiles, Failures)
{
    HANDLE held = INVALID_HANDLE_VALUE;  // a file that another process holds open
    const auto hold = [&held](const fs::path& path, DWORD share) {
        held = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
    };
    const auto oldFile = [](const fs::path& path) {
        writeFile(path, "old");
        setLastWrite(path, -kHour);
    };
    struct Case {
        const char* label;
        std::function<void(const fs::path& temp, const fs::path& app)> arrange;
    };
    const std::vector<Case> cases = {
        {"a file where the destination's folder belongs",
         [](const fs::path&, const fs::path& app) {
             fs::remove_all(app / "sub");
             writeFile(app / "sub", "a file");
         }},
        {"listed file gone", [](const fs::path& temp, const fs::path&) { fs::remove(temp / "sub" / "b.txt"); }},
        // the copy beside the destination fails: the side file exists by then
        {"listed file in use",
         [&](const fs::path& temp, const fs::path& app) {
             oldFile(app / "sub" / "b.txt");
             hold(temp / "sub" / "b.txt", 0);
         }},
        {"destination in use",
         [&](const fs::path&, const fs::path& app) {
             oldFile(app / "sub" / "b.txt");
             hold(app / "sub" / "b.txt", 0);
         }},
        // the copy is made, the move over the destination fails: it may be written, not replaced
        {"destination open without shared delete access",
         [&](const fs::path&, const fs::path& app) {
             oldFile(app / "sub" / "b.txt");
             hold(app / "sub" / "b.txt", FILE_SHARE_READ | FILE_SHARE_WRITE);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path work = testWorkDir();
        const fs::path temp = work / "temp";
        const fs::path app = work / "app";
        writeFile(temp / "app.exe", "new program");
        writeFile(temp / "a.txt", "a");
        writeFile(temp / "sub" / "b.txt", "b");
        writeFile(temp / "c.txt", "c");
        fs::create_directories(app / "sub");
        oldFile(app / "app.exe");
        c.arrange(temp, app);
        const std::vector<std::string> before = filesBelow(app);
        const std::vector<std::wstring> list = {(temp / "app.exe").wstring(), (temp / "a.txt").wstring(),
                                                (temp / "sub" / "b.txt").wstring(), (temp / "c.txt").wstring()};
        const auto failure = installFiles(list, temp.wstring(), app.wstring(), L"App.EXE");
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->path, list[2]);
        EXPECT_FALSE(failure->reason.empty());
        EXPECT_TRUE(failure->notRestored.empty());
        EXPECT_EQ(readFile(app / "app.exe"), "old") << "the program waits for every other file";
        if (fs::exists(app / "sub" / "b.txt")) {
            EXPECT_EQ(readFile(app / "sub" / "b.txt"), "old");
        }
        EXPECT_EQ(filesBelow(app), before) << "no added file, no side file is left";
    }
}

// A file listed twice (here in two letter cases) is set aside once: the second copy replaces
// the first, and a failure after both still puts the installed file back.
TEST(InstallFiles, FileListedTwice)
{
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "a later file fails" : "the installation completes");
        const fs::path work = testWorkDir();
        const fs::path temp = work / "temp";
        const fs::path app = work / "app";
        writeFile(temp / "a.txt", "new");
        writeFile(temp / "busy.txt", "new busy");
        writeFile(app / "a.txt", "old");
        setLastWrite(app / "a.txt", -kHour);
        writeFile(app / "busy.txt", "old busy");
        setLastWrite(app / "busy.txt", -kHour);
        const unsigned long long installedTime = lastWrite(app / "a.txt");
        const std::vector<std::wstring> list = {(temp / "a.txt").wstring(), (temp / "A.TXT").wstring(),
                                                (temp / "busy.txt").wstring()};
        const HANDLE busy = failing ? CreateFileW((app / "busy.txt").c_str(), GENERIC_READ, 0, nullptr,
                                                  OPEN_EXISTING, 0, nullptr)
                                    : INVALID_HANDLE_VALUE;
        const auto failure = installFiles(list, temp.wstring(), app.wstring(), L"app.exe");
        if (busy != INVALID_HANDLE_VALUE)
            CloseHandle(busy);
        ASSERT_EQ(failure.has_value(), failing) << (failure ? failure->reason : "");
        EXPECT_EQ(readFile(app / "a.txt"), failing ? "old" : "new");
        if (failing) {
            EXPECT_EQ(lastWrite(app / "a.txt"), installedTime);
        }
        EXPECT_EQ(filesBelow(app), (std::vector<std::string>{"a.txt", "busy.txt"})) << "no side file is left";
    }
}

// The program is installed after every other file whatever spelling names it, in the list or
// in the configuration: a run that fails on another file leaves the old program, and the next
// run installs it.
TEST(InstallFiles, ProgramFoundAsWindowsNamesIt)
{
    struct Case {
        const char* label;
        std::wstring programFile;  // as installed
        std::wstring configured;   // "relativeAppPath"; <short>: the program's 8.3 short name
        std::wstring listed;       // below the temporary folder; <short> as above
    };
    const std::vector<Case> cases = {
        {"other case", L"app.exe", L"app.exe", L"APP.EXE"},
        {"trailing dot", L"app.exe", L"app.exe", L"app.exe."},
        {"trailing spaces", L"app.exe", L"app.exe", L"app.exe  "},
        {"listed by its short name", L"Long Program Name.exe", L"Long Program Name.exe", L"<short>"},
        {"configured by its short name", L"Long Program Name.exe", L"<short>", L"Long Program Name.exe"},
        {"configured with a trailing dot", L"app.exe", L"app.exe.", L"app.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path work = testWorkDir();
        const fs::path temp = work / "temp";
        const fs::path app = work / "app";
        const fs::path program = app / c.programFile;
        writeFile(program, "old");
        setLastWrite(program, -kHour);
        wchar_t shortPath[MAX_PATH];
        ASSERT_NE(GetShortPathNameW(program.c_str(), shortPath, MAX_PATH), 0u);
        const std::wstring shortName = fs::path(shortPath).filename().wstring();
        const auto spelled = [&](const std::wstring& name) { return name == L"<short>" ? shortName : name; };
        if (shortName == c.programFile && (c.configured == L"<short>" || c.listed == L"<short>")) {
            std::printf("skipped: this volume makes no 8.3 short names\n");  // Wine always does
            continue;
        }
        writeFile(temp / spelled(c.listed), "new");
        writeFile(temp / "busy.txt", "new busy");
        writeFile(app / "busy.txt", "old busy");
        setLastWrite(app / "busy.txt", -kHour);
        const std::vector<std::wstring> list = {temp.wstring() + L"\\" + spelled(c.listed),
                                                (temp / "busy.txt").wstring()};

        const HANDLE busy =
            CreateFileW((app / "busy.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(busy, INVALID_HANDLE_VALUE);
        const auto failure = installFiles(list, temp.wstring(), app.wstring(), spelled(c.configured));
        CloseHandle(busy);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->path, list[1]);
        EXPECT_EQ(readFile(program), "old") << "the program was installed before a file that failed";

        EXPECT_FALSE(installFiles(list, temp.wstring(), app.wstring(), spelled(c.configured)).has_value());
        EXPECT_EQ(readFile(program), "new");
        EXPECT_EQ(readFile(app / "busy.txt"), "new busy");
    }
}

// A run that was ended half-way leaves its side files behind: copies on their way, and the
// files that it set aside in a side folder. The next installation into that folder removes the
// copies, puts a set-aside file back where its place is empty (the run ended between its two
// moves) and removes the others, and only then compares a listed file with what stands in its
// place. Nothing that only looks like a side file is touched, nor a folder that no file of the
// run goes to.
TEST(InstallFiles, WhatEarlierRunsLeftIsSwept)
{
    const fs::path work = testWorkDir();
    const fs::path temp = work / "temp";
    const fs::path app = work / "app";
    writeFile(temp / "top.txt", "top");
    writeFile(temp / "sub" / "new.txt", "new");
    writeFile(temp / "sub" / "back-newer.txt", "new back-newer");
    setLastWrite(temp / "sub" / "back-newer.txt", -2 * kHour);
    writeFile(temp / "sub" / "back-older.txt", "new back-older");
    const std::vector<std::string> removed = {
        "~orlens-side-4242-1.tmp", "sub/~ORLENS-SIDE-17-3.tmp",
        "~orlens-side-4242-2/here.txt",  // its place is taken
        "sub/~Orlens-Side-17-4/present.txt",
    };
    const std::vector<std::string> kept = {
        "other/~orlens-side-4242-2.tmp",  // no file of this run goes there
        "other/~orlens-side-4242-3/y.txt",
        "orl1A2B.tmp",  // a name that the application may have
        "sub/~orlens-sidecar.txt",
    };
    for (const auto& names : {removed, kept})
        for (const std::string& name : names)
            writeFile(app / name, "left");
    writeFile(app / "here.txt", "installed");
    writeFile(app / "sub" / "present.txt", "installed");
    // set aside, their places empty: one not listed, one newer and one older than the listed file
    const std::vector<std::string> putBack = {"missing.txt", "sub/back-newer.txt", "sub/back-older.txt"};
    for (const std::string& name : putBack) {
        const fs::path place = app / name;
        const fs::path setAside = place.parent_path() / "~orlens-side-17-5" / place.filename();
        writeFile(setAside, "set aside");
        setLastWrite(setAside, -kHour);
    }
    const unsigned long long setAsideTime = lastWrite(app / "~orlens-side-17-5" / "missing.txt");

    // the first file of "sub" is one that comes back: the sweep comes before it is compared
    const std::vector<std::wstring> list = {(temp / "top.txt").wstring(), (temp / "sub" / "back-newer.txt").wstring(),
                                            (temp / "sub" / "back-older.txt").wstring(),
                                            (temp / "sub" / "new.txt").wstring()};
    EXPECT_FALSE(installFiles(list, temp.wstring(), app.wstring(), L"app.exe").has_value());
    EXPECT_EQ(readFile(app / "top.txt"), "top");
    EXPECT_EQ(readFile(app / "sub" / "new.txt"), "new");
    EXPECT_EQ(readFile(app / "here.txt"), "installed");
    EXPECT_EQ(readFile(app / "sub" / "present.txt"), "installed");
    EXPECT_EQ(readFile(app / "missing.txt"), "set aside");
    EXPECT_EQ(lastWrite(app / "missing.txt"), setAsideTime);
    EXPECT_EQ(readFile(app / "sub" / "back-newer.txt"), "set aside") << "newer than the listed file: kept";
    EXPECT_EQ(readFile(app / "sub" / "back-older.txt"), "new back-older");
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {"here.txt", "missing.txt", "sub/back-newer.txt", "sub/back-older.txt",
                                     "sub/new.txt", "sub/present.txt", "top.txt"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesBelow(app), expected);
    for (const char* folder :
         {"~orlens-side-4242-2", "sub/~Orlens-Side-17-4", "~orlens-side-17-5", "sub/~orlens-side-17-5"})
        EXPECT_FALSE(fs::exists(app / folder)) << folder;
}

// What a folder holds, by relative path with slashes: "folder" for a folder, otherwise the
// file's content and its last-write time.
std::map<std::string, std::string> contentsBelow(const fs::path& folder)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        contents[name] = entry.is_directory()
                             ? "folder"
                             : readFile(entry.path()) + ", written at " + std::to_string(lastWrite(entry.path()));
    }
    return contents;
}

// The side files and folders that stand anywhere below the folder.
std::vector<std::string> sideEntriesBelow(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().wstring().rfind(L"~orlens-side-", 0) == 0)
            found.push_back(fs::relative(entry.path(), folder).generic_string());
    return found;
}

// A file held open without any sharing, so that it can be neither replaced nor removed, and let
// go after `ms` (or when dropped).
class HeldFile {
public:
    HeldFile(const fs::path& path, DWORD ms)
        : file_(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr))
    {
        EXPECT_NE(file_, INVALID_HANDLE_VALUE) << path.string() << ": error " << GetLastError();
        if (ms)
            releaser_ = std::thread([this, ms] {
                Sleep(ms);
                release();
            });
    }
    ~HeldFile()
    {
        if (releaser_.joinable())
            releaser_.join();
        release();
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

private:
    void release()
    {
        const HANDLE file = file_.exchange(INVALID_HANDLE_VALUE);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    std::atomic<HANDLE> file_;
    std::thread releaser_;
};

// Staging touches nothing installed, so a stop before the commit leaves the application folder
// wholly old, without a copy of staging's; once the commit has begun, a stop waits for its end
// and the folder is wholly new. The program is the last file of either.
TEST(InstallFiles, AStopBeforeTheCommitChangesNothingAndOneDuringItWaitsForItsEnd)
{
    struct Case {
        const char* label;
        InstallStep step;  // the stop comes right after the `count`-th step of this kind
        int count;
        bool committed;
    };
    const std::vector<Case> cases = {
        {"while staging", InstallStep::Copied, 2, false},
        {"after the last copy", InstallStep::Copied, 5, false},
        {"at the commit's first move", InstallStep::SetAside, 1, true},
    };
    const std::vector<std::string> names = {"a.txt", "sub/b.txt", "new/c.txt", "d.txt", "app.exe"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path work = testWorkDir();
        const fs::path temp = work / "temp";
        const fs::path app = work / "app";
        std::vector<std::wstring> list;
        for (const std::string& name : names) {
            writeFile(temp / name, "new " + name);
            list.push_back((temp / name).wstring());
            if (name == "new/c.txt")
                continue;  // added, in a folder that the installation makes
            writeFile(app / name, "old " + name);
            setLastWrite(app / name, -kHour);
        }
        const std::map<std::string, std::string> before = contentsBelow(app);
        StopControl stop;
        int seen = 0;
        InstallControl control{&stop, [&](InstallStep step, const std::wstring&) {
                                   if (step == c.step && ++seen == c.count)
                                       EXPECT_TRUE(stop.consoleEvent(CTRL_C_EVENT));
                               }};
        const auto failure = installFiles(list, temp.wstring(), app.wstring(), L"app.exe", control);
        EXPECT_TRUE(stop.stopRequested());
        EXPECT_EQ(sideEntriesBelow(app), std::vector<std::string>{});
        if (!c.committed) {
            ASSERT_TRUE(failure.has_value());
            EXPECT_TRUE(failure->stopped);
            EXPECT_EQ(failure->notRestored.size(), 0u);
            EXPECT_EQ(contentsBelow(app), before);
            continue;
        }
        EXPECT_FALSE(failure.has_value()) << failure->reason;
        for (const std::string& name : names)
            EXPECT_EQ(readFile(app / name), "new " + name);
    }
}

// A close, a logoff or a shutdown ends the process when its handler returns: inside the
// installation the handler holds it until the whole run is over. Ctrl+C is only recorded.
TEST(StopControl, ACloseInsideTheInstallationIsHeldUntilTheRunIsOver)
{
    StopControl stop;
    stop.beginInstallation();
    EXPECT_TRUE(stop.consoleEvent(CTRL_C_EVENT));
    EXPECT_TRUE(stop.stopRequested());
    EXPECT_FALSE(stop.beginCommit());
    std::atomic<bool> returned{false};
    std::thread handler([&] {
        EXPECT_TRUE(stop.consoleEvent(CTRL_CLOSE_EVENT));
        returned = true;
    });
    Sleep(200);
    EXPECT_FALSE(returned);
    stop.endInstallation();
    Sleep(200);
    EXPECT_FALSE(returned) << "let go before the run was over";
    stop.runOver();
    handler.join();
    EXPECT_TRUE(returned);
}

// When the undo cannot put a set-aside file back (a reader holds the new file at its place), it
// tries again for about a second; what it still cannot put back, the next installation into
// that folder puts back before it compares anything there, whether that run fails or not. What
// a run that completed could not remove of its own never comes back.
TEST(InstallFiles, WhatAnUndoCouldNotPutBack)
{
    struct Case {
        const char* label;
        DWORD holdNewMs;                  // run 1: the new a.txt is held this long once placed
        bool holdSetAside;                // run 1: the a.txt it set aside is held until it ends
        bool firstFails;                  // run 1: busy.txt is held, so that its commit fails
        std::optional<bool> secondFails;  // run 2, which adds c.txt: busy.txt held; none: no run 2
        std::vector<std::string> notRestored;  // what run 1 names as not put back
        std::string aAtTheEnd;
        bool holdInSecond = false;  // run 2: a.txt is held throughout, then run 3 completes
    };
    const std::vector<Case> cases = {
        {"a restore refused for a moment is put back by the retry", 300, false, true, std::nullopt, {}, "old a.txt"},
        {"a restore refused for longer comes back with the next run, which fails", 1500, false, true, true, {"a.txt"},
         "old a.txt"},
        {"a restore refused for longer comes back with the next run, which completes", 1500, false, true, false,
         {"a.txt"}, "new a.txt"},
        {"a finished run's leftover that could not be removed does not come back", 0, true, false, false, {},
         "new a.txt"},
        {"a restore still refused by the next run: that run changes nothing, and the one after it completes", 1500,
         false, true, true, {"a.txt"}, "new a.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path work = testWorkDir();
        const fs::path temp = work / "temp";
        const fs::path app = work / "app";
        for (const char* name : {"a.txt", "busy.txt", "c.txt"})
            writeFile(temp / name, std::string("new ") + name);
        for (const char* name : {"a.txt", "busy.txt"}) {
            writeFile(app / name, std::string("old ") + name);
            setLastWrite(app / name, -kHour);
        }
        const std::map<std::string, std::string> before = contentsBelow(app);
        std::vector<std::wstring> list = {(temp / "a.txt").wstring(), (temp / "busy.txt").wstring()};

        std::optional<HeldFile> heldNew;
        std::optional<HeldFile> heldSetAside;
        InstallControl control{nullptr, [&](InstallStep step, const std::wstring& path) {
                                   if (step != InstallStep::Placed || fs::path(path).filename() != "a.txt")
                                       return;
                                   if (c.holdNewMs)
                                       heldNew.emplace(path, c.holdNewMs);
                                   if (c.holdSetAside)
                                       for (const auto& entry : fs::directory_iterator(app))
                                           if (entry.is_directory() && fs::exists(entry.path() / "a.txt"))
                                               heldSetAside.emplace(entry.path() / "a.txt", 0);
                               }};
        {
            std::optional<HeldFile> busy;
            if (c.firstFails)
                busy.emplace(app / "busy.txt", 0);
            const auto failure = installFiles(list, temp.wstring(), app.wstring(), L"app.exe", control);
            ASSERT_EQ(failure.has_value(), c.firstFails);
            std::vector<std::string> notRestored;
            if (failure) {
                EXPECT_EQ(failure->path, list[1]);
                for (const auto& [path, reason] : failure->notRestored)
                    notRestored.push_back(fs::path(path).filename().string());
            }
            EXPECT_EQ(notRestored, c.notRestored);
        }
        heldNew.reset();
        heldSetAside.reset();
        if (!c.secondFails) {
            EXPECT_EQ(contentsBelow(app), before);
        } else {
            const std::map<std::string, std::string> afterFirst = contentsBelow(app);
            list.push_back((temp / "c.txt").wstring());
            std::optional<HeldFile> busy;
            if (c.holdInSecond)
                busy.emplace(app / "a.txt", 0);
            else if (*c.secondFails)
                busy.emplace(app / "busy.txt", 0);
            const auto failure = installFiles(list, temp.wstring(), app.wstring(), L"app.exe");
            busy.reset();
            ASSERT_EQ(failure.has_value(), *c.secondFails);
            if (c.holdInSecond) {
                ASSERT_EQ(failure->notRestored.size(), 1u);
                EXPECT_EQ(fs::path(failure->notRestored[0].first).filename(), "a.txt");
                EXPECT_EQ(contentsBelow(app), afterFirst) << "a run changed a folder that holds a marked file";
                EXPECT_FALSE(installFiles(list, temp.wstring(), app.wstring(), L"app.exe").has_value());
            } else if (failure) {
                EXPECT_EQ(failure->notRestored.size(), 0u) << failure->notRestored[0].second;
                EXPECT_EQ(contentsBelow(app), before) << "the folder as the first run found it";
            }
        }
        EXPECT_EQ(readFile(app / "a.txt"), c.aAtTheEnd);
        EXPECT_EQ(sideEntriesBelow(app), std::vector<std::string>{});
    }
}

// A process number comes again: an earlier run with this process's number left files set aside
// in one folder, with their places empty, under the very side names that this run makes in
// another folder first. Those names hide nothing: every file goes back to its place.
TEST(InstallFiles, AnEarlierRunWithTheSameProcessNumber)
{
    const fs::path work = testWorkDir();
    const fs::path temp = work / "temp";
    const fs::path app = work / "app";
    const std::string pid = std::to_string(GetCurrentProcessId());
    std::vector<std::wstring> list;
    for (const char* name : {"a.txt", "b.txt", "sub/g.txt"}) {
        writeFile(temp / name, "new");
        list.push_back((temp / name).wstring());
    }
    for (const char* name : {"a.txt", "b.txt"}) {
        writeFile(app / name, "old");
        setLastWrite(app / name, -kHour);
    }
    for (int n = 1; n <= 8; ++n)
        writeFile(app / "sub" / ("~orlens-side-" + pid + "-" + std::to_string(n)) / ("f" + std::to_string(n) + ".txt"),
                  "set aside");
    EXPECT_FALSE(installFiles(list, temp.wstring(), app.wstring(), L"app.exe").has_value());
    for (int n = 1; n <= 8; ++n) {
        const fs::path place = app / "sub" / ("f" + std::to_string(n) + ".txt");
        EXPECT_TRUE(fs::exists(place) && readFile(place) == "set aside") << place.string();
    }
    EXPECT_EQ(readFile(app / "sub" / "g.txt"), "new");
    EXPECT_EQ(sideEntriesBelow(app), std::vector<std::string>{});
}

// The default temporary folder is made anew, never taken over: whatever stands in its place
// fails the creation.
TEST(PrivateFolder, CreatedOnlyWhereNothingStands)
{
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> arrange;
        bool created;
    };
    const std::vector<Case> cases = {
        {"nothing there", [](const fs::path&) {}, true},
        {"a folder", [](const fs::path& at) { writeFile(at / "planted.txt", "planted"); }, false},
        {"a file", [](const fs::path& at) { writeFile(at, "planted"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = testWorkDir() / "OrLens";
        c.arrange(folder);
        try {
            createPrivateFolder(folder.wstring());
            EXPECT_TRUE(c.created) << "created where something stood";
            EXPECT_TRUE(fs::is_directory(folder));
            EXPECT_TRUE(fs::is_empty(folder));
            writeFile(folder / "download.bin", "usable");
        } catch (const fs::filesystem_error& error) {
            EXPECT_FALSE(c.created) << error.what();
            EXPECT_EQ(error.code().value(), ERROR_ALREADY_EXISTS);
            EXPECT_EQ(error.path1(), folder);
        }
    }
}

// What the folder was created with, as the recording call below saw it.
struct FolderCreation {
    bool called = false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    bool inheritHandle = true;
    bool daclPresent = false;
    std::vector<BYTE> aceFlags;
    std::vector<ACCESS_MASK> aceMasks;
};
FolderCreation creation;

BOOL WINAPI recordingCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes)
{
    creation = FolderCreation{};
    creation.called = true;
    if (attributes) {
        creation.inheritHandle = attributes->bInheritHandle != FALSE;
        DWORD revision = 0;
        GetSecurityDescriptorControl(attributes->lpSecurityDescriptor, &creation.control, &revision);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted);
        creation.daclPresent = present && dacl;
        for (DWORD i = 0; creation.daclPresent && i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                creation.aceFlags.push_back(static_cast<ACE_HEADER*>(ace)->AceFlags);
                creation.aceMasks.push_back(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask);
            }
        }
    }
    return CreateDirectoryW(path, attributes);
}

// The folder's access list is protected, so that it takes none of the entries of the folder
// above ("Temp", where every user may create files), and its entries pass to what is made in
// it. Wine does not keep the protection (it keeps a folder's access as Unix permission bits),
// so the descriptor is looked at as the folder is created with it.
TEST(PrivateFolder, AccessListIsProtectedAndPassesOn)
{
    const fs::path folder = testWorkDir() / "OrLens";
    createPrivateFolder(folder.wstring(), recordingCreateDirectory);
    ASSERT_TRUE(creation.called);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_NE(creation.control & SE_DACL_PROTECTED, 0) << "the access list takes the entries of the folder above";
    EXPECT_TRUE(creation.daclPresent);
    EXPECT_FALSE(creation.inheritHandle);
    ASSERT_FALSE(creation.aceFlags.empty());
    for (size_t i = 0; i < creation.aceFlags.size(); ++i) {
        EXPECT_EQ(creation.aceFlags[i], OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        EXPECT_EQ(creation.aceMasks[i], static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    }
}

}  // namespace
