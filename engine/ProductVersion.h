#pragma once

#include <string>

// The product version of an executable file (not its file version) as "a.b.c.d", or
// "0.0.0.0" when the file has no readable version resource or one larger than 2048 bytes.
std::wstring readProductVersion(const std::wstring& path);
