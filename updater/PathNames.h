#pragma once

#include <string>

// The full form of a path as every Windows file function resolves it (GetFullPathNameW): made
// absolute against the current directory, separators made backslashes, "." and ".." elements
// and each element's trailing dots and spaces dropped. Raises filesystem_error on failure.
std::wstring fullPathName(const std::wstring& path);

// Whether two paths name the same file as Windows finds it: their full forms, with the part
// of each that exists in its long form (no 8.3 short names), equal without regard to case.
bool sameWindowsName(const std::wstring& a, const std::wstring& b);
