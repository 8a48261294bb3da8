#pragma once

#include <filesystem>
#include <string>

// The beginning of the name of the copy that replaces an installed file, written beside it
// until it is moved into place. An installation removes what earlier runs left of such copies,
// so no file of an update may have such a name (see isUnsafeName).
inline constexpr wchar_t kSideFilePrefix[] = L"~orlens-side-";

// Whether one element of a path is named as a side file: it begins with kSideFilePrefix, in
// any case.
bool isSideFileName(const std::wstring& element);

// A relative name that is not safe to join to a folder, whether it comes from the version file
// or from a zip entry. Refused are names that lead out of the folder (a drive or share, a
// leading separator, a parent-folder element) and names that Windows reads as something other
// than the file they spell: an element that is a device (CON, PRN, AUX, NUL, COM0-COM9,
// LPT0-LPT9, in any case, with any extension; also COM and LPT with a superscript 1, 2 or 3),
// that holds a ":" (a drive or a stream), that ends in a dot or a space (Windows drops them),
// or that holds < > " | ? * or a control character; and an element named as a side file of an
// installation (isSideFileName), which an installation would remove. Slashes and backslashes both separate
// elements; an empty name and a "." element (the folder itself) are safe.
bool isUnsafeName(const std::filesystem::path& name);
