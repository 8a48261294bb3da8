// measure_launch: runs one program and reports what it cost.
//
//   measure_launch --stdout FILE [--stamped FILE2] PROGRAM ARGUMENT
//
// Starts PROGRAM (given apart as the application name) with the command line "ARGUMENT",
// exactly that text in double quotes, its standard output going straight into FILE, and waits
// for it. While it runs, its memory counters are sampled every few milliseconds; at the end
// one line goes to standard output:
//
//   exit=N elapsed_s=S peak_working_set=BYTES peak_pagefile=BYTES samples=N
//
// The peaks are the largest PeakWorkingSetSize and PeakPagefileUsage that GetProcessMemoryInfo
// reported for the program (they are high-water marks already; sampling only keeps the last one
// read before the program ended).
//
// With --stamped, a second thread follows FILE as it grows and writes each line into FILE2
// after the seconds since the start at which it was seen ("12.345678 text"), about a
// millisecond late at most. The program still writes into a plain file, so following it does
// not change what its writes cost.
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

double secondsSince(const LARGE_INTEGER& start)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

HANDLE inheritableFile(const wchar_t* path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Follows `path` until `done` is set and nothing more arrives, writing every line, stamped,
// into `out`.
void stampLines(const std::wstring& path, FILE* out, LARGE_INTEGER start, const std::atomic<bool>* done)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    static char buffer[1 << 16];
    std::string pending;
    for (;;) {
        const bool finished = done->load();  // read before the last look at the file
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof(buffer), &n, nullptr) || n == 0) {
            if (finished)
                break;
            Sleep(1);
            continue;
        }
        const double t = secondsSince(start);
        pending.append(buffer, n);
        size_t begin = 0;
        for (size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
            const size_t length = end > begin && pending[end - 1] == '\r' ? end - begin - 1 : end - begin;
            std::fprintf(out, "%.6f %.*s\n", t, static_cast<int>(length), pending.data() + begin);
        }
        pending.erase(0, begin);
    }
    if (!pending.empty())
        std::fprintf(out, "%.6f %s\n", secondsSince(start), pending.c_str());
    CloseHandle(file);
}

int usage()
{
    std::fputs("usage: measure_launch --stdout FILE [--stamped FILE2] PROGRAM ARGUMENT\n", stderr);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    int next = 1;
    const wchar_t* stdoutFile = nullptr;
    const wchar_t* stampedFile = nullptr;
    while (argc > next + 1 && argv[next][0] == L'-') {
        if (std::wcscmp(argv[next], L"--stdout") == 0)
            stdoutFile = argv[next + 1];
        else if (std::wcscmp(argv[next], L"--stamped") == 0)
            stampedFile = argv[next + 1];
        else
            return usage();
        next += 2;
    }
    if (argc != next + 2 || !stdoutFile)
        return usage();
    const std::wstring program = argv[next];
    std::wstring commandLine = L"\"" + std::wstring(argv[next + 1]) + L"\"";

    const HANDLE input = inheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE errors = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &errors, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    const HANDLE output = inheritableFile(stdoutFile, GENERIC_WRITE, CREATE_ALWAYS);
    if (output == INVALID_HANDLE_VALUE)
        return std::fprintf(stderr, "measure_launch: cannot write %ls\n", stdoutFile), 1;
    FILE* stamped = nullptr;
    if (stampedFile && !(stamped = _wfopen(stampedFile, L"w")))
        return std::fprintf(stderr, "measure_launch: cannot write %ls\n", stampedFile), 1;

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = errors;
    PROCESS_INFORMATION process{};
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return std::fprintf(stderr, "measure_launch: cannot start %ls (%lu)\n", program.c_str(), GetLastError()), 1;
    CloseHandle(process.hThread);
    CloseHandle(output);

    std::atomic<bool> ended{false};
    std::thread follower;
    if (stamped)
        follower = std::thread(stampLines, std::wstring(stdoutFile), stamped, start, &ended);

    PROCESS_MEMORY_COUNTERS peak{};
    int samples = 0;
    auto sample = [&] {
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof(counters);
        if (!GetProcessMemoryInfo(process.hProcess, &counters, sizeof(counters)))
            return;
        ++samples;
        if (counters.PeakWorkingSetSize > peak.PeakWorkingSetSize)
            peak.PeakWorkingSetSize = counters.PeakWorkingSetSize;
        if (counters.PeakPagefileUsage > peak.PeakPagefileUsage)
            peak.PeakPagefileUsage = counters.PeakPagefileUsage;
    };
    do
        sample();
    while (WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT);
    const double elapsed = secondsSince(start);

    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    if (follower.joinable()) {
        ended = true;
        follower.join();
        std::fclose(stamped);
    }
    std::printf("exit=%lu elapsed_s=%.3f peak_working_set=%llu peak_pagefile=%llu samples=%d\n", exitCode, elapsed,
                static_cast<unsigned long long>(peak.PeakWorkingSetSize),
                static_cast<unsigned long long>(peak.PeakPagefileUsage), samples);
    return 0;
}
