// bare_install: the file calls of an installation that replaces files, and nothing else, as the
// yardstick of tools/bench-update's many-files mode.
//
//   bare_install SOURCE APP
//
// For each file of the folder SOURCE, in name order, one file after another: CopyFileW beside
// its place in the folder APP (as "~bare-copy.tmp"), open the copy and FlushFileBuffers,
// MoveFileExW of the installed APP\NAME into the side folder APP\~bare-side with
// MOVEFILE_WRITE_THROUGH, and MoveFileExW of the copy to APP\NAME with MOVEFILE_WRITE_THROUGH.
// Every file of SOURCE must stand in APP already. At the end one line goes to standard output:
//
//   files=N total_s=S moves_s=S
//
// the time of the whole loop and the part of it spent in the two moves.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int fail(const char* what, const std::wstring& path)
{
    std::fprintf(stderr, "bare_install: %s %ls: error %lu\n", what, path.c_str(), GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        std::fputs("usage: bare_install SOURCE APP\n", stderr);
        return 2;
    }
    const std::wstring source = argv[1];
    const std::wstring app = argv[2];
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW((source + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return fail("cannot list", source);
    do
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());

    const std::wstring side = app + L"\\~bare-side";
    const std::wstring copy = app + L"\\~bare-copy.tmp";
    if (!CreateDirectoryW(side.c_str(), nullptr))
        return fail("cannot create", side);
    LARGE_INTEGER start, end, beforeMoves, afterMoves;
    double moves = 0;
    QueryPerformanceCounter(&start);
    for (const std::wstring& name : names) {
        const std::wstring installed = app + L"\\" + name;
        if (!CopyFileW((source + L"\\" + name).c_str(), copy.c_str(), FALSE))
            return fail("cannot copy to", copy);
        const HANDLE file = CreateFileW(copy.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE || !FlushFileBuffers(file))
            return fail("cannot flush", copy);
        CloseHandle(file);
        QueryPerformanceCounter(&beforeMoves);
        if (!MoveFileExW(installed.c_str(), (side + L"\\" + name).c_str(), MOVEFILE_WRITE_THROUGH))
            return fail("cannot set aside", installed);
        if (!MoveFileExW(copy.c_str(), installed.c_str(), MOVEFILE_WRITE_THROUGH))
            return fail("cannot move in", installed);
        QueryPerformanceCounter(&afterMoves);
        moves += seconds(beforeMoves, afterMoves);
    }
    QueryPerformanceCounter(&end);
    std::printf("files=%zu total_s=%.3f moves_s=%.3f\n", names.size(), seconds(start, end), moves);
    return 0;
}
