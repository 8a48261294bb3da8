#pragma once

#include <string>

// The full form of a path as every Windows file function resolves it (GetFullPathNameW): made
// absolute against the current directory, separators made backslashes, "." and ".." elements
// and each element's trailing dots and spaces dropped. Raises filesystem_error on failure.
std::wstring fullPathName(const std::wstring& path);

// The name by which Windows finds a path: its full form, with the part that exists in its long
// form (no 8.3 short names). Two names of one file differ only in letter case then. Raises
// filesystem_error when the full form cannot be made.
std::wstring windowsName(const std::wstring& path);

// Orders names as Windows compares names of files: ordinal, without regard to case (the
// system's own upper-casing).
struct WindowsNameLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// Whether two paths name the same file as Windows finds it: their Windows names, equal
// without regard to case.
bool sameWindowsName(const std::wstring& a, const std::wstring& b);
