// The service's update gate against the real HTTP server. This test program lies two levels
// below its service folder (gate/service/), so the gate reads gate/resources/updater/config.json;
// each case makes a fresh folder the working directory, with the installed application in it
// as "OrvellLensServer.exe".
#include "TestSupport.h"
#include "UpdateGate.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace testing_support;

constexpr const char* kConfigPath = "resources\\updater\\config.json";
constexpr const wchar_t* kAppName = L"OrvellLensServer.exe";

fs::path ownFolder()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path();
}

std::string versionFile(const std::string& version)
{
    return "{\"Version\":" + jsonText(version) + ",\"Files\":[\"app.zip\"]}";
}

struct Settings {
    bool autoUpdate = true;
    bool useLatest = false;
    std::string enableUpdate = "true";  // the member's JSON value; empty: no member
    std::string updaterPath;            // the member's UTF-8 text; "-": no member
    std::string relativeAppPath = "OrvellLensServer.exe";
};

class UpdateGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        serviceFolder = ownFolder().parent_path();
        configFile = serviceFolder / "resources" / "updater" / "config.json";
        fs::remove(configFile);
        originalDirectory = fs::current_path();
        work = testWorkDir();
        updater = work / "Updater.exe";
        writeFile(updater, "stands in for the Updater");
    }

    void TearDown() override
    {
        SetCurrentDirectoryW(originalDirectory.c_str());  // so that the next test can remove its folder
        fs::remove(configFile);
    }

    // A fresh working directory holding `app` as the installed application (none without).
    fs::path installed(const std::string& name, const std::string& app)
    {
        const fs::path folder = work / name;
        fs::create_directories(folder);
        if (!app.empty())
            fs::copy_file(testApp(app), folder / kAppName);
        EXPECT_TRUE(SetCurrentDirectoryW(folder.c_str()));
        return folder;
    }

    // The version file on the server under SITE/latest/, SITE unique to the case.
    std::wstring publish(const std::string& site, const std::string& content)
    {
        writeFile(testServers().www / "gate" / site / "latest" / "version.json", content);
        return serverFor(site);
    }

    static std::wstring serverFor(const std::string& site)
    {
        return testServers().httpUrl(L"gate/" + std::wstring(site.begin(), site.end()));
    }

    std::string configJson(const std::wstring& server, const Settings& s) const
    {
        std::string json = "{\n  \"pid\": 7,\n  \"appFolder\": \"C:\\\\old\",\n  \"version\": \"3.0\",\n"
                           "  \"server\": " + jsonText(ascii(server)) + ",\n  \"relativeAppPath\": " +
                           jsonText(s.relativeAppPath) + ",\n  \"login\": " + jsonText(ascii(testServers().user)) +
                           ",\n  \"password\": " + jsonText(ascii(testServers().password)) +
                           ",\n  \"versionFile\": \"version.json\",\n  \"useGUI\": 0,\n  \"autoUpdate\": " +
                           (s.autoUpdate ? "true" : "false") + ",\n  \"useLatest\": " +
                           (s.useLatest ? "true" : "false");
        if (!s.enableUpdate.empty())
            json += ",\n  \"enableUpdate\": " + s.enableUpdate;
        if (s.updaterPath != "-")
            json += ",\n  \"updaterPath\": " + jsonText(s.updaterPath.empty() ? ascii(updater.wstring()) : s.updaterPath);
        return json + "\n}\n";
    }

    UpdateCheck runGate()
    {
        logStart = fs::exists(testServers().httpLog) ? fs::file_size(testServers().httpLog) : 0;
        UpdateCheck check;
        CapturedStdout out;
        checkForUpdate(check, kConfigPath, kAppName);
        printed = out.text();
        return check;
    }

    // Whether nginx logged a request for SITE's version file since the last gate run began; a
    // request it answers is logged right after the answer, so a positive check waits a moment.
    bool requested(const std::string& site, std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) const
    {
        const std::string line = "GET /gate/" + site + "/latest/version.json ";
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const std::string log = readFile(testServers().httpLog);
            if (log.size() > logStart && log.find(line, logStart) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool notRequested(const std::string& site) const { return !requested(site, std::chrono::milliseconds(0)); }

    fs::path serviceFolder, configFile, originalDirectory, work, updater;
    std::string printed;
    uintmax_t logStart = 0;  // size of nginx's access log when the last gate run began
};

// The decision for every combination of "autoUpdate" and "useLatest".
TEST_F(UpdateGate, DecisionTable)
{
    struct Case {
        const char* app;  // installed as OrvellLensServer.exe; "" for none
        std::string server;
        VersionNumbers remote;
        // updateRequired with (autoUpdate, useLatest) = (off, off), (off, on), (on, off), (on, on)
        std::array<bool, 4> required;
    };
    const VersionNumbers none{};
    const std::vector<Case> cases = {
        {"app_1234", "1.2.3.4", {1, 2, 3, 4}, {false, false, false, false}},
        {"app_1234", "1.2.9.4", {1, 2, 9, 4}, {false, false, false, false}},  // the third number is not compared
        {"app_1234", "1.2.3.5", {1, 2, 3, 5}, {false, false, false, true}},
        {"app_1234", "1.3.0.0", {1, 3, 0, 0}, {false, false, true, true}},
        {"app_1234", "2.0.0.0", {2, 0, 0, 0}, {false, false, true, true}},
        {"app_1234", "1.1.9.9", {1, 1, 9, 9}, {false, false, false, false}},
        {"app_1234", "0.9.0.0", {0, 9, 0, 0}, {false, false, false, false}},
        {"app_1234", "1.65539.0.0", {1, 3, 0, 0}, {false, false, true, true}},  // the low 16 bits count
        {"app_1234", " 1.2.3.4abc", {1, 2, 3, 4}, {false, false, false, false}},
        {"app_unversioned", "0.0.0.7", {0, 0, 0, 7}, {false, false, false, true}},
        {"app_unversioned", "0.0.5.0", {0, 0, 5, 0}, {false, false, false, false}},
        {"app_unversioned", "1.0.0.0", {1, 0, 0, 0}, {false, false, true, true}},
        {"", "1.0.0.0", {1, 0, 0, 0}, {false, false, true, true}},  // no installed application
        {"", "0.0.0.7", {0, 0, 0, 7}, {false, false, false, true}},
        {"app_1234", "1.3.0", none, {false, false, false, false}},
        {"app_1234", "1.3.0.0.0", none, {false, false, false, false}},
        {"app_1234", "", none, {false, false, false, false}},
    };
    const VersionNumbers v1234{1, 2, 3, 4};
    int n = 0;
    for (const Case& c : cases) {
        const std::string site = "decision-" + std::to_string(n++);
        const std::wstring server = publish(site, versionFile(c.server));
        const fs::path folder = installed(site, c.app);
        const VersionNumbers local = std::string(c.app) == "app_1234" ? v1234 : none;
        for (int combination = 0; combination < 4; ++combination) {
            Settings settings;
            settings.autoUpdate = combination >= 2;
            settings.useLatest = combination % 2 == 1;
            SCOPED_TRACE(std::string("installed ") + (*c.app ? c.app : "nothing") + ", server \"" + c.server +
                         "\", autoUpdate " + (settings.autoUpdate ? "on" : "off") + ", useLatest " +
                         (settings.useLatest ? "on" : "off"));
            writeFile(configFile, configJson(server, settings));
            const UpdateCheck check = runGate();
            EXPECT_EQ(check.updateRequired, c.required[combination]);
            EXPECT_EQ(check.localVersion, local);
            EXPECT_EQ(check.remoteVersion, c.remote);
            // completed by the gate, and "version" still the file's value
            EXPECT_EQ(check.config.appFolder, folder.wstring());
            EXPECT_EQ(check.config.pid, GetCurrentProcessId());
            EXPECT_EQ(check.config.version, L"3.0");
            EXPECT_EQ(printed, "");
        }
        EXPECT_TRUE(requested(site));  // always under latest/, whatever "version" says
    }
}

// The configuration file and the steps before the request: where the gate stops, and
// whether the server saw a request.
TEST_F(UpdateGate, ConfigurationFile)
{
    const fs::path updaterFolder = work / "updater-folder";
    fs::create_directories(updaterFolder);
    fs::create_directories(work / L"\x00DC" L"bung");  // "Übung"; the file names it in UTF-8
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string label;
        Settings settings;
        enum { Lf, CrLf, Bom, NotJson, Missing, Folder } form;
        bool request;
        bool required;
    };
    auto with = [](auto change) {
        Settings s;
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"LF line ends", {}, Case::Lf, true, true},
        {"CR LF line ends", {}, Case::CrLf, true, true},
        {"UTF-8 with BOM", {}, Case::Bom, false, false},
        {"not JSON", {}, Case::NotJson, false, false},
        {"missing", {}, Case::Missing, false, false},
        {"a folder, which cannot be opened", {}, Case::Folder, false, false},
        {"enableUpdate false", with([](Settings& s) { s.enableUpdate = "false"; }), Case::Lf, false, false},
        {"enableUpdate absent", with([](Settings& s) { s.enableUpdate = ""; }), Case::Lf, false, false},
        {"enableUpdate a string", with([](Settings& s) { s.enableUpdate = "\"true\""; }), Case::Lf, false, false},
        {"updaterPath absent", with([](Settings& s) { s.updaterPath = "-"; }), Case::Lf, false, false},
        {"updaterPath nothing on disk", with([](Settings& s) { s.updaterPath = "C:\\no\\such\\Updater.exe"; }),
         Case::Lf, false, false},
        {"updaterPath UTF-8 bytes", with([&](Settings& s) { s.updaterPath = ascii(work.wstring()) + "\\\xC3\x9C" "bung"; }),
         Case::Lf, false, false},
        {"updaterPath an existing folder", with([&](Settings& s) { s.updaterPath = ascii(updaterFolder.wstring()); }),
         Case::Lf, true, true},
        {"updaterPath relative to the working directory", with([](Settings& s) { s.updaterPath = "..\\Updater.exe"; }),
         Case::Lf, true, true},
        {"autoUpdate false still asks", with([](Settings& s) { s.autoUpdate = false; }), Case::Lf, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string site = "config-" + std::to_string(n++);
        const std::wstring server = publish(site, versionFile("2.0.0.0"));
        const fs::path folder = installed(site, "app_1234");
        std::string json = configJson(server, c.settings);
        if (c.form == Case::CrLf) {
            std::string crlf;
            for (char ch : json)
                crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
            json = crlf;
        }
        fs::remove(configFile);
        if (c.form == Case::Bom)
            writeFile(configFile, bom + json);
        else if (c.form == Case::NotJson)
            writeFile(configFile, "enableUpdate = true\n");
        else if (c.form == Case::Folder)
            fs::create_directories(configFile);
        else if (c.form != Case::Missing)
            writeFile(configFile, json);

        const UpdateCheck check = runGate();
        EXPECT_EQ(check.updateRequired, c.required);
        EXPECT_EQ(c.request ? requested(site) : notRequested(site), true);
        if (c.request) {  // past the updaterPath test: completed by the gate
            EXPECT_EQ(check.config.appFolder, folder.wstring());
            EXPECT_EQ(check.config.pid, GetCurrentProcessId());
        } else if (c.form == Case::Lf) {  // read, then stopped: the file's values stand
            EXPECT_EQ(check.config.appFolder, L"C:\\old");
            EXPECT_EQ(check.config.pid, 7u);
        }
        EXPECT_EQ(printed, "");
    }
}

// "appFolder" is the application's absolute path shortened by "relativeAppPath" plus one unit,
// whatever the removed units are; a "relativeAppPath" too long for that ends the gate before the
// request.
TEST_F(UpdateGate, ApplicationFolderFromTheRelativePathsLength)
{
    const std::wstring server = publish("folder", versionFile("2.0.0.0"));
    const fs::path folder = installed("folder", "app_1234");
    const std::wstring appPath = (folder / kAppName).wstring();
    struct Case {
        const char* label;
        std::string relativeAppPath;
        bool required;
        std::wstring appFolder;
    };
    const std::vector<Case> cases = {
        {"the file name", "OrvellLensServer.exe", true, folder.wstring()},
        {"other units of that length", "bin\\Somethings.exe.x", true, folder.wstring()},
        {"two units shorter than the path", std::string(appPath.size() - 2, 'x'), true, appPath.substr(0, 1)},
        {"one unit shorter than the path", std::string(appPath.size() - 1, 'x'), true, L""},
        {"as long as the path", std::string(appPath.size(), 'x'), false, L"C:\\old"},
        {"longer than the path", std::string(appPath.size() + 5, 'x'), false, L"C:\\old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Settings settings;
        settings.relativeAppPath = c.relativeAppPath;
        writeFile(configFile, configJson(server, settings));
        const UpdateCheck check = runGate();
        EXPECT_EQ(check.updateRequired, c.required);
        EXPECT_EQ(check.config.appFolder, c.appFolder);
    }
}

// A failed request: curl's line on standard output, no update. The gate's request has a total
// time limit, so a server that stays silent delays the application's start by about 10 s, not
// by the transfer's 60 s stall limit.
TEST_F(UpdateGate, FailedRequests)
{
    installed("failed", "app_1234");
    struct Case {
        const char* label;
        std::wstring server;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"nothing listening", L"http://127.0.0.1:1", "curl told us 7\n"},
        {"missing version file", serverFor("no-such-site"), "curl told us 22\n"},
        {"not a version file", testServers().faultUrl(L"echo"), ""},
        {"silent after accepting", testServers().faultUrl(L"silent"), "curl told us 28\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(configFile, configJson(c.server, {}));
        const auto start = std::chrono::steady_clock::now();
        const UpdateCheck check = runGate();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(check.updateRequired);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(check.remoteVersion, VersionNumbers{});
        EXPECT_LT(elapsed, std::chrono::seconds(15));
    }
}

TEST(SplitAtDots, EmptyRunsIncluded)
{
    const std::vector<std::pair<std::wstring, std::vector<std::wstring>>> cases = {
        {L"1.2.3.4", {L"1", L"2", L"3", L"4"}},
        {L"", {L""}},
        {L"abc", {L"abc"}},
        {L".", {L"", L""}},
        {L"1..3.", {L"1", L"", L"3", L""}},
    };
    for (const auto& [text, parts] : cases)
        EXPECT_EQ(splitAtDots(text), parts) << ::testing::PrintToString(text);
}

TEST(ParseVersion, FourPartsEachTheLow16BitsOfA32BitConversion)
{
    struct Case {
        std::wstring text;
        bool taken;
        VersionNumbers numbers;
    };
    const VersionNumbers untouched{9, 9, 9, 9};
    const std::vector<Case> cases = {
        {L"1.2.3.4", true, {1, 2, 3, 4}},
        {L"1..3.4", true, {1, 0, 3, 4}},
        {L"4abc.x.+7. \t12", true, {4, 0, 7, 12}},
        {L"65535.65536.65537.-1", true, {65535, 0, 1, 65535}},
        {L"2147483647.2147483648.-2147483648.-2147483649", true, {65535, 65535, 0, 0}},
        {L"99999999999999999999.-99999999999999999999.0.0", true, {65535, 0, 0, 0}},
        {L"...", true, {0, 0, 0, 0}},
        {L"1.2.3", false, untouched},
        {L"1.2.3.4.5", false, untouched},
        {L"", false, untouched},
        {L"1234", false, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        VersionNumbers numbers = untouched;
        EXPECT_EQ(parseVersion(numbers, c.text), c.taken);
        EXPECT_EQ(numbers, c.numbers);
    }
}

}  // namespace
