#include "TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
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
    return std::wstring(ascii.begin(), ascii.end());
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        throw std::runtime_error(std::string(name) + " is not set: run the tests through tools/test");
    return value;
}

TestServers loadServers()
{
    std::ifstream in(fs::path(environment("ORVELL_TEST_SERVERS")));
    if (!in)
        throw std::runtime_error("the test servers are not running (no servers.env)");
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    TestServers servers;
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
    static const TestServers servers = loadServers();
    return servers;
}

fs::path testWorkDir()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':')
            c = '_';
    const fs::path dir = fs::path(environment("ORVELL_TEST_WORK")) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

fs::path testZips()
{
    return fs::path(environment("ORVELL_TEST_ZIPS"));
}

fs::path testApp(const std::string& name)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path() / (name + ".exe");
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> faultRequests()
{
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
    file_ = fs::temp_directory_path() / ("orvell-stdout-" + std::to_string(_getpid()) + "-" +
                                         std::to_string(++counter) + ".txt");
    std::fflush(stdout);
    saved_ = _dup(1);
    const int fd = _wopen(file_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    if (fd < 0 || saved_ < 0)
        throw std::runtime_error("cannot capture standard output");
    _dup2(fd, 1);
    _close(fd);
}

CapturedStdout::~CapturedStdout()
{
    restore();
}

void CapturedStdout::restore()
{
    if (saved_ < 0)
        return;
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

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace testing_support
