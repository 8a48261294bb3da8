// Requests to the update server: URLs, credentials, progress reports and failures, against
// nginx with basic auth, an FTP server, and a scripted server for faults.
#include "TestSupport.h"
#include "UpdateSession.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

// Counts what reaches the stream, so that a report can be matched with the bytes before it.
class CountingBuffer : public std::stringbuf {
public:
    // Total bytes passed through xsputn since the last reset; the tests reset it to 0 between
    // cases.
    uint64_t written = 0;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        // Only bulk writes reach xsputn. A single character put through overflow would not be
        // counted.
        written += static_cast<uint64_t>(n);
        return std::stringbuf::xsputn(s, n);
    }
};

// One progress callback, with buffer.written at the moment of the call, so each percent can be
// checked against the bytes that had arrived.
struct Report {
    UpdaterStatus status;
    std::string text;
    int32_t percent;
    uint64_t bytesBefore;
};

// The fault server's log lines after the first `skip` that name a path below `prefix`. Other
// test programs use the fault server at the same time, so its log holds their requests too.
std::vector<std::string> requestsBelow(const std::string& prefix, size_t skip)
{
    const std::vector<std::string> all = faultRequests();
    // The log holds paths hex-encoded, so the prefix is encoded the same way and matched as the
    // start of the "path" value.
    const std::string path = "\"path\": \"" + hex(prefix);
    std::vector<std::string> own;
    // skip is the log's length taken before the request, so only lines written afterwards are
    // searched.
    for (size_t i = skip; i < all.size(); ++i)
        if (all[i].find(path) != std::string::npos)
            own.push_back(all[i]);
    return own;
}

class Transfer : public ::testing::Test {
protected:
    // libcurl's global state is set up once for the whole suite and torn down after its last test.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    UpdaterConfig configFor(const std::wstring& server) const
    {
        UpdaterConfig config;
        config.server = server;
        // The fixture's credentials let requests pass basic auth; cases that want other
        // credentials overwrite them.
        config.login = testServers().user;
        config.password = testServers().password;
        config.versionFile = L"version.json";
        return config;
    }

    // A session whose reports are recorded together with the bytes written before each.
    UpdateSession recordingSession(const UpdaterConfig& config)
    {
        UpdateSession session(config);
        // The callback captures this, so the session must not outlive the fixture.
        session.callback = [this](UpdaterStatus status, std::string text, int32_t percent) {
            reports.push_back({status, std::move(text), percent, buffer.written});
        };
        return session;
    }

    // buffer is declared before out, so it is constructed before the stream that writes into it.
    CountingBuffer buffer;
    std::ostream out{&buffer};
    std::vector<Report> reports;
};

TEST_F(Transfer, VersionFileFromLatestOrTheConfiguredFolder)
{
    const std::wstring http = testServers().httpUrl(L"transfer");
    const std::wstring ftp = testServers().ftpUrl(L"transfer");
    const std::string latest = readFile(testServers().www / "transfer/latest/version.json");
    const std::string second = readFile(testServers().www / "transfer/2.0/version.json");
    struct Case {
        std::wstring server;
        std::wstring version;
        std::string expected;
    };
    // HTTP and FTP, each with no version (the latest/ folder) and with version "2.0".
    for (const Case& c : std::vector<Case>{{http, L"", latest}, {http, L"2.0", second}, {ftp, L"", latest},
                                           {ftp, L"2.0", second}}) {
        SCOPED_TRACE(std::wstring(c.server + L" version=" + c.version));
        UpdaterConfig config = configFor(c.server);
        config.version = c.version;
        UpdateSession session = recordingSession(config);
        EXPECT_EQ(session.fetchVersionFile(), c.expected);
        // the service's form always asks under latest/
        EXPECT_EQ(session.fetchLatestVersionFile(), latest);
        // Fetching a version file makes no progress report.
        EXPECT_TRUE(reports.empty());
    }
}

// The reports of a whole transfer over the range 0 to 33, against percents worked out by hand
// for the fixture's sizes. big.bin has 3,145,851 bytes: one percent per 95,328.8 bytes, so 16
// is reached at 1,525,261.1 bytes, 17 at 1,620,589.9 and 32 at 3,050,522.2. Each band keeps a
// margin from those edges and is wider than the pieces of at most 16 KiB that libcurl hands
// the write callback, so every band sees reports. The whole file, whatever its size, gives 33.
TEST_F(Transfer, FilesArriveWholeWithWorkedPercents)
{
    struct Band {
        uint64_t from, to;  // bytes received, both included
        int32_t percent;
    };
    // A report after 1 to 95,000 bytes must say 0, because 95,000 stays below the 95,328.8 bytes
    // of one percent.
    const std::vector<Band> bigBands = {{1, 95000, 0}, {1525300, 1620500, 16}, {3050600, 3145800, 32}};
    struct Case {
        std::wstring server;
        std::wstring name;
        std::vector<Band> bands;
    };
    const std::vector<Case> cases = {
        {testServers().httpUrl(L"transfer"), L"big.bin", bigBands},
        {testServers().httpUrl(L"transfer"), L"small.txt", {}},
        {testServers().ftpUrl(L"transfer"), L"big.bin", bigBands},
        {testServers().ftpUrl(L"transfer"), L"small.txt", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::wstring(c.server + L"/latest/" + c.name));
        // The stream, its count and the reports are cleared so that each case starts from zero
        // bytes.
        buffer.str("");
        buffer.written = 0;
        reports.clear();
        UpdateSession session = recordingSession(configFor(c.server));
        const std::string expected = readFile(testServers().www / "transfer/latest" / c.name);
        CapturedStdout captured;
        ASSERT_TRUE(session.downloadFile(c.name, out, 0, 33));
        EXPECT_EQ(captured.text(), "");  // the size query prints nothing either
        EXPECT_EQ(buffer.str(), expected);
        ASSERT_FALSE(reports.empty());
        std::vector<Band> bands = c.bands;
        // The last band is the exact file size, where the report must say 33. For small.txt it is
        // the only band.
        bands.push_back({expected.size(), expected.size(), 33});
        std::vector<int> seen(bands.size(), 0);
        int32_t previous = 0;
        for (const Report& r : reports) {
            EXPECT_EQ(r.status, UpdaterStatus::InProgress);
            EXPECT_EQ(r.text, "Download files");
            // Percents never go down. Reports outside every band are checked only for this order
            // and the ceiling of 33.
            EXPECT_GE(r.percent, previous);
            EXPECT_LE(r.percent, 33);
            previous = r.percent;
            for (size_t b = 0; b < bands.size(); ++b) {
                if (r.bytesBefore >= bands[b].from && r.bytesBefore <= bands[b].to) {
                    EXPECT_EQ(r.percent, bands[b].percent) << "after " << r.bytesBefore << " bytes";
                    ++seen[b];
                }
            }
        }
        for (size_t b = 0; b < bands.size(); ++b)
            EXPECT_GT(seen[b], 0) << "no report between " << bands[b].from << " and " << bands[b].to << " bytes";
        EXPECT_EQ(reports.back().percent, 33);
        EXPECT_EQ(reports.back().bytesBefore, expected.size());
    }
}

// The write callback's reports for chunks of a given announced size.
TEST_F(Transfer, ChunkReports)
{
    struct Case {
        const char* label;
        int32_t start, end;
        int64_t expected;
        std::vector<size_t> chunks;
        std::vector<int32_t> percents;
    };
    // With a known size, the expected percent is start + (end - start) * received / expected,
    // truncated. 100 of 200 bytes in 0..33 gives 16 (16.5), and 200 gives 33; in 50..83 they give
    // 66 and 83. With size -1, -2 or 0 the report stays at start. A body longer than announced
    // goes past end: 300 of 100 in 0..10 gives 30. A start of -1 gives no reports.
    const std::vector<Case> cases = {
        {"200 bytes in halves", 0, 33, 200, {100, 100}, {16, 33}},
        {"range in the middle", 50, 83, 200, {100, 100}, {66, 83}},
        {"unknown length", 20, 40, -1, {10, 10}, {20, 20}},
        {"failed size query", 20, 40, -2, {10, 10}, {20, 20}},
        {"no size at all", 7, 40, 0, {10, 10}, {7, 7}},
        {"longer than announced", 0, 10, 100, {100, 200}, {10, 30}},
        {"empty range", 66, 66, 100, {50, 50}, {66, 66}},
        {"no reports asked for", -1, 50, 100, {50, 50}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        reports.clear();
        UpdateSession session = recordingSession(UpdaterConfig{});
        std::ostringstream sink;
        // A context with nothing received so far.
        DownloadContext context{&sink, c.start, c.end, 0, c.expected, &session};
        for (size_t n : c.chunks) {
            std::string chunk(n, 'x');
            // With size 1 and n items, the whole chunk must be taken; any other return would make
            // libcurl stop the transfer.
            EXPECT_EQ(UpdateSession::writeDownloadChunk(chunk.data(), 1, n, &context), n);
        }
        std::vector<int32_t> percents;
        for (const Report& r : reports)
            percents.push_back(r.percent);
        EXPECT_EQ(percents, c.percents);
        // received counts exactly the bytes that reached the sink.
        EXPECT_EQ(sink.str().size(), context.received);
    }
}

TEST_F(Transfer, SizeQuery)
{
    const auto& servers = testServers();
    struct Case {
        const char* label;
        std::wstring url;
        int64_t size;
    };
    // 3 * 1024 * 1024 + 123 = 3,145,851 bytes. An empty file and a missing length both give -1,
    // failed requests -2.
    const std::vector<Case> cases = {
        {"http file", servers.httpUrl(L"transfer/latest/big.bin"), 3 * 1024 * 1024 + 123},
        {"ftp file", servers.ftpUrl(L"transfer/latest/big.bin"), 3 * 1024 * 1024 + 123},
        {"empty file", servers.httpUrl(L"transfer/latest/empty.bin"), -1},
        {"no length announced", servers.faultUrl(L"nolength/x"), -1},
        {"missing file", servers.httpUrl(L"transfer/latest/missing.bin"), -2},
        {"server error", servers.faultUrl(L"status/500/x"), -2},
        {"nothing listening", L"http://127.0.0.1:1/x", -2},
    };
    UpdateSession session(configFor(L""));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(session.queryRemoteSize(narrowUnits(c.url)), c.size);
    }
}

// Failed transfers: false, "curl told us N", what arrived stays in the stream.
TEST_F(Transfer, FailuresAreReportedWithCurlsCode)
{
    const auto& servers = testServers();
    struct Case {
        const char* label;
        std::wstring server;
        std::wstring password;
        std::wstring name;
        int code;
        size_t keptBytes;
    };
    const std::vector<Case> cases = {
        {"wrong password over http", servers.httpUrl(L"transfer"), L"wrong", L"small.txt", CURLE_HTTP_RETURNED_ERROR, 0},
        {"wrong password over ftp", servers.ftpUrl(L"transfer"), L"wrong", L"small.txt", CURLE_LOGIN_DENIED, 0},
        {"missing file over ftp", servers.ftpUrl(L"transfer"), servers.password, L"missing.bin",
         CURLE_REMOTE_FILE_NOT_FOUND, 0},
        {"status 404", servers.faultUrl(L"status/404"), servers.password, L"x", CURLE_HTTP_RETURNED_ERROR, 0},
        {"status 500", servers.faultUrl(L"status/500"), servers.password, L"x", CURLE_HTTP_RETURNED_ERROR, 0},
        {"closed mid-body", servers.faultUrl(L"drop"), servers.password, L"x", CURLE_PARTIAL_FILE, 30000},
        {"silence after accept", servers.faultUrl(L"silent"), servers.password, L"x", CURLE_OPERATION_TIMEDOUT, 0},
        {"nothing listening", L"http://127.0.0.1:1", servers.password, L"x", CURLE_COULDNT_CONNECT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        buffer.str("");
        UpdaterConfig config = configFor(c.server);
        config.password = c.password;
        UpdateSession session = recordingSession(config);
        session.limits.stallSeconds = 2;
        CapturedStdout captured;
        // Percents of -1 ask for no reports.
        EXPECT_FALSE(session.downloadFile(c.name, out, -1, -1));
        // A failure is printed as one line carrying libcurl's numeric code.
        EXPECT_EQ(captured.text(), "curl told us " + std::to_string(c.code) + "\n");
        // The 30,000 bytes that arrived before the drop remain in the stream.
        EXPECT_EQ(buffer.str().size(), c.keptBytes);
    }
}

TEST_F(Transfer, FailedWriteEndsTheTransfer)
{
    UpdateSession session = recordingSession(configFor(testServers().httpUrl(L"transfer")));
    std::ofstream unopened;  // never opened: every write fails
    CapturedStdout captured;
    EXPECT_FALSE(session.downloadFile(L"big.bin", unopened, 0, 100));
    EXPECT_EQ(captured.text(), "curl told us " + std::to_string(CURLE_WRITE_ERROR) + "\n");
    // The test expects no report at all, even though 0 to 100 is asked for.
    EXPECT_TRUE(reports.empty());
}

TEST_F(Transfer, BodyLongerThanAnnouncedGoesPastTheEnd)
{
    UpdateSession session = recordingSession(configFor(testServers().faultUrl(L"long")));
    ASSERT_TRUE(session.downloadFile(L"x", out, 0, 10));
    ASSERT_FALSE(reports.empty());
    // The last report goes past the range end of 10, as in the "longer than announced" chunk case.
    EXPECT_EQ(reports.back().percent, 30);
}

TEST_F(Transfer, HalvesReportByTheFormula)
{
    UpdateSession session = recordingSession(configFor(testServers().faultUrl(L"halves")));
    ASSERT_TRUE(session.downloadFile(L"x", out, 0, 33));
    std::vector<int32_t> percents;
    for (const Report& r : reports)
        percents.push_back(r.percent);
    // Same formula as ChunkReports: half of the body gives 16 and the whole body 33.
    EXPECT_EQ(percents, (std::vector<int32_t>{16, 33}));
}

// What the server receives: URL and credentials narrowed unit by unit, doubled slashes kept,
// no size query without reports.
TEST_F(Transfer, WhatTheServerReceives)
{
    const std::wstring echo = testServers().faultUrl(L"echo/transfer");
    struct Case {
        const char* label;
        std::wstring server;
        std::wstring version;
        std::wstring name;
        std::wstring login;
        std::wstring password;
        int32_t startPercent;
        std::string path;         // the path the request names (percent-decoded)
        std::string credentials;  // decoded basic auth
        bool sizeQuery;
    };
    const std::vector<Case> cases = {
        {"non-ASCII name, login and password", echo, L"", L"caf\x00E9\x0142", L"l\x00E9", L"p\x0142", -1,
         "/echo/transfer/latest/caf\xE9\x42", "l\xE9:p\x42", false},
        {"configured version folder", echo, L"2.0", L"a.txt", L"u", L"p", -1, "/echo/transfer/2.0/a.txt", "u:p",
         false},
        {"server ending in a slash", echo + L"/", L"", L"a.txt", L"u", L"p", -1, "/echo/transfer//latest/a.txt",
         "u:p", false},
        {"empty login and password", echo, L"", L"b.txt", L"", L"", -1, "/echo/transfer/latest/b.txt", ":", false},
        {"size query before a reported transfer", echo, L"", L"c.txt", L"u", L"p", 0,
         "/echo/transfer/latest/c.txt", "u:p", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UpdaterConfig config = configFor(c.server);
        config.version = c.version;
        config.login = c.login;
        config.password = c.password;
        UpdateSession session = recordingSession(config);
        const size_t before = faultRequests().size();
        EXPECT_TRUE(session.downloadFile(c.name, out, c.startPercent, 100));
        const std::vector<std::string> requests = requestsBelow("/echo/transfer/", before);
        const std::string expectedLine = "\"path\": \"" + hex(c.path) + "\", \"credentials\": \"" +
                                         hex(c.credentials) + "\"";
        // Exactly one GET, or a HEAD and then a GET when a size query is expected.
        ASSERT_EQ(requests.size(), c.sizeQuery ? 2u : 1u);
        EXPECT_NE(requests.back().find("\"method\": \"GET\""), std::string::npos) << requests.back();
        EXPECT_NE(requests.back().find(expectedLine), std::string::npos) << requests.back();
        if (c.sizeQuery) {
            EXPECT_NE(requests.front().find("\"method\": \"HEAD\""), std::string::npos) << requests.front();
            EXPECT_NE(requests.front().find(expectedLine), std::string::npos) << requests.front();
        }
    }
}

// A version file is held in memory whole, so its body is bounded: a body of exactly the bound
// is read, one byte more fails the request and nothing of it is returned, in both forms.
TEST_F(Transfer, VersionFileBodyIsBounded)
{
    const std::string json = "{\"Version\":\"1.2.3.4\",\"Files\":[]}";
    // Padded with spaces to exactly kMaxVersionFileSize bytes; the "over" file gets one more
    // space.
    const std::string atBound = json + std::string(UpdateSession::kMaxVersionFileSize - json.size(), ' ');
    writeFile(testServers().www / "transfer-bound/at/latest/version.json", atBound);
    writeFile(testServers().www / "transfer-bound/over/latest/version.json", atBound + " ");
    using Fetch = std::string (UpdateSession::*)();
    struct Case {
        const char* label;
        std::wstring folder;
        Fetch fetch;
        std::string body;
        std::string printed;
    };
    // The body over the bound fails as a write error.
    const std::string failed = "curl told us " + std::to_string(CURLE_WRITE_ERROR) + "\n";
    const std::vector<Case> cases = {
        {"at the bound", L"at", &UpdateSession::fetchVersionFile, atBound, ""},
        {"at the bound, the service's form", L"at", &UpdateSession::fetchLatestVersionFile, atBound, ""},
        {"one byte over", L"over", &UpdateSession::fetchVersionFile, "", failed},
        {"one byte over, the service's form", L"over", &UpdateSession::fetchLatestVersionFile, "", failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UpdateSession session = recordingSession(configFor(testServers().httpUrl(L"transfer-bound/" + c.folder)));
        CapturedStdout captured;
        const std::string body = (session.*c.fetch)();
        EXPECT_EQ(captured.text(), c.printed);
        EXPECT_EQ(body.size(), c.body.size());
        EXPECT_TRUE(body == c.body);
    }
}

TEST_F(Transfer, VersionFileRequestMakesNoSizeQueryAndNoReport)
{
    UpdaterConfig config = configFor(testServers().faultUrl(L"echo/transfer"));
    config.version = L"9.9";
    UpdateSession session = recordingSession(config);
    const size_t before = faultRequests().size();
    // The echo path answers with the body "ok".
    EXPECT_EQ(session.fetchVersionFile(), "ok");
    EXPECT_EQ(session.fetchLatestVersionFile(), "ok");
    const std::vector<std::string> requests = requestsBelow("/echo/transfer/", before);
    // Two GETs and no HEAD: version-file fetches make no size query.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("\"method\": \"GET\", \"target\": \"" + hex("/echo/transfer/9.9/version.json")),
              std::string::npos);
    EXPECT_NE(requests[1].find("\"method\": \"GET\", \"target\": \"" + hex("/echo/transfer/latest/version.json")),
              std::string::npos);
    EXPECT_TRUE(reports.empty());
}

}  // namespace
