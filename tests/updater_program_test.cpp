// Updater.exe as the service starts it: a separate process whose whole command line is the
// quoted Base64 text of its configuration, against the real HTTP server.
#include "ProductVersion.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace testing_support;

const std::string kServerVersion = "5.6.7.9";  // the installed test program is 5.6.7.8

std::wstring jsonText(const std::wstring& text)
{
    std::wstring quoted = L"\"";
    for (wchar_t c : text) {
        if (c == L'\\' || c == L'"')
            quoted += L'\\';
        quoted += c;
    }
    return quoted + L"\"";
}

std::wstring encodedConfig(const std::wstring& json)
{
    return base64(std::string(reinterpret_cast<const char*>(json.data()), json.size() * sizeof(wchar_t)));
}

// The lines of the program's standard output, which is in text mode: each ends in CR LF.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "a line without CR LF: " << line;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The output ends in the lines of `last`; a wanted line that ends in "(" (a message whose reason
// follows) only begins the line.
void expectLastLines(const std::string& output, const std::vector<std::string>& last)
{
    const std::vector<std::string> out = lines(output);
    ASSERT_GE(out.size(), last.size()) << output;
    for (size_t i = 0; i < last.size(); ++i) {
        const std::string& got = out[out.size() - last.size() + i];
        const std::string& want = last[i];
        if (!want.empty() && want.back() == '(')
            EXPECT_EQ(got.rfind(want, 0), 0u) << got;
        else
            EXPECT_EQ(got, want);
    }
}

// The status lines without those of the received chunks, which depend on how the data arrive;
// those must each be a "Download files" line whose percent does not fall.
std::vector<std::string> withoutChunkLines(const std::string& out)
{
    static const std::regex chunk(R"(Status 1, Download files, (-?\d+))");
    std::vector<std::string> kept;
    bool downloadStarted = false;
    int last = 0;
    for (const std::string& line : lines(out)) {
        std::smatch m;
        if (downloadStarted && std::regex_match(line, m, chunk)) {
            const int percent = std::stoi(m[1]);
            EXPECT_GE(percent, last) << line;
            last = percent;
            continue;
        }
        downloadStarted = downloadStarted || line == "Status 1, Download files, 0";
        kept.push_back(line);
    }
    return kept;
}

std::string lastLine(const ProcessResult& r)
{
    const std::vector<std::string> out = lines(r.out);
    return out.empty() ? std::string() : out.back();
}

// A started process and its handles, ended and closed when dropped.
struct StartedProcess {
    explicit StartedProcess(const fs::path& program, const std::wstring& arguments)
    {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        std::wstring line = program.filename().wstring() + L" " + arguments;
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &info))
            ADD_FAILURE() << "cannot start " << program.string() << ": error " << GetLastError();
    }
    ~StartedProcess()
    {
        if (!info.hProcess)
            return;
        end();
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;

    void end()
    {
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, INFINITE);
    }

    PROCESS_INFORMATION info{};
};

bool waitForPath(const fs::path& path, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// What a folder holds, by relative path with slashes: "folder" for a folder, otherwise the
// file's content (a long one by its size and hash) and its last-write time.
std::map<std::string, std::string> folderContents(const fs::path& folder)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        if (entry.is_directory()) {
            contents[name] = "folder";
            continue;
        }
        const std::string bytes = readFile(entry.path());
        WIN32_FILE_ATTRIBUTE_DATA data{};
        EXPECT_TRUE(GetFileAttributesExW(entry.path().c_str(), GetFileExInfoStandard, &data)) << name;
        const unsigned long long written =
            (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
            data.ftLastWriteTime.dwLowDateTime;
        contents[name] = (bytes.size() <= 64 ? bytes
                                             : std::to_string(bytes.size()) + " bytes, hash " +
                                                   std::to_string(std::hash<std::string>{}(bytes))) +
                         ", written at " + std::to_string(written);
    }
    return contents;
}

// Stands in for a virus scanner: opens every side file that appears in the watched folders as
// soon as it sees one, sharing reading, writing and deleting, and holds it until stopped.
class SideFileReader {
public:
    explicit SideFileReader(std::vector<fs::path> folders) : folders_(std::move(folders)), thread_([this] { watch(); })
    {
    }
    ~SideFileReader() { stop(); }
    SideFileReader(const SideFileReader&) = delete;
    SideFileReader& operator=(const SideFileReader&) = delete;

    // Stops watching and closes what it holds; how many files it opened.
    size_t stop()
    {
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
        }
        for (const HANDLE file : held_)
            CloseHandle(file);
        held_.clear();
        return opened_.size();
    }

private:
    void watch()
    {
        while (!stopping_) {
            for (const fs::path& folder : folders_) {
                WIN32_FIND_DATAW data;
                const HANDLE find = FindFirstFileW((folder / L"~orlens-side-*").c_str(), &data);
                if (find == INVALID_HANDLE_VALUE)
                    continue;
                do {
                    const std::wstring path = (folder / data.cFileName).wstring();
                    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || opened_.count(path))
                        continue;
                    const HANDLE file =
                        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
                    if (file != INVALID_HANDLE_VALUE) {
                        held_.push_back(file);
                        opened_.insert(path);
                    }
                } while (FindNextFileW(find, &data));
                FindClose(find);
            }
        }
    }

    std::vector<fs::path> folders_;
    std::atomic<bool> stopping_{false};
    std::vector<HANDLE> held_;
    std::set<std::wstring> opened_;
    std::thread thread_;  // last: it starts once the rest is there
};

std::wstring sidText(PSID sid)
{
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return L"?";
    const std::wstring copy = text;
    LocalFree(text);
    return copy;
}

// The accounts that the access list of a file or folder lets in, as SID texts.
std::vector<std::wstring> allowedAccounts(const fs::path& path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, &dacl, nullptr, &descriptor);
    EXPECT_EQ(error, 0u) << path.string();
    std::vector<std::wstring> accounts;
    for (DWORD i = 0; error == 0 && dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE)
            accounts.push_back(sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    }
    if (!dacl && error == 0)
        accounts.push_back(L"everyone (no access list)");
    LocalFree(descriptor);
    return accounts;
}

std::wstring processAccount()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    alignas(TOKEN_USER) BYTE user[256];
    DWORD size = 0;
    const bool read = GetTokenInformation(token, TokenUser, user, sizeof(user), &size);
    CloseHandle(token);
    return read ? sidText(reinterpret_cast<TOKEN_USER*>(user)->User.Sid) : L"?";
}

// Whether the access list of a file or folder is protected: it takes nothing from the folder
// above.
bool accessListProtected(const fs::path& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    const DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, &dacl, nullptr, &descriptor);
    EXPECT_EQ(error, 0u) << path.string();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool read = error == 0 && GetSecurityDescriptorControl(descriptor, &control, &revision);
    LocalFree(descriptor);
    return read && (control & SE_DACL_PROTECTED) != 0;
}

// Whether the file system keeps a protected access list as such: a folder made with one at
// `path` reads back protected. Wine 8 does not: it makes a file's descriptor from its Unix
// permission bits, which hold no such mark.
bool protectionIsKept(const fs::path& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring text = L"D:P(A;OICI;FA;;;" + processAccount() + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        ADD_FAILURE() << "cannot make a protected descriptor: error " << GetLastError();
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const bool created = CreateDirectoryW(path.c_str(), &attributes);
    LocalFree(descriptor);
    EXPECT_TRUE(created) << path.string() << ": error " << GetLastError();
    return created && accessListProtected(path);
}

class UpdaterProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        work = testWorkDir();
        app = work / "app";
        temp = work / "temp";
        fs::create_directories(app / "bin");
        fs::copy_file(testApp("app_versioned"), app / "app.exe");
        site = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        appFolder = app.wstring();
    }

    void publish(const std::string& versionFile, const std::map<std::string, std::string>& files)
    {
        const fs::path root = testServers().www / "updater" / site;
        fs::remove_all(root);
        writeFile(root / "latest" / "version.json", versionFile);
        for (const auto& [path, content] : files)
            writeFile(root / kServerVersion / path, content);
    }

    static std::string versionJson(const std::string& version, const std::vector<std::string>& names)
    {
        std::string json = "{\"Version\":\"" + version + "\",\"Files\":[";
        for (size_t i = 0; i < names.size(); ++i)
            json += (i ? ",\"" : "\"") + names[i] + "\"";
        return json + "]}";
    }

    // The configuration JSON; `extra` members are appended as they stand.
    std::wstring configJson(const std::wstring& extra = L"", bool withTempFolder = true) const
    {
        const std::wstring sitePath = L"updater/" + fs::path(site).wstring();
        const std::wstring server = viaFaultServer ? testServers().faultUrl(L"files/" + sitePath)
                                                   : testServers().httpUrl(sitePath);
        std::wstring json = L"{\"server\":" + jsonText(server) +
                            L",\"relativeAppPath\":\"app.exe\",\"login\":" + jsonText(testServers().user) +
                            L",\"password\":" + jsonText(testServers().password) +
                            L",\"versionFile\":\"version.json\",\"useGUI\":" + std::to_wstring(useGUI) +
                            L",\"appFolder\":" + jsonText(appFolder);
        if (withTempFolder)
            json += L",\"tempFolder\":" + jsonText(temp.wstring());
        return json + extra + L"}";
    }

    ProcessResult runUpdater(const std::wstring& commandLine, const EnvironmentChanges& environment = {},
                             const fs::path& currentDirectory = {})
    {
        return runProcess(programPath("Updater"), commandLine, environment, currentDirectory);
    }

    // The second argument with which the start command after the run starts the installed
    // app.exe, which creates `marker`. "start" is followed at once by "appFolder": a folder
    // rooted on the current drive keeps the command readable for the interpreter.
    std::wstring startArgument(const fs::path& marker)
    {
        const std::wstring full = app.wstring();
        EXPECT_EQ(full.substr(0, 2), L"Z:");
        appFolder = full.substr(2);
        return L"\"\\app.exe --touch " + marker.wstring() + L"\"";
    }

    ProcessResult runUpdater() { return runUpdater(L"\"" + encodedConfig(configJson()) + L"\""); }

    // An installed file "old\n", older than any new one, held open by another process so that
    // it cannot be replaced; INVALID_HANDLE_VALUE when it cannot be opened.
    HANDLE holdOldInstalledFile(const std::string& name) const
    {
        writeFile(app / name, "old\n");
        setLastWrite(app / name, -kHour);
        return CreateFileW((app / name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    fs::path work, app, temp;
    std::wstring appFolder;  // as the configuration gives it
    std::string site;
    bool viaFaultServer = false;  // the fault server serves the site, with its holds
    int useGUI = 0;
};

TEST_F(UpdaterProgram, FullUpdateInstallsNewerFilesAndKeepsTheRest)
{
    const std::string newApp = readFile(testApp("app_wide_numbers"));
    publish(versionJson(kServerVersion, {"pkg.zip", "old.txt", "keep.txt", "app.exe"}),
            {{"pkg.zip", readFile(testZips() / "package.zip")}, {"old.txt", "new old.txt\n"},
             {"keep.txt", "new keep.txt\n"}, {"app.exe", newApp}});
    writeFile(app / "old.txt", "installed old.txt\n");
    setLastWrite(app / "old.txt", -kHour);
    writeFile(app / "keep.txt", "installed keep.txt\n");
    setLastWrite(app / "keep.txt", kHour);
    setLastWrite(app / "app.exe", -kHour);

    const ProcessResult r = runUpdater();
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.err, "");
    // five units of 20: downloads 0-20, 20-40, 40-60, 60-80; the archive's entries 56 and 62
    EXPECT_EQ(withoutChunkLines(r.out),
              (std::vector<std::string>{"Status 1, Check version, 0", "Status 1, Download files, 0",
                                        "Status 1, Processing files, 50", "Status 1, Processing files, 56",
                                        "Status 1, Processing files, 62", "Status 1, Processing files, 70",
                                        "Status 1, Processing files, 90", "Status 1, Processing files, 110",
                                        "Status 1, Processing files, 130", "Status 4, Complite, 100"}));
    EXPECT_EQ(readFile(app / "bin" / "tool.txt"), readFile(testZips() / "package.expected" / "bin" / "tool.txt"));
    EXPECT_EQ(readFile(app / "data.bin"), readFile(testZips() / "package.expected" / "data.bin"));
    EXPECT_EQ(readFile(app / "old.txt"), "new old.txt\n");
    EXPECT_EQ(readFile(app / "keep.txt"), "installed keep.txt\n");
    EXPECT_EQ(readProductVersion((app / "app.exe").wstring()), L"10.0.65535.0");
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(UpdaterProgram, EqualVersionsCompleteTwice)
{
    publish(versionJson("5.6.7.8", {"a.txt"}), {{"a.txt", "a\n"}});
    const std::wstring encoded = encodedConfig(configJson());
    std::wstring wrapped;  // as a tool that wraps at 76 characters would write it
    for (size_t i = 0; i < encoded.size(); i += 76)
        wrapped += (i ? L"\r\n" : L"") + encoded.substr(i, 76);
    for (const std::wstring& text : {encoded, wrapped, L" " + wrapped + L" "}) {
        const ProcessResult r = runUpdater(L"\"" + text + L"\"");
        EXPECT_EQ(r.exitCode, 0u);
        EXPECT_EQ(r.out, "Status 1, Check version, 0\r\nStatus 4, Complite, 100\r\nStatus 4, Complite, 100\r\n");
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_FALSE(fs::exists(app / "a.txt"));
    }
}

// A run that fails installs nothing, still removes the temporary folder and exits with 0.
TEST_F(UpdaterProgram, FailedRunsInstallNothing)
{
    struct Case {
        const char* label;
        std::string versionFile;
        std::map<std::string, std::string> files;
        std::string message;  // a line printed before the last status ("" for none)
        std::string last;
    };
    const std::vector<Case> cases = {
        {"unusable version file", "{\"Version\":", {}, "", "Status 5, Error, 100"},
        {"failed download", versionJson(kServerVersion, {"readme.txt", "missing.txt"}), {{"readme.txt", "r\n"}},
         "curl told us 22", "Status 5, Download error, -1"},
        {"archive that cannot be opened", versionJson(kServerVersion, {"readme.txt", "bad.zip"}),
         {{"readme.txt", "r\n"}, {"bad.zip", "no zip\n"}}, "Failed to open zip file: bad.zip",
         "Status 5, Unzip error, -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        publish(c.versionFile, c.files);
        const ProcessResult r = runUpdater();
        EXPECT_EQ(r.exitCode, 0u);
        const std::vector<std::string> out = lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), c.last);
        if (!c.message.empty()) {
            ASSERT_GE(out.size(), 2u);
            EXPECT_EQ(out[out.size() - 2], c.message);
        }
        EXPECT_EQ(std::count(out.begin(), out.end(), "Status 4, Complite, 100"), 0);
        EXPECT_FALSE(fs::exists(app / "readme.txt"));
        EXPECT_FALSE(fs::exists(temp));
    }
}

// A file that cannot be installed fails the run, and the application folder is left as the run
// found it, wherever the installation stops: the files that it replaced are back with their
// content and last-write time, the files that it added are gone, and so are the folders that it
// made. The failure is named, nothing is named as not put back, and the status is "Error" -1.
TEST_F(UpdaterProgram, FileThatCannotBeInstalledFailsTheRun)
{
    HANDLE held = INVALID_HANDLE_VALUE;
    const auto hold = [&](const char* name, DWORD share) {
        held = CreateFileW((app / name).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
    };
    struct Case {
        const char* label;
        std::vector<std::string> names;      // the version file's "Files"
        std::vector<std::string> installed;  // older files in the application folder ("x/": a folder)
        std::function<void()> arrange;       // after the folder's contents are taken
        std::string failing;                 // the listed name that the failure names
    };
    const std::vector<Case> cases = {
        {"the second of three files is held open without sharing",
         {"first.txt", "busy.txt", "third.txt"},
         {"first.txt", "busy.txt"},
         [&] { hold("busy.txt", 0); },
         "busy.txt"},
        {"a file stands where a later file's folder belongs",
         {"first.txt", "new/x.txt", "sub/y.txt"},
         {"first.txt", "sub"},
         [] {},
         "sub/y.txt"},
        {"folders that the run made",
         {"old/added.txt", "new/deeper/x.txt", "new/y.txt", "busy.txt"},
         {"old/", "busy.txt"},
         [&] { hold("busy.txt", 0); },
         "busy.txt"},
        // open for writing, so not in use, but the move over it is refused
        {"the program itself",
         {"first.txt", "app.exe"},
         {"first.txt", "app.exe"},
         [&] { hold("app.exe", FILE_SHARE_READ | FILE_SHARE_WRITE); },
         "app.exe"},
        // as a move over it would refuse it on Windows
        {"a read-only installed file",
         {"first.txt", "ro.txt"},
         {"first.txt", "ro.txt"},
         [&] { SetFileAttributesW((app / "ro.txt").c_str(), FILE_ATTRIBUTE_READONLY); },
         "ro.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        std::map<std::string, std::string> files;
        for (const std::string& name : c.names)
            files[name] = name == "app.exe" ? readFile(testApp("app_wide_numbers")) : "new " + name + "\n";
        publish(versionJson(kServerVersion, c.names), files);
        for (const std::string& name : c.installed) {
            if (name.back() == '/') {
                fs::create_directories(app / name);
                continue;
            }
            if (name != "app.exe")
                writeFile(app / name, "old " + name + "\n");
            setLastWrite(app / name, -kHour);
        }
        const std::map<std::string, std::string> before = folderContents(app);
        c.arrange();
        const ProcessResult r = runUpdater();
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
        }
        EXPECT_EQ(r.exitCode, 0u);
        const std::vector<std::string> out = lines(r.out);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out.back(), "Status 5, Error, -1");
        const std::string failure = "Failed to install file: " + temp.string() + "\\" + c.failing + " (";
        EXPECT_EQ(out[out.size() - 2].rfind(failure, 0), 0u) << out[out.size() - 2];
        SetFileAttributesW((app / "ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(folderContents(app), before);
        EXPECT_FALSE(fs::exists(temp));
    }
}

// One folder named in several letter cases across one list (here by the entries of an archive:
// the server tells the cases apart) is one folder to Windows: it is swept once, and no sweep
// removes a side file of the running installation. The fault came and went with the timing of
// the flush, so the run is repeated.
TEST_F(UpdaterProgram, OneFolderInSeveralLetterCases)
{
    publish(versionJson(kServerVersion, {"first.txt", "cases.zip"}),
            {{"first.txt", "new first\n"}, {"cases.zip", readFile(testZips() / "letter-cases.zip")}});
    const std::map<std::string, std::string> expected = {
        {"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}, {"d.txt", "d\n"}};
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove_all(app / "Data");
        writeFile(app / "first.txt", "old\n");
        setLastWrite(app / "first.txt", -kHour);
        const ProcessResult r = runUpdater();
        EXPECT_EQ(r.exitCode, 0u);
        EXPECT_EQ(lastLine(r), "Status 4, Complite, 100") << r.out;
        EXPECT_EQ(readFile(app / "first.txt"), "new first\n");
        std::map<std::string, std::string> found;  // no side file either
        if (fs::is_directory(app / "Data"))
            for (const auto& entry : fs::directory_iterator(app / "Data"))
                found[entry.path().filename().string()] = readFile(entry.path());
        EXPECT_EQ(found, expected);
    }
}

// A program that opens each new file at once, sharing reading, writing and deleting as virus
// scanners and indexers do, does not stand in the installation's way. When the installation
// fails, a folder that it made cannot be removed while such a reader holds a file in it: that
// is named as not put back.
TEST_F(UpdaterProgram, ReadersOfTheNewFiles)
{
    const std::string big(32 << 20, 'b');  // long enough to copy that the reader comes in
    struct Case {
        const char* label;
        std::vector<std::string> names;
        std::vector<std::string> last;  // the output's last lines; one ending in "(" is a beginning
    };
    const std::vector<Case> cases = {
        {"the installation completes", {"new/big.bin", "top.txt"}, {"Status 4, Complite, 100"}},
        {"a later file is held open",
         {"new/big.bin", "busy.txt"},
         {"Failed to install file: " + (temp / "busy.txt").string() + " (",
          "Failed to restore: " + (app / "new").string() + " (", "Status 5, Error, -1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        std::map<std::string, std::string> files;
        for (const std::string& name : c.names)
            files[name] = name == "new/big.bin" ? big : "new " + name + "\n";
        publish(versionJson(kServerVersion, c.names), files);
        const bool fails = c.last.back() != "Status 4, Complite, 100";
        HANDLE busy = INVALID_HANDLE_VALUE;
        if (fails) {
            busy = holdOldInstalledFile("busy.txt");
            ASSERT_NE(busy, INVALID_HANDLE_VALUE);
        }
        SideFileReader reader({app, app / "new"});
        const ProcessResult r = runUpdater();
        const size_t opened = reader.stop();
        if (busy != INVALID_HANDLE_VALUE)
            CloseHandle(busy);
        ASSERT_GE(opened, 1u) << "the reader came too late to show anything";
        expectLastLines(r.out, c.last);
        if (fails) {
            EXPECT_TRUE(fs::is_directory(app / "new") && fs::is_empty(app / "new"))
                << "the file removed once the reader let it go, its folder left";
            EXPECT_EQ(readFile(app / "busy.txt"), "old\n");
        } else {
            EXPECT_TRUE(fs::exists(app / "new" / "big.bin") && readFile(app / "new" / "big.bin") == big);
            EXPECT_TRUE(fs::exists(app / "top.txt") && readFile(app / "top.txt") == "new top.txt\n");
        }
        EXPECT_FALSE(fs::exists(temp));
    }
}

// The program is installed after every other file: a run that fails on a file listed after it
// leaves the old version installed, so the next run updates again and completes.
TEST_F(UpdaterProgram, ProgramWaitsForEveryOtherFile)
{
    publish(versionJson(kServerVersion, {"app.exe", "busy.txt"}),
            {{"app.exe", readFile(testApp("app_wide_numbers"))}, {"busy.txt", "new\n"}});
    setLastWrite(app / "app.exe", -kHour);
    const HANDLE busy = holdOldInstalledFile("busy.txt");
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    const ProcessResult first = runUpdater();
    CloseHandle(busy);
    ASSERT_FALSE(lines(first.out).empty());
    EXPECT_EQ(lines(first.out).back(), "Status 5, Error, -1");
    EXPECT_EQ(readProductVersion((app / "app.exe").wstring()), L"5.6.7.8");
    EXPECT_EQ(readFile(app / "busy.txt"), "old\n");

    const ProcessResult second = runUpdater();
    ASSERT_FALSE(lines(second.out).empty());
    EXPECT_EQ(lines(second.out).back(), "Status 4, Complite, 100");
    EXPECT_EQ(readProductVersion((app / "app.exe").wstring()), L"10.0.65535.0");
    EXPECT_EQ(readFile(app / "busy.txt"), "new\n");
    EXPECT_FALSE(fs::exists(temp));
}

// An Updater started as the service starts it: in a console of its own without a window, its
// output in a file. Ended and closed when dropped.
class RunningUpdater {
public:
    RunningUpdater(const std::wstring& commandLine, const fs::path& output) : output_(output)
    {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        const HANDLE out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(out, INVALID_HANDLE_VALUE);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out;
        startup.hStdError = out;
        std::wstring line = commandLine;
        if (!CreateProcessW(programPath("Updater").c_str(), line.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info))
            ADD_FAILURE() << "cannot start the Updater: error " << GetLastError();
        CloseHandle(out);
    }
    ~RunningUpdater()
    {
        if (!info.hProcess)
            return;
        kill();
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    RunningUpdater(const RunningUpdater&) = delete;
    RunningUpdater& operator=(const RunningUpdater&) = delete;

    bool running() const { return WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT; }
    bool waitForExit(std::chrono::milliseconds limit) const
    {
        return WaitForSingleObject(info.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }
    DWORD exitCode() const
    {
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        return code;
    }
    void kill() const
    {
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, INFINITE);
    }
    std::string output() const { return readFile(output_); }

    // Ctrl+C in its console, raised by the service's stop instance as the service's graceful
    // stop raises it.
    void raiseCtrlC() const
    {
        const fs::path service = programPath("OrvellLensService");
        std::wstring line = L"\"" + service.wstring() + L"\" --terminate " + std::to_wstring(info.dwProcessId);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION stopInstance{};
        ASSERT_TRUE(CreateProcessW(service.c_str(), line.data(), nullptr, nullptr, FALSE,
                                   DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                                   &stopInstance))
            << GetLastError();
        WaitForSingleObject(stopInstance.hProcess, 20000);
        DWORD code = 1;
        GetExitCodeProcess(stopInstance.hProcess, &code);
        CloseHandle(stopInstance.hThread);
        CloseHandle(stopInstance.hProcess);
        EXPECT_EQ(code, 0u) << "the stop instance did not raise Ctrl+C";
    }

    // Its progress window, once it shows one.
    HWND window() const
    {
        struct Search {
            DWORD pid;
            HWND found;
        } search{info.dwProcessId, nullptr};
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto* s = reinterpret_cast<Search*>(data);
                DWORD pid = 0;
                GetWindowThreadProcessId(window, &pid);
                if (pid != s->pid || !IsWindowVisible(window))
                    return TRUE;
                s->found = window;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    PROCESS_INFORMATION info{};

private:
    fs::path output_;
};

// Whether `found` holds for an entry of the folder, polled until `limit`.
bool waitForEntry(const fs::path& folder, const std::function<bool(const fs::directory_entry&)>& found,
                  std::chrono::seconds limit, const RunningUpdater& updater)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && updater.running()) {
        std::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
            if (found(*entry))
                return true;
        Sleep(1);
    }
    return false;
}

bool isSideName(const fs::path& path)
{
    return path.filename().wstring().rfind(L"~orlens-side-", 0) == 0;
}

// A copy that staging made beside its place.
bool isStagingCopy(const fs::directory_entry& entry)
{
    return isSideName(entry.path()) && entry.is_regular_file();
}

// A side folder that holds an installed file: the commit has begun.
bool holdsASetAsideFile(const fs::directory_entry& entry)
{
    std::error_code error;
    return isSideName(entry.path()) && entry.is_directory() && !fs::is_empty(entry.path(), error) && !error;
}

// The service stops the Updater with Ctrl+C (and Windows ends it at a shutdown): before the
// commit the run ends at once and the application folder stays wholly old, without staging's
// copies; once the commit has begun, the run ends when it is over and the folder is wholly new.
// Either way a stopped run starts nothing and, in window mode, does not wait for Close. The
// program is placed last: an Updater ended without warning after the commit's first move leaves
// the old program, and the next run completes the update.
TEST_F(UpdaterProgram, AStopMeetsTheInstallationWhereItIs)
{
    enum class Stop { CtrlC, SessionEnd, Kill };
    struct Case {
        const char* label;
        bool (*when)(const fs::directory_entry&);  // the stop comes once an entry of app/ shows this
        Stop stop;
        int useGUI;
        bool installed;                 // the folder is wholly new afterwards, else wholly old
        std::vector<std::string> last;  // the output's last lines
    };
    const std::vector<Case> cases = {
        {"Ctrl+C while staging", isStagingCopy, Stop::CtrlC, 0, false,
         {"Stopped before the installation", "Status 5, Error, -1"}},
        {"Ctrl+C once the commit has begun", holdsASetAsideFile, Stop::CtrlC, 0, true,
         {"Stopped once the installation was over", "Status 4, Complite, 100"}},
        {"Ctrl+C once the commit has begun, in window mode", holdsASetAsideFile, Stop::CtrlC, 1, true,
         {"Stopped once the installation was over", "Status 4, Complite, 100"}},
        {"the session ends once the commit has begun, in window mode", holdsASetAsideFile, Stop::SessionEnd, 1, true,
         {"Stopped once the installation was over", "Status 4, Complite, 100"}},
        {"ended without warning after the commit's first move", holdsASetAsideFile, Stop::Kill, 0, false, {}},
    };
    const std::string many = readFile(testZips() / "many.zip");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(testZips() / "many.expected"))
        names.push_back(entry.path().filename().string());
    publish(versionJson(kServerVersion, {"many.zip", "app.exe"}),
            {{"many.zip", many}, {"app.exe", readFile(testApp("app_wide_numbers"))}});
    const fs::path marker = work / "started.txt";
    const std::wstring second = startArgument(marker);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(app);
        fs::create_directories(app);
        fs::copy_file(testApp("app_versioned"), app / "app.exe");
        setLastWrite(app / "app.exe", -kHour);
        for (const std::string& name : names) {
            writeFile(app / name, "old " + name + "\n");
            setLastWrite(app / name, -kHour);
        }
        const std::map<std::string, std::string> before = folderContents(app);
        useGUI = c.useGUI;
        RunningUpdater updater(L"\"" + encodedConfig(configJson(L",\"pid\":0")) + L"\" " + second, work / "out.txt");
        useGUI = 0;
        ASSERT_TRUE(waitForEntry(app, c.when, std::chrono::seconds(60), updater)) << updater.output();
        switch (c.stop) {
        case Stop::CtrlC:
            updater.raiseCtrlC();
            break;
        case Stop::SessionEnd: {
            const HWND window = updater.window();
            ASSERT_NE(window, nullptr);
            DWORD_PTR result = 0;
            EXPECT_NE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 60000, &result), 0);
            // Windows ends the process once the window has answered; the run was over by then.
            EXPECT_EQ(lines(updater.output()).back(), c.last.back());
            break;
        }
        case Stop::Kill:
            updater.kill();
            break;
        }
        ASSERT_TRUE(updater.waitForExit(std::chrono::seconds(60))) << "a stopped run waited for Close";
        const std::string output = updater.output();
        if (c.stop != Stop::Kill) {
            EXPECT_EQ(updater.exitCode(), 0u);
            expectLastLines(output, c.last);
            EXPECT_FALSE(fs::exists(temp));
        }
        EXPECT_FALSE(waitForPath(marker, std::chrono::seconds(1))) << "a stopped run started the program";
        if (c.installed) {
            for (const std::string& name : names)
                EXPECT_EQ(readFile(app / name), readFile(testZips() / "many.expected" / name)) << name;
            EXPECT_EQ(readProductVersion((app / "app.exe").wstring()), L"10.0.65535.0");
            std::vector<std::string> side;
            for (const auto& entry : fs::directory_iterator(app))
                if (isSideName(entry.path()))
                    side.push_back(entry.path().filename().string());
            EXPECT_EQ(side, std::vector<std::string>{});
        } else if (c.stop != Stop::Kill) {
            EXPECT_EQ(folderContents(app), before);
        } else {
            EXPECT_EQ(readProductVersion((app / "app.exe").wstring()), L"5.6.7.8") << "the program was placed early";
            const ProcessResult next = runUpdater();
            EXPECT_EQ(lastLine(next), "Status 4, Complite, 100");
            for (const std::string& name : names)
                EXPECT_EQ(readFile(app / name), readFile(testZips() / "many.expected" / name)) << name;
            EXPECT_EQ(readProductVersion((app / "app.exe").wstring()), L"10.0.65535.0");
        }
    }
}

// Before the installation a stop ends the run at once, as the system's own handler ends a
// program: here while a download waits for the server.
TEST_F(UpdaterProgram, CtrlCDuringTheDownloadEndsTheRunAtOnce)
{
    viaFaultServer = true;
    publish(versionJson(kServerVersion, {"a.txt", "b.txt"}), {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    const fs::path hold = testServers().www / "updater" / site / kServerVersion / "b.txt.hold";
    writeFile(hold, "");
    RunningUpdater updater(L"\"" + encodedConfig(configJson()) + L"\"", work / "out.txt");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (updater.output().find("Status 1, Download files, 0") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        Sleep(20);
    Sleep(500);  // a.txt is in, b.txt's answer waits
    updater.raiseCtrlC();
    const bool ended = updater.waitForExit(std::chrono::seconds(10));
    fs::remove(hold);
    ASSERT_TRUE(ended) << "the download went on";
    EXPECT_EQ(updater.exitCode(), 0xC000013Au);  // STATUS_CONTROL_C_EXIT, as without a handler
    const std::string output = updater.output();
    EXPECT_EQ(output.find("Complite"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(app / "a.txt"));
}

// Folders that the application folder lacks are made, for a file of the version file and for
// the entries of an archive.
TEST_F(UpdaterProgram, InstallCreatesTheFoldersTheApplicationLacks)
{
    publish(versionJson(kServerVersion, {"newdir/deeper/x.txt", "folders.zip"}),
            {{"newdir/deeper/x.txt", "x\n"}, {"folders.zip", readFile(testZips() / "folders.zip")}});
    const ProcessResult r = runUpdater();
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(lastLine(r), "Status 4, Complite, 100") << r.out;
    EXPECT_EQ(readFile(app / "newdir" / "deeper" / "x.txt"), "x\n");
    for (const char* entry : {"docs/a.txt", "docs/sub/b.txt"})
        EXPECT_EQ(readFile(app / entry), readFile(testZips() / "folders.expected" / entry)) << entry;
    EXPECT_FALSE(fs::exists(temp));
}

// The service may run the Updater beside the application: while its program runs, nothing is
// changed, and the run fails. A missing program is not in use.
TEST_F(UpdaterProgram, ProgramInUseChangesNothing)
{
    struct Case {
        const char* label;
        bool installed;    // the program before the run: installed and running, or missing
        bool changed;      // the files of the update are in place afterwards
        std::string last;  // the last line of the output
    };
    const std::vector<Case> cases = {
        {"program running", true, false, "Status 5, Error, -1"},
        {"program missing", false, true, "Status 4, Complite, 100"},
    };
    publish(versionJson(kServerVersion, {"a.txt", "newdir/b.txt", "app.exe"}),
            {{"a.txt", "a\n"}, {"newdir/b.txt", "b\n"}, {"app.exe", readFile(testApp("app_wide_numbers"))}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(app);
        fs::create_directories(app);
        std::optional<StartedProcess> running;
        if (c.installed) {
            fs::copy_file(testApp("app_versioned"), app / "app.exe");
            setLastWrite(app / "app.exe", -kHour);
            running.emplace(app / "app.exe", L"--sleep 60000");
        }
        const ProcessResult r = runUpdater();
        running.reset();
        EXPECT_EQ(r.exitCode, 0u);
        const std::vector<std::string> out = lines(r.out);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out.back(), c.last);
        if (!c.changed) {
            EXPECT_EQ(out[out.size() - 2].rfind("Program in use: " + (app / "app.exe").string(), 0), 0u)
                << out[out.size() - 2];
            EXPECT_EQ(readProductVersion((app / "app.exe").wstring()), L"5.6.7.8");
        } else {
            EXPECT_EQ(readProductVersion((app / "app.exe").wstring()), L"10.0.65535.0");
        }
        EXPECT_EQ(fs::exists(app / "a.txt"), c.changed);
        EXPECT_EQ(fs::exists(app / "newdir"), c.changed);
        EXPECT_FALSE(fs::exists(temp));
    }
}

// A relative "tempFolder", or a relative "Temp" for the default folder, names a folder in the
// working directory, once: the extraction, which works inside that folder, still finds it.
TEST_F(UpdaterProgram, RelativeTemporaryFolder)
{
    struct Case {
        const char* label;
        std::wstring tempFolder;  // "" for the default one
        EnvironmentChanges environment;
        fs::path used;  // the folder that the run uses
    };
    const std::vector<Case> cases = {
        {"configured", L"rel\\temp", {}, work / "rel" / "temp"},
        {"the default one below a relative Temp", L"", {{L"Temp", L"envtemp"}}, work / "envtemp" / "OrLens"},
    };
    publish(versionJson(kServerVersion, {"folders.zip", "plain.txt"}),
            {{"folders.zip", readFile(testZips() / "folders.zip")}, {"plain.txt", "plain\n"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(app / "docs");
        fs::remove(app / "plain.txt");
        const std::wstring extra = c.tempFolder.empty() ? L"" : L",\"tempFolder\":" + jsonText(c.tempFolder);
        const std::wstring line = L"\"" + encodedConfig(configJson(extra, false)) + L"\"";
        const ProcessResult r = runUpdater(line, c.environment, work);
        EXPECT_EQ(r.exitCode, 0u) << r.err;
        EXPECT_EQ(lastLine(r), "Status 4, Complite, 100") << r.out;
        for (const char* entry : {"docs/a.txt", "docs/sub/b.txt"})
            EXPECT_EQ(readFile(app / entry), readFile(testZips() / "folders.expected" / entry)) << entry;
        EXPECT_EQ(readFile(app / "plain.txt"), "plain\n");
        EXPECT_TRUE(fs::exists(c.used.parent_path()));
        EXPECT_FALSE(fs::exists(c.used));
    }
}

// The default folder is made at once, before the wait for "pid", for this account alone: no
// other account can put a file or folder of its own there meanwhile, and its access list is
// protected, so that it takes none of the entries of "Temp" (which may let every user create
// files). (Wine keeps the access list as the folder's Unix permission bits and reads back what
// those bits can say; they keep no protection, which updater_test checks on the descriptor
// that the folder is created with.)
TEST_F(UpdaterProgram, DefaultTemporaryFolderIsTheAccountsAlone)
{
    publish(versionJson(kServerVersion, {"a.txt"}), {{"a.txt", "a\n"}});
    const fs::path envTemp = work / "envtemp";
    const fs::path folder = envTemp / "OrLens";
    fs::create_directories(envTemp);
    const fs::path marker = work / "started.txt";
    const std::wstring second = startArgument(marker);
    const fs::path sleeper = work / "sleeper.exe";
    fs::copy_file(testApp("app_versioned"), sleeper);
    StartedProcess waitedFor(sleeper, L"--sleep 60000");
    const std::wstring line =
        L"\"" + encodedConfig(configJson(L",\"pid\":" + std::to_wstring(waitedFor.info.dwProcessId), false)) +
        L"\" " + second;

    ProcessResult r;
    std::thread run([&] { r = runUpdater(line, {{L"Temp", envTemp.wstring()}}); });
    const bool made = waitForPath(folder, std::chrono::seconds(30));
    std::vector<std::wstring> accounts;
    bool isProtected = false;
    if (made) {
        accounts = allowedAccounts(folder);
        isProtected = accessListProtected(folder);
    }
    waitedFor.end();
    run.join();

    ASSERT_TRUE(made) << "the folder was not made before the wait";
    const std::vector<std::wstring> own = {processAccount(), L"S-1-5-18", L"S-1-5-32-544"};  // SYSTEM, Administrators
    EXPECT_NE(std::find(accounts.begin(), accounts.end(), own[0]), accounts.end()) << "the account itself";
    for (const std::wstring& account : accounts)
        EXPECT_NE(std::find(own.begin(), own.end(), account), own.end()) << fs::path(account).string();
    if (protectionIsKept(work / "protected"))
        EXPECT_TRUE(isProtected) << "the access list takes the entries of the folder above";
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(lastLine(r), "Status 4, Complite, 100");
    EXPECT_EQ(readFile(app / "a.txt"), "a\n");
    EXPECT_FALSE(fs::exists(folder));
}

// The temporary folder goes on every path. One that cannot be removed is printed, and changes
// neither the result, the exit code nor the start command.
TEST_F(UpdaterProgram, TemporaryFolderRemovedOnEveryPath)
{
    HANDLE held = INVALID_HANDLE_VALUE;  // a file in the temporary folder that another process holds open
    const auto holdFile = [&] {
        writeFile(temp / "held.txt", "held");
        held = CreateFileW((temp / "held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
    };
    const std::string cannotRemove = "Failed to remove temporary folder: " + temp.string() + " (";
    struct Case {
        const char* label;
        std::vector<std::string> names;  // in the version file; all but "missing.txt" are published
        std::function<void()> arrange;
        unsigned long exitCode;
        std::vector<std::string> last;  // the output's last lines (a line ending in "(" is a beginning)
        bool started;                   // the start command ran
        bool removed;
    };
    const std::vector<Case> cases = {
        // the workflow cannot make the folder of the second file below a file of that name
        {"a failure that escapes the workflow", {"a.txt", "sub/deeper/b.txt"},
         [&] { writeFile(temp / "sub", "a file"); }, 4, {"Status 1, Check version, 0"}, false, true},
        {"a folder that cannot be removed after completion", {"a.txt"}, holdFile, 0,
         {"Status 4, Complite, 100", cannotRemove}, true, false},
        {"a folder that cannot be removed after a failed run", {"a.txt", "missing.txt"}, holdFile, 0,
         {"Status 5, Download error, -1", cannotRemove}, true, false},
    };
    const fs::path marker = work / "started.txt";
    const std::wstring second = startArgument(marker);
    StartedProcess ended(testApp("app_versioned"), L"");  // no wait: its "pid" has ended
    WaitForSingleObject(ended.info.hProcess, INFINITE);
    const std::wstring line =
        L"\"" + encodedConfig(configJson(L",\"pid\":" + std::to_wstring(ended.info.dwProcessId))) + L"\" " + second;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::map<std::string, std::string> files;
        for (const std::string& name : c.names)
            if (name != "missing.txt")
                files[name] = name + "\n";
        publish(versionJson(kServerVersion, c.names), files);
        fs::remove_all(temp);
        fs::remove(marker);
        fs::remove(app / "a.txt");
        c.arrange();
        const ProcessResult r = runUpdater(line);
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
        }
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.exitCode == 4, r.err.rfind("Updater: the update failed: ", 0) == 0) << r.err;
        expectLastLines(r.out, c.last);
        EXPECT_EQ(waitForPath(marker, std::chrono::seconds(c.started ? 10 : 1)), c.started);
        EXPECT_EQ(fs::exists(temp), !c.removed);
    }
}

TEST_F(UpdaterProgram, DefaultTemporaryFolderComesFromTemp)
{
    publish(versionJson(kServerVersion, {"a.txt"}), {{"a.txt", "a\n"}});
    const fs::path envTemp = work / "envtemp";
    // a file in the folder's place: the run can only create its folder once that is removed
    writeFile(envTemp / "OrLens", "stale");
    const std::wstring line = L"\"" + encodedConfig(configJson(L"", false)) + L"\"";
    const ProcessResult r = runUpdater(line, {{L"Temp", envTemp.wstring()}});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(lines(r.out).back(), "Status 4, Complite, 100");
    EXPECT_EQ(readFile(app / "a.txt"), "a\n");
    EXPECT_FALSE(fs::exists(envTemp / "OrLens"));
}

TEST_F(UpdaterProgram, MissingTempEndsWithMinusThree)
{
    publish(versionJson(kServerVersion, {"a.txt"}), {{"a.txt", "a\n"}});
    const std::wstring config = encodedConfig(configJson(L"", false));
    for (const std::wstring& line : {L"\"" + config + L"\"", L"\"" + config + L"\" \\x.exe"}) {
        const auto started = std::chrono::steady_clock::now();
        const ProcessResult r = runUpdater(line, {{L"Temp", std::nullopt}});
        EXPECT_EQ(r.exitCode, 0xFFFFFFFDu);  // -3
        EXPECT_EQ(r.out, "");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_FALSE(fs::exists(app / "a.txt"));
    }
}

TEST_F(UpdaterProgram, ArgumentThatIsNotBase64)
{
    const ProcessResult r = runUpdater(L"\"C:\\Program Files\\Updater.exe\"");
    EXPECT_NE(r.exitCode, 0u);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
}

// With a second argument the updater waits for "pid", runs, then hands "start" + "appFolder" +
// the argument to the command interpreter.
TEST_F(UpdaterProgram, SecondArgumentWaitsAndStarts)
{
    const fs::path marker = work / "started.txt";
    const std::wstring second = startArgument(marker);
    publish(versionJson("5.6.7.8", {}), {});

    const fs::path sleeper = work / "sleeper.exe";
    fs::copy_file(testApp("app_versioned"), sleeper);
    StartedProcess sleeping(sleeper, L"--sleep 3000");
    const std::wstring line =
        L"\"" + encodedConfig(configJson(L",\"pid\":" + std::to_wstring(sleeping.info.dwProcessId))) + L"\" " + second;
    const ProcessResult r = runUpdater(line);
    DWORD sleeperCode = 0;
    GetExitCodeProcess(sleeping.info.hProcess, &sleeperCode);
    EXPECT_NE(sleeperCode, STILL_ACTIVE) << "the updater ran before the process it waits for ended";
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.out, "Status 1, Check version, 0\r\nStatus 4, Complite, 100\r\nStatus 4, Complite, 100\r\n");
    EXPECT_TRUE(waitForPath(marker, std::chrono::seconds(10))) << "the start command ran the program";
}

// Faults of a package, through the program: what is printed besides the status lines, the
// last status, and every file of the application folder afterwards. "data.txt", newer on the
// server and listed first, shows whether anything of a run was installed.
TEST_F(UpdaterProgram, PackageFaults)
{
    struct Case {
        const char* label;
        std::vector<std::string> names;            // the version file's "Files" after "data.txt"
        std::map<std::string, std::string> files;  // beside "data.txt"
        std::vector<std::string> printed;          // "%T" stands for the temporary folder
        std::string last;
        std::vector<std::string> appFiles;
        std::string unpackedFrom = "";  // the fixture whose unpacked files the others must equal
        std::string versionFile = "";   // instead of the one made of the names
    };
    const std::vector<std::string> unchanged = {"app.exe", "data.txt"};
    const std::vector<Case> cases = {
        {"an archive with a damaged entry", {"pkg.zip"}, {{"pkg.zip", readFile(testZips() / "damaged.zip")}},
         {"Error reading file: stored.txt", "Error reading file: deflated.txt"}, "Status 5, Unzip error, -1",
         unchanged},
        {"an entry that cannot be created", {"pkg.zip"}, {{"pkg.zip", readFile(testZips() / "blocked.zip")}},
         {"Failed to create output file: %T\\taken.txt/inner.txt"}, "Status 5, Unzip error, -1", unchanged},
        // a file stands where a folder entry names a folder: an entry's or a downloaded one
        {"a folder entry after a file entry of its name", {"pkg.zip"},
         {{"pkg.zip", readFile(testZips() / "folder-after-file.zip")}},
         {"Failed to create folder: %T\\x/", "Failed to create folder: %T\\x/y/"}, "Status 5, Unzip error, -1",
         unchanged},
        {"a folder entry named as a downloaded file", {"docs", "pkg.zip"},
         {{"docs", "a file\n"}, {"pkg.zip", readFile(testZips() / "folders.zip")}},
         {"Failed to create folder: %T\\docs/", "Failed to create output file: %T\\docs/a.txt",
          "Failed to create folder: %T\\docs/sub/", "Failed to create output file: %T\\docs/sub/b.txt"},
         "Status 5, Unzip error, -1", unchanged},
        {"a file whose folder has no entry", {"pkg.zip"},
         {{"pkg.zip", readFile(testZips() / "bin-without-entry.zip")}}, {}, "Status 4, Complite, 100",
         {"app.exe", "bin/added.txt", "data.txt"}, "bin-without-entry"},
        {"a device name in the version file", {"NUL"}, {{"NUL", "device\n"}}, {}, "Status 5, Error, 100", unchanged},
        {"the program under a name with a trailing dot", {"app.exe."}, {{"app.exe.", "program\n"}}, {},
         "Status 5, Error, 100", unchanged},
        {"device names in entries", {"pkg.zip"}, {{"pkg.zip", readFile(testZips() / "windows-names.zip")}}, {},
         "Status 4, Complite, 100",
         {".hidden", "a..b.txt", "app.exe", "bin/auxiliary.txt", "com.0", "com10.txt", "console.txt", "data.txt",
          "here.txt", "lpt.txt", "lpt00.txt", "my con.txt", "nulx.txt", "x.con", "~orlens-sidecar.txt"},
         "windows-names"},
        {"a version file over 4 MiB", {}, {}, {"curl told us 23"}, "Status 5, Error, 100", unchanged, "",
         versionJson(kServerVersion, {"data.txt"}) + std::string(4 * 1024 * 1024, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        writeFile(app / "data.txt", "installed\n");
        setLastWrite(app / "data.txt", -kHour);
        std::vector<std::string> names = {"data.txt"};
        names.insert(names.end(), c.names.begin(), c.names.end());
        std::map<std::string, std::string> files = c.files;
        files["data.txt"] = "new data\n";
        publish(c.versionFile.empty() ? versionJson(kServerVersion, names) : c.versionFile, files);

        const ProcessResult r = runUpdater();
        EXPECT_EQ(r.exitCode, 0u);
        const std::vector<std::string> out = lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), c.last);
        std::vector<std::string> printed;
        for (const std::string& line : out)
            if (line.rfind("Status ", 0) != 0)
                printed.push_back(line);
        std::vector<std::string> expectedPrinted = c.printed;
        for (std::string& line : expectedPrinted)
            if (const size_t at = line.find("%T"); at != std::string::npos)
                line.replace(at, 2, temp.string());
        EXPECT_EQ(printed, expectedPrinted);

        std::vector<std::string> appFiles;
        for (const auto& entry : fs::recursive_directory_iterator(app))
            if (entry.is_regular_file())
                appFiles.push_back(fs::relative(entry.path(), app).generic_string());
        std::sort(appFiles.begin(), appFiles.end());
        EXPECT_EQ(appFiles, c.appFiles);
        const bool completed = c.last == "Status 4, Complite, 100";
        EXPECT_EQ(readFile(app / "data.txt"), completed ? "new data\n" : "installed\n");
        EXPECT_EQ(readProductVersion((app / "app.exe").wstring()), L"5.6.7.8");
        for (const std::string& file : appFiles)
            if (!c.unpackedFrom.empty() && file != "app.exe" && file != "data.txt")
                EXPECT_EQ(readFile(app / file), readFile(testZips() / (c.unpackedFrom + ".expected") / file)) << file;
        EXPECT_FALSE(fs::exists(temp));
    }
}

}  // namespace
