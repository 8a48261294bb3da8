#pragma once

#include <string>

// The configuration JSON from argument 0: its Base64 text (line feeds, carriage returns and
// spaces left out) decoded, and the bytes read as UTF-16 units (an odd last byte dropped).
// Throws std::runtime_error with an empty message when the text is not Base64.
std::wstring decodeConfigArgument(const std::wstring& argument);
