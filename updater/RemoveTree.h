#pragma once

#include <functional>
#include <string>

// Tells whether a folder met during a removal is a link (a junction, a directory symbolic
// link or any other reparse point), from its path and the attributes read through a handle
// opened on the folder itself, not on what it points to.
using LinkTest = std::function<bool(const std::wstring& path, unsigned long attributes)>;

// The file system's own mark: FILE_ATTRIBUTE_REPARSE_POINT.
bool isReparsePoint(const std::wstring& path, unsigned long attributes);

// Removes `path` with everything in it without following links: a link, the path itself or
// one at any depth below it, is removed as the link, and what it points to stays untouched.
// A path that does not exist is no error. Stops at the first entry that cannot be removed
// (in use, read-only, access denied) and raises filesystem_error with its path.
void removeTree(const std::wstring& path, const LinkTest& isLink = isReparsePoint);
