#include "PathRules.h"

#include <string>
#include <string_view>

namespace {

wchar_t upperAscii(wchar_t c)
{
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// Windows takes an element as a device by what stands before its first dot, trailing spaces
// dropped: "nul", "NUL.txt" and "Com1 .log" all name a device, in every folder.
bool isDeviceName(const std::wstring& element)
{
    std::wstring base = element.substr(0, element.find(L'.'));
    base.erase(base.find_last_not_of(L' ') + 1);
    for (wchar_t& c : base)
        c = upperAscii(c);
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL")
        return true;
    if (base.size() != 4 || (base.compare(0, 3, L"COM") != 0 && base.compare(0, 3, L"LPT") != 0))
        return false;
    const wchar_t number = base[3];
    return (number >= L'0' && number <= L'9') || number == L'\u00B9' || number == L'\u00B2' || number == L'\u00B3';
}

bool isUnsafeElement(const std::wstring& element)
{
    // Doubled separators, the end of a folder entry's name, and "." (the folder itself, as
    // some zip writers begin their names): nothing that Windows reads as another file.
    if (element.empty() || element == L".")
        return false;
    for (const wchar_t c : element)
        if (c < 0x20 || std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos)
            return true;
    if (element.back() == L'.' || element.back() == L' ')  // ".." among them
        return true;
    return isDeviceName(element) || isSideFileName(element);
}

}  // namespace

bool isUnsafeName(const std::filesystem::path& name)
{
    const std::wstring& text = name.native();
    // A root directory or a share ("\\server\share"); a drive has its ":" in the first element.
    if (!text.empty() && (text.front() == L'\\' || text.front() == L'/'))
        return true;
    for (size_t begin = 0;;) {
        const size_t end = text.find_first_of(L"\\/", begin);
        if (isUnsafeElement(text.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin)))
            return true;
        if (end == std::wstring::npos)
            return false;
        begin = end + 1;
    }
}

bool isSideFileName(const std::wstring& element)
{
    const std::wstring_view prefix(kSideFilePrefix);
    if (element.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (upperAscii(element[i]) != upperAscii(prefix[i]))
            return false;
    return true;
}
