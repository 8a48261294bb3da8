#pragma once
// Helpers shared by the test programs: the test servers started by the "servers" fixture,
// a fresh work folder per test, and whole-file reads and writes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct TestServers {
    int httpPort = 0;
    int ftpPort = 0;
    int faultPort = 0;
    std::wstring user;
    std::wstring password;
    std::filesystem::path www;       // web root served by nginx and the FTP server
    std::filesystem::path faultLog;  // one JSON line per request the fault server received
    std::filesystem::path httpLog;   // nginx's access log

    std::wstring httpUrl(const std::wstring& path) const;   // http://127.0.0.1:port/path
    std::wstring ftpUrl(const std::wstring& path) const;    // ftp://127.0.0.1:port/path
    std::wstring faultUrl(const std::wstring& path) const;  // http://127.0.0.1:port/path
};

// The servers of the fixture; fails the test when they are not running.
const TestServers& testServers();

// A fresh, empty folder for the running test (removed and created again). Raises
// filesystem_error with the first entry of the old one that cannot be removed.
std::filesystem::path testWorkDir();

// The zip archives of the "zips" fixture: NAME.zip and the files it yields below NAME.expected/.
std::filesystem::path testZips();

// A test program of the tests' build folder (name without ".exe"), wherever the running test
// program lies.
std::filesystem::path testApp(const std::string& name);

// A deliverable program of build/bin (name without ".exe").
std::filesystem::path programPath(const std::string& name);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Lines of the fault server's request log.
std::vector<std::string> faultRequests();

// Everything the process writes to its standard output (C stdio and the descriptor) while
// the object lives; text() stops the capture.
class CapturedStdout {
public:
    CapturedStdout();
    ~CapturedStdout();
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    std::string text();

private:
    void restore();
    int saved_ = -1;
    std::filesystem::path file_;
    std::string text_;
};

// A program run as a separate process with its standard output and error in files.
struct ProcessResult {
    unsigned long exitCode = 0;  // all 32 bits, as a Windows parent sees them
    std::string out;
    std::string err;
};

// Environment changes for a started process: a name with a value sets it, without one
// (std::nullopt) removes it. Names compare case-insensitively, as Windows does.
using EnvironmentChanges = std::vector<std::pair<std::wstring, std::optional<std::wstring>>>;

// Starts `program` with exactly `commandLine` as its command line (the program path given
// apart), waits for it to end (failing the test after two minutes) and collects its output.
ProcessResult runProcess(const std::filesystem::path& program, const std::wstring& commandLine,
                         const EnvironmentChanges& environment = {},
                         const std::filesystem::path& currentDirectory = {});

// Standard Base64 of bytes, without line breaks.
std::wstring base64(const std::string& bytes);

// Sets a file's last-write time to now plus the offset (in 100-ns units, as Windows counts).
constexpr long long kHour = 36000000000LL;
void setLastWrite(const std::filesystem::path& path, long long offsetFromNow);

// A JSON string of ASCII or already UTF-8 text: quoted, with quotation marks and backslashes
// escaped.
std::string jsonText(const std::string& text);

// A UTF-16 text unit by unit as 8-bit text (for ASCII text).
std::string ascii(const std::wstring& text);

// Lower-case hex of bytes, as the fault server logs them.
std::string hex(const std::string& bytes);

}  // namespace testing_support
