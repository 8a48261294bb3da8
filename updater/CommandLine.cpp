/*
 * Turns the Base64 configuration argument into UTF-16 text using the Windows string decoder.
 */
#include "CommandLine.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <stdexcept>
#include <vector>

std::wstring decodeConfigArgument(const std::wstring& argument)
{
    std::wstring text;
    for (wchar_t c : argument)
        if (c != L'\n' && c != L'\r' && c != L' ')
            text.push_back(c);

    // The first call passes no buffer and only reports the byte count; the second call fills the
    // buffer and sets size to the bytes it wrote.
    DWORD size = 0;
    if (!CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr))
        throw std::runtime_error("");
    std::vector<BYTE> bytes(size, 0);
    if (!CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, bytes.data(), &size,
                              nullptr, nullptr))
        throw std::runtime_error("");

    // For example, 7 bytes give 3 units.
    std::wstring decoded(size / 2, L'\0');
    std::memcpy(decoded.data(), bytes.data(), decoded.size() * sizeof(wchar_t));
    return decoded;
}
