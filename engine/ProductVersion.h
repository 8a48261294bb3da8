#pragma once

#include <string>

// Which form of the version query reads the fixed file information: the Updater asks with the
// wide form, the service with the narrow one. Both give the same record.
enum class VersionQuery { Wide, Narrow };

// The product version of an executable file (not its file version) as "a.b.c.d", or
// "0.0.0.0" when the file has no readable version resource or one larger than 2048 bytes.
std::wstring readProductVersion(const std::wstring& path, VersionQuery query = VersionQuery::Wide);
