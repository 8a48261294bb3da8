// One whole update against the real HTTP server: the reports and their percents, the install
// list, and what each failure leaves in the temporary folder.
#include "TestSupport.h"
#include "UpdateSession.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace testing_support;

// One status report as the update callback delivers it; the defaulted equality lets EXPECT_EQ
// compare whole report lists.
struct Report {
    UpdaterStatus status;
    std::string text;
    int32_t percent;
    bool operator==(const Report&) const = default;
};

// Lets gtest print a mismatched Report readably, with the status shown as its integer value.
std::ostream& operator<<(std::ostream& os, const Report& r)
{
    return os << "{" << static_cast<int>(r.status) << ", " << r.text << ", " << r.percent << "}";
}

constexpr auto InProgress = UpdaterStatus::InProgress;
constexpr auto Failed = UpdaterStatus::Failed;
constexpr auto Complete = UpdaterStatus::Complete;

// These two are the opening reports expected from a run that gets as far as downloading;
// checkVersion alone also opens runs that end without a download.
const Report checkVersion{InProgress, "Check version", 0};
const Report downloadStart{InProgress, "Download files", 0};

Report processing(int32_t percent)
{
    return {InProgress, "Processing files", percent};
}

// A package on the server: the version file under latest/ and the files under the version's folder.
struct Package {
    std::string versionFile;                    // body of latest/version.json
    std::map<std::string, std::string> files;   // path below the version folder -> content
};

// Builds the version file's JSON, for example versionJson("1", {"a", "b"}) gives
// {"Version":"1","Files":["a","b"]}. Names are pasted in unescaped, so a caller that wants a
// backslash or quote in a name must pass it already escaped.
std::string versionJson(const std::string& version, const std::vector<std::string>& names)
{
    std::string json = "{\"Version\":\"" + version + "\",\"Files\":[";
    for (size_t i = 0; i < names.size(); ++i)
        json += (i ? ",\"" : "\"") + names[i] + "\"";
    return json + "]}";
}

// Files are published under a folder named by this version, and because it differs from the
// installed one an update is offered.
const std::string kServerVersion = "5.6.7.9";  // the installed test program is 5.6.7.8

std::string zipFixture(const std::string& name)
{
    return readFile(testZips() / name);
}

// The first "Download files" report lands in reports, and every later one is treated as a chunk
// and goes only to chunkPercents.
struct Outcome {
    std::vector<Report> reports;         // without the reports of each received chunk
    std::vector<int32_t> chunkPercents;  // "Download files" reports after the first one
    std::vector<std::wstring> installList;
    std::string printed;
};

// Each test's packages live on the server under workflow/<test name>/<package name>, so tests and
// cases cannot see each other's files.
class Workflow : public ::testing::Test {
protected:
    void SetUp() override
    {
        work = testWorkDir();
        temp = work / "temp";
        fs::create_directories(work / "app");
        fs::copy_file(testApp("app_versioned"), work / "app" / "app.exe");
        // The current test's name becomes the server folder shared by publish and run.
        site = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // Publishes the package under a folder of this test's own on the server.
    void publish(const std::string& name, const Package& package)
    {
        const fs::path root = testServers().www / "workflow" / site / name;
        // Clears whatever an earlier run published under the same name, so no stale file can be
        // served.
        fs::remove_all(root);
        writeFile(root / "latest" / "version.json", package.versionFile);
        for (const auto& [path, content] : package.files)
            writeFile(root / kServerVersion / path, content);
    }

    // Publishes the package, points a session at it with the temporary folder work/temp, runs one
    // whole update and collects its reports, printed text and install list.
    Outcome run(const std::string& name, const Package& package)
    {
        publish(name, package);
        UpdaterConfig config;
        // This URL must mirror the folder built in publish, or every request misses.
        config.server = testServers().httpUrl(L"workflow/" + fs::path(site).wstring() + L"/" + fs::path(name).wstring());
        config.login = testServers().user;
        config.password = testServers().password;
        config.versionFile = L"version.json";
        config.appFolder = (work / "app").wstring();
        config.relativeAppPath = L"app.exe";
        config.tempFolder = temp.wstring();
        UpdateSession session(config);
        Outcome outcome;
        bool downloadStarted = false;
        session.callback = [&](UpdaterStatus status, std::string text, int32_t percent) {
            // The flag is tested before it is set at the next step, so the first "Download files"
            // report is kept as a report and only later ones count as chunks.
            if (text == "Download files" && downloadStarted) {
                outcome.chunkPercents.push_back(percent);
                return;
            }
            downloadStarted = downloadStarted || text == "Download files";
            outcome.reports.push_back({status, std::move(text), percent});
        };
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Captures what the update prints, read back once performUpdate has returned.
        CapturedStdout captured;
        session.performUpdate();
        outcome.printed = captured.text();
        outcome.installList = session.installList;
        return outcome;
    }

    // Joins with a backslash while names keep their own slashes, so an expected entry looks like
    // temp\bin/tool.txt.
    std::wstring inTemp(const std::wstring& name) const { return temp.wstring() + L"\\" + name; }

    // Every file below the temporary folder, relative and with forward slashes.
    std::vector<std::string> tempFiles() const
    {
        std::vector<std::string> files;
        if (!fs::exists(temp))
            return files;
        for (const auto& entry : fs::recursive_directory_iterator(temp))
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), temp).generic_string());
        std::sort(files.begin(), files.end());
        return files;
    }

    fs::path work;
    fs::path temp;
    std::string site;
};

// The worked lists: every report but the chunks' exactly, the chunks' percents rising through
// each file's range to its end, and the install list.
TEST_F(Workflow, PercentsOverARun)
{
    const std::string pkg = zipFixture("package.zip");
    // Makes n small text files named p0.txt, p1.txt and so on; the map keeps them in string order,
    // p0, p1, p10, p100, and so on.
    auto plain = [](int n) {
        std::map<std::string, std::string> files;
        for (int i = 0; i < n; ++i)
            files["p" + std::to_string(i) + ".txt"] = "plain file " + std::to_string(i) + "\n";
        return files;
    };
    auto names = [](const std::map<std::string, std::string>& files) {
        std::vector<std::string> list;
        for (const auto& [name, content] : files)
            list.push_back(name);
        return list;
    };
    const std::vector<std::wstring> pkgFiles = {L"bin/tool.txt", L"data.bin"};

    struct Case {
        const char* label;
        std::vector<std::string> list;
        std::map<std::string, std::string> files;
        std::vector<int32_t> downloadEnds;
        std::vector<Report> afterDownloads;
        std::vector<std::wstring> installList;
    };
    // The expected percents fit a share of 100 / (listed files + archives) per file. One archive
    // gives a share of 50, so its download ends at 50 and its three entries step by 50/3 = 16,
    // giving 66 and 82, with its last entry at its end, 100. Four archives give a share of 12 and
    // steps of 4, so processing runs 54 to 98. With 101 plain files the share is 0, so every
    // report sits at 50.
    std::vector<Case> cases = {
        {"one archive", {"pkg.zip"}, {{"pkg.zip", pkg}}, {50},
         // the archive's own reports: three entries over 50..100, the folder entry unreported
         {processing(50), processing(66), processing(82), processing(100)}, pkgFiles},
        {"four archives", {"a.zip", "b.zip", "c.zip", "d.zip"},
         {{"a.zip", pkg}, {"b.zip", pkg}, {"c.zip", pkg}, {"d.zip", pkg}}, {12, 24, 36, 48},
         {processing(50), processing(54), processing(58), processing(62), processing(66), processing(70),
          processing(74), processing(78), processing(82), processing(86), processing(90), processing(94),
          processing(98)},
         {}},
        {"one archive, then one plain file", {"pkg.zip", "readme.txt"}, {{"pkg.zip", pkg}, {"readme.txt", "read me\n"}},
         {33, 66}, {processing(50), processing(61), processing(72), processing(83), processing(116)},
         {L"bin/tool.txt", L"data.bin", L"readme.txt"}},
        {"three plain files", names(plain(3)), plain(3), {33, 66, 99},
         {processing(50), processing(83), processing(116), processing(149)}, {L"p0.txt", L"p1.txt", L"p2.txt"}},
        {"one plain file", names(plain(1)), plain(1), {100}, {processing(50), processing(150)}, {L"p0.txt"}},
        {"101 plain files", names(plain(101)), plain(101), {0}, std::vector<Report>(102, processing(50)), {}},
        {"empty list", {}, {}, {}, {processing(50)}, {}},
    };
    // Four copies of the same package put each of its files in the install list four times.
    for (const std::wstring& f : pkgFiles)
        for (int i = 0; i < 4; ++i)
            cases[1].installList.push_back(f);
    for (const std::string& name : names(plain(101)))
        cases[5].installList.push_back(fs::path(name).wstring());
    std::sort(cases[1].installList.begin(), cases[1].installList.end());

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // SetUp is re-run for each case, because gtest runs it only once for the whole TEST_F.
        SetUp();
        const Outcome o = run("case" + std::to_string(n++), {versionJson(kServerVersion, c.list), c.files});
        std::vector<Report> expected = {checkVersion, downloadStart};
        expected.insert(expected.end(), c.afterDownloads.begin(), c.afterDownloads.end());
        EXPECT_EQ(o.reports, expected);
        // Chunk percents must never fall, must pass through the end of each file's download, and
        // must stop at the last file's end.
        EXPECT_TRUE(std::is_sorted(o.chunkPercents.begin(), o.chunkPercents.end()));
        for (int32_t end : c.downloadEnds)
            EXPECT_NE(std::find(o.chunkPercents.begin(), o.chunkPercents.end(), end), o.chunkPercents.end())
                << "a download ends at " << end;
        // An empty list yields no chunk reports, so back() is only read when an end is expected.
        if (!c.downloadEnds.empty()) {
            EXPECT_EQ(o.chunkPercents.back(), c.downloadEnds.back());
        }
        std::vector<std::wstring> installList;
        for (const std::wstring& name : c.installList)
            installList.push_back(inTemp(name));
        std::vector<std::wstring> listed = o.installList;
        if (c.list.size() == 4)  // four copies of one package: the order of equal names is not the point
            std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, installList);
        // An archive is deleted once it is unpacked, while a plain file stays in the temporary
        // folder with the served content.
        for (const auto& [name, content] : c.files) {
            if (fs::path(name).extension() == ".zip")
                EXPECT_FALSE(fs::exists(temp / name)) << "an unpacked archive is removed";
            else
                EXPECT_EQ(readFile(temp / name), content);
        }
        // A successful run prints nothing.
        EXPECT_EQ(o.printed, "");
    }
}

// How the offered version is compared with the installed one: as text.
TEST_F(Workflow, VersionComparison)
{
    struct Case {
        const char* label;
        std::string body;
        bool appInstalled;
        std::vector<Report> reports;
    };
    const std::vector<Case> cases = {
        {"equal", versionJson("5.6.7.8", {"a.txt"}), true, {checkVersion, {Complete, "Complite", 100}}},
        {"a zero byte ends the version file", versionJson("5.6.7.8", {}) + std::string(1, '\0') + "garbage", true,
         {checkVersion, {Complete, "Complite", 100}}},
        {"no program installed counts as 0.0.0.0", versionJson("0.0.0.0", {"a.txt"}), false,
         {checkVersion, {Complete, "Complite", 100}}},
        {"leading zero differs", versionJson("05.6.7.8", {}), true, {checkVersion, downloadStart, processing(50)}},
        {"trailing space differs", versionJson("5.6.7.8 ", {}), true, {checkVersion, downloadStart, processing(50)}},
        {"unusable version file", "not a version file", true, {{Failed, "Error", 100}}},
        {"no Files array", "{\"Version\":\"5.6.7.9\"}", true, {{Failed, "Error", 100}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        if (!c.appInstalled)
            fs::remove(work / "app" / "app.exe");
        const Outcome o = run("version" + std::to_string(n++), {c.body, {{"a.txt", "a\n"}}});
        EXPECT_EQ(o.reports, c.reports);
        EXPECT_TRUE(o.chunkPercents.empty());
        EXPECT_TRUE(o.installList.empty());
        // Neither an equal version nor an empty file list may create the temporary folder.
        EXPECT_FALSE(fs::exists(temp)) << "no folder is made for an empty or no update";
    }
}

// Names that lead out of the temporary folder, or that Windows reads as something else (as they
// stand in the version file's JSON).
TEST_F(Workflow, UnsafeNamesEndTheRunBeforeAnyRequest)
{
    int n = 0;
    // first.txt comes before the bad name in the list, so failing without any request shows that
    // the whole list is checked before the first download.
    for (const std::string name :
         {"../x.txt", "\\\\x.txt", "/x.txt", "C:x.txt", "sub/../../x.txt",
          // devices, in any case, with or without an extension, in any element
          "NUL", "con", "Aux.txt", "prn.tar.gz", "COM1", "com9.log", "LPT1", "lpt5.dat", "Nul .txt", "con/a.txt",
          "sub\\\\aux.txt", "COM0", "lpt0.txt", "Lpt0 .log", "sub/com0",
          // streams, and elements that end in a dot or a space
          "a.txt:stream", "sub:x/a.txt", "x.txt.", "x.txt ", "dir./a.txt", "dir /a.txt", "sub/.../a.txt",
          // reserved and control characters
          "a<b.txt", "a>b.txt", "a\\\"b.txt", "a|b.txt", "a?.txt", "a*.txt", "a\\u0001b.txt", "tab\\tname.txt",
          "\\u001f.txt",
          // named as the side file of an installation, which the next installation removes
          "~orlens-side-1-1.tmp", "sub/~ORLENS-SIDE-x"}) {
        SCOPED_TRACE(name);
        SetUp();
        const std::string folder = "names" + std::to_string(n++);
        // the log lives as long as the build folder: only this run's lines count
        const size_t logStart = fs::exists(testServers().httpLog) ? fs::file_size(testServers().httpLog) : 0;
        const Outcome o = run(folder, {versionJson(kServerVersion, {"first.txt", name}), {{"first.txt", "1\n"}}});
        EXPECT_EQ(o.reports, (std::vector<Report>{checkVersion, {Failed, "Error", 100}}));
        EXPECT_FALSE(fs::exists(temp));
        // This is where ../x.txt would land when resolved from work/temp.
        EXPECT_FALSE(fs::exists(work / "x.txt"));
        const std::string log = readFile(testServers().httpLog).substr(logStart);
        EXPECT_EQ(log.find("/" + site + "/" + folder + "/" + kServerVersion + "/"), std::string::npos)
            << "no file was requested";
    }
}

// What each failure leaves below the temporary folder.
TEST_F(Workflow, Failures)
{
    const std::string pkg = zipFixture("package.zip");
    struct Case {
        const char* label;
        std::vector<std::string> list;
        std::map<std::string, std::string> files;
        std::vector<Report> lastReports;  // the reports from "Download files" 0 on, chunks left out
        std::string printed;
        std::vector<std::wstring> installList;
        std::vector<std::string> left;  // the files in the temporary folder afterwards
    };
    // Each archive in a run takes its own share, so two copies of pkg.zip step through 58, 66 and
    // 75 before the second open fails, because the first unpack has already removed the archive. A
    // failed download leaves the failed file in the folder but lists nothing, while a failed
    // unpack keeps what earlier files listed. In a sub-folder, the entries are listed beneath it,
    // and only a lower-case .zip name is unpacked.
    const std::vector<Case> cases = {
        {"download fails on the second of three", {"a.txt", "missing.txt", "c.txt"}, {{"a.txt", "a\n"}, {"c.txt", "c\n"}},
         {downloadStart, {Failed, "Download error", -1}}, "curl told us 22\n", {}, {"a.txt", "missing.txt"}},
        {"archive listed twice", {"pkg.zip", "pkg.zip"}, {{"pkg.zip", pkg}},
         {downloadStart, processing(50), processing(58), processing(66), processing(75), {Failed, "Unzip error", -1}},
         "Failed to open zip file: pkg.zip\n", {L"bin/tool.txt", L"data.bin"}, {"bin/tool.txt", "data.bin"}},
        {"archive that cannot be opened", {"readme.txt", "bad.zip", "later.txt"},
         {{"readme.txt", "r\n"}, {"bad.zip", "not a zip\n"}, {"later.txt", "l\n"}},
         {downloadStart, processing(50), processing(75), {Failed, "Unzip error", -1}},
         "Failed to open zip file: bad.zip\n", {L"readme.txt"}, {"bad.zip", "later.txt", "readme.txt"}},
        {"archive in a sub-folder", {"sub/pkg.zip"}, {{"sub/pkg.zip", pkg}},
         {downloadStart, processing(50), processing(66), processing(82), processing(100)}, "",
         {L"sub\\bin/tool.txt", L"sub\\data.bin"}, {"sub/bin/tool.txt", "sub/data.bin"}},
        {"upper-case extension is a plain file", {"PKG.ZIP"}, {{"PKG.ZIP", pkg}},
         {downloadStart, processing(50), processing(150)}, "", {L"PKG.ZIP"}, {"PKG.ZIP"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        const Outcome o = run("failure" + std::to_string(n++), {versionJson(kServerVersion, c.list), c.files});
        std::vector<Report> expected = {checkVersion};
        expected.insert(expected.end(), c.lastReports.begin(), c.lastReports.end());
        EXPECT_EQ(o.reports, expected);
        EXPECT_EQ(o.printed, c.printed);
        std::vector<std::wstring> installList;
        for (const std::wstring& name : c.installList)
            installList.push_back(inTemp(name));
        EXPECT_EQ(o.installList, installList);
        EXPECT_EQ(tempFiles(), c.left);
    }
}

TEST_F(Workflow, DownloadThatCannotBeStoredFailsLikeATransfer)
{
    // A folder is made at the download's target path, so the file cannot be written, and that is
    // reported as "Download error" with -1, just as a failed transfer is.
    fs::create_directories(temp / "a.txt");  // a folder where the file should go
    const Outcome o = run("unstorable", {versionJson(kServerVersion, {"a.txt"}), {{"a.txt", "a\n"}}});
    EXPECT_EQ(o.reports, (std::vector<Report>{checkVersion, downloadStart, {Failed, "Download error", -1}}));
    EXPECT_TRUE(o.installList.empty());
}

}  // namespace
