/*
 * Locates the tests' environment and runs helper processes for the test programs. Each location
 * comes from an environment variable set by the test runner, read on every call; runtime_error is
 * thrown when it is unset. The servers' ports, credentials and log paths are parsed once from a
 * key=value file named by one such variable, then cached. testWorkDir wipes and recreates a folder
 * named after the running test. CapturedStdout points descriptor 1 at a temporary file and reads
 * it back on restore. runProcess starts a program with files as its standard output and error and
 * an edited copy of the environment, then collects its exit code and output.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

std::wstring widen(const std::string& ascii)
{
    // Each char becomes one wchar_t of the same value, so only ASCII text converts faithfully.
    return std::wstring(ascii.begin(), ascii.end());
}

// A path from the environment, with Windows separators throughout.
fs::path environmentPath(const char* name);

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        throw std::runtime_error(std::string(name) + " is not set: run the tests through tools/test");
    return value;
}

fs::path environmentPath(const char* name)
{
    return fs::path(environment(name)).make_preferred();
}

TestServers loadServers()
{
    std::ifstream in(environmentPath("ORVELL_TEST_SERVERS"));
    if (!in)
        throw std::runtime_error("the test servers are not running (no servers.env)");
    std::map<std::string, std::string> values;
    std::string line;
    // Lines without '=' are skipped and a later duplicate key overwrites an earlier one. The value
    // keeps everything after the first '=', so "user=a=b" gives "a=b".
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    TestServers servers;
    // at() throws out_of_range for a missing key, and stoi throws on a non-numeric port.
    servers.httpPort = std::stoi(values.at("http_port"));
    servers.ftpPort = std::stoi(values.at("ftp_port"));
    servers.faultPort = std::stoi(values.at("fault_port"));
    servers.user = widen(values.at("user"));
    servers.password = widen(values.at("password"));
    servers.www = fs::path(values.at("www"));
    servers.faultLog = fs::path(values.at("fault_log"));
    servers.httpLog = fs::path(values.at("http_log"));
    return servers;
}

}  // namespace

std::wstring TestServers::httpUrl(const std::wstring& path) const
{
    return L"http://127.0.0.1:" + std::to_wstring(httpPort) + L"/" + path;
}

std::wstring TestServers::ftpUrl(const std::wstring& path) const
{
    return L"ftp://127.0.0.1:" + std::to_wstring(ftpPort) + L"/" + path;
}

std::wstring TestServers::faultUrl(const std::wstring& path) const
{
    return L"http://127.0.0.1:" + std::to_wstring(faultPort) + L"/" + path;
}

const TestServers& testServers()
{
    // Loaded on first use. If loading throws, the static stays uninitialised and the next call
    // tries again.
    static const TestServers servers = loadServers();
    return servers;
}

namespace {

[[noreturn]] void raise(const char* operation, const std::wstring& path, DWORD error = GetLastError())
{
    // The error defaults to GetLastError at the call. Callers that make other calls after the
    // failure pass the code they saved.
    throw fs::filesystem_error(operation, fs::path(path),
                               std::error_code(static_cast<int>(error), std::system_category()));
}

// Removes `path` with everything in it, entry by entry, and raises filesystem_error with the
// first one that cannot be removed. A name is joined to its folder as text: fs::path's
// operator/ takes a name with a drive, such as "C:x.txt" (which Wine lets a program create),
// for a path of its own, and fs::remove_all then tries to remove that other path for ever.
// Links are removed as links.
void removeWorkTree(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // A path that does not exist counts as already removed, so a first run or a repeated call
        // is no error.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return;
        raise("cannot read the attributes of", path, error);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!DeleteFileW(path.c_str()))
            raise("cannot remove", path);
        return;
    }
    // A directory reparse point is not entered. RemoveDirectoryW below removes only the link
    // itself and leaves its target untouched.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // All names are collected and the find handle is closed before any recursion, so no
        // listing stays open while entries are deleted.
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE)
            raise("cannot list", path);
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                names.push_back(name);
        } while (FindNextFileW(find, &found));
        const DWORD error = GetLastError();
        FindClose(find);
        // FindNextFileW ends a complete listing with ERROR_NO_MORE_FILES; any other code means the
        // listing broke off.
        if (error != ERROR_NO_MORE_FILES)
            raise("cannot list", path, error);
        for (const std::wstring& name : names)
            removeWorkTree(path + L"\\" + name);
    }
    if (!RemoveDirectoryW(path.c_str()))
        raise("cannot remove", path);
}

}  // namespace

fs::path testWorkDir()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite "Transfer" and test "ChunkReports" give "Transfer.ChunkReports". A parameterised
    // "Inst/Suite" with "Test/0" gives "Inst_Suite.Test_0" after the replacement below.
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':')
            c = '_';
    const fs::path dir = environmentPath("ORVELL_TEST_WORK") / name;
    // Leftovers of an earlier run of the same test are removed before the folder is created again.
    removeWorkTree(dir.wstring());
    fs::create_directories(dir);
    return dir;
}

fs::path testZips()
{
    return environmentPath("ORVELL_TEST_ZIPS");
}

fs::path testApp(const std::string& name)
{
    return environmentPath("ORVELL_TEST_APPS") / (name + ".exe");
}

fs::path programPath(const std::string& name)
{
    return environmentPath("ORVELL_TEST_BIN") / (name + ".exe");
}

std::string readFile(const fs::path& path)
{
    // Binary mode keeps the bytes exactly as stored, with no CRLF translation.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    // Missing parent folders are created, and trunc drops any earlier longer content.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> faultRequests()
{
    // A missing log opens a failed stream, which yields no lines and so an empty list.
    std::ifstream in(testServers().faultLog);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

CapturedStdout::CapturedStdout()
{
    static int counter = 0;
    // The pid and a per-process counter keep the file name unique among captures of this program
    // and of other test programs running at the same time.
    file_ = fs::temp_directory_path() / ("orvell-stdout-" + std::to_string(_getpid()) + "-" +
                                         std::to_string(++counter) + ".txt");
    // Text already buffered by stdio is flushed before the switch, so it does not end up in the
    // capture.
    std::fflush(stdout);
    saved_ = _dup(1);
    const int fd = _wopen(file_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    if (fd < 0 || saved_ < 0)
        throw std::runtime_error("cannot capture standard output");
    // Descriptor 1 now refers to the file. The temporary descriptor can be closed because dup2
    // made its own.
    _dup2(fd, 1);
    _close(fd);
}

CapturedStdout::~CapturedStdout()
{
    restore();
}

void CapturedStdout::restore()
{
    // saved_ is -1 after the first restore. The destructor after text() therefore does nothing,
    // and text() can be called again for the same text.
    if (saved_ < 0)
        return;
    // Flushed again so stdio output written during the capture reaches the file before it is read.
    std::fflush(stdout);
    _dup2(saved_, 1);
    _close(saved_);
    saved_ = -1;
    text_ = readFile(file_);
    fs::remove(file_);
}

std::string CapturedStdout::text()
{
    restore();
    return text_;
}

namespace {

// A file handle that the started process inherits as its standard output or error.
HANDLE inheritableFile(const fs::path& path)
{
    // Inheritable, because runProcess starts the child with handle inheritance on. CREATE_ALWAYS
    // empties any file already there.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create " + path.string());
    return file;
}

std::wstring upper(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(towupper(c));
    return text;
}

// The current environment with the changes applied, as a block of NUL-terminated entries.
std::wstring environmentBlock(const EnvironmentChanges& changes)
{
    std::vector<std::wstring> entries;
    wchar_t* current = GetEnvironmentStringsW();
    for (const wchar_t* p = current; *p; p += wcslen(p) + 1)
        entries.emplace_back(p);
    FreeEnvironmentStringsW(current);
    for (const auto& [name, value] : changes) {
        std::erase_if(entries, [&](const std::wstring& entry) {
            // The '=' is searched from index 1 because Windows keeps hidden entries whose name
            // itself starts with '='.
            const size_t eq = entry.find(L'=', 1);
            // Every entry whose name matches in any case is removed before the new one is
            // appended. {L"Path", L"x"} replaces "PATH=..." with "Path=x", and a nullopt value
            // only removes.
            return eq != std::wstring::npos && upper(entry.substr(0, eq)) == upper(name);
        });
        if (value)
            entries.push_back(name + L"=" + *value);
    }
    std::wstring block;
    for (const std::wstring& entry : entries)
        block += entry + L'\0';
    // Each entry already ends in its own NUL; the extra NUL ends the block.
    return block + L'\0';
}

}  // namespace

ProcessResult runProcess(const fs::path& program, const std::wstring& commandLine,
                         const EnvironmentChanges& environment, const fs::path& currentDirectory)
{
    static int counter = 0;
    const fs::path base = fs::temp_directory_path() /
                          ("orvell-process-" + std::to_string(_getpid()) + "-" + std::to_string(++counter));
    const fs::path outPath = base.string() + ".out";
    const fs::path errPath = base.string() + ".err";
    const HANDLE out = inheritableFile(outPath);
    const HANDLE err = inheritableFile(errPath);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    std::wstring line = commandLine;
    std::wstring block = environmentBlock(environment);
    // A lambda, so that the same call can be repeated once below.
    const auto start = [&] {
        return CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                              block.data(), currentDirectory.empty() ? nullptr : currentDirectory.c_str(), &startup,
                              &info);
    };
    // Wine failed a start of the Updater once in a full run with ERROR_INTERNAL_ERROR, before
    // the program ran at all; that is Wine's, not the program's, so it is tried once more.
    BOOL started = start();
    if (!started && GetLastError() == ERROR_INTERNAL_ERROR) {
        // The command line is copied again before the retry because CreateProcessW may have
        // changed the buffer.
        line = commandLine;
        started = start();
    }
    // The parent's copies are closed once the child holds its own (or the start failed), so
    // reading the files later sees all the child wrote.
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + program.string() + ": error " + std::to_string(GetLastError()));

    ProcessResult result;
    // On timeout the process is killed with code 1 and the test fails, but the output so far is
    // still collected.
    if (WaitForSingleObject(info.hProcess, 120000) != WAIT_OBJECT_0) {
        TerminateProcess(info.hProcess, 1);
        ADD_FAILURE() << program.string() << " did not end within two minutes";
    }
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    result.exitCode = code;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
}

std::wstring base64(const std::string& bytes)
{
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    DWORD length = 0;
    // The first call, without a buffer, asks only for the length including the terminating null.
    // The second sets length to the characters written without it, and resize drops that null.
    if (!CryptBinaryToStringW(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &length))
        throw std::runtime_error("Base64 length query failed");
    std::wstring text(length, L'\0');
    if (!CryptBinaryToStringW(data, static_cast<DWORD>(bytes.size()), flags, text.data(), &length))
        throw std::runtime_error("Base64 conversion failed");
    text.resize(length);
    return text;
}

void setLastWrite(const fs::path& path, long long offsetFromNow)
{
    const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path.string());
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    // FILETIME is a 64-bit count of 100-ns units, and the offset is added as a signed value:
    // -kHour gives one hour ago.
    t.QuadPart = static_cast<ULONGLONG>(static_cast<LONGLONG>(t.QuadPart) + offsetFromNow);
    const FILETIME time{t.LowPart, t.HighPart};
    // Only the last-write time is set; the null pointers leave the creation and access times
    // unchanged.
    SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
}

std::string jsonText(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        // Only backslash and quotation mark get a backslash; every other byte is copied unchanged.
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string ascii(const std::wstring& text)
{
    // Each UTF-16 unit keeps only its low 8 bits.
    return std::string(text.begin(), text.end());
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // High nibble first: byte 0xE9 gives "e9".
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace testing_support
