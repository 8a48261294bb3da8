#include "UpdateGate.h"

#include "ProductVersion.h"
#include "ServiceFolder.h"
#include "UpdateSession.h"

#include <curl/curl.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <limits>
#include <memory>
#include <share.h>

namespace {

// The gate runs on the supervision thread: while it waits for the server the service can
// neither start the application nor answer a stop. The version file is small.
constexpr long kVersionFileSeconds = 10;

using FileHandle = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// An 8-bit path as the system's file functions would read it.
std::wstring fileApiText(const char* text)
{
    const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int length = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, text, -1, wide.data(), length);
    wide.resize(static_cast<size_t>(length) - 1);
    return wide;
}

// `relativePath` below the folder two levels above this program's executable file.
std::wstring belowServiceFolder(const char* relativePath)
{
    return serviceFolder() + L"\\" + fileApiText(relativePath);
}

// Whether anything, file or folder, is at `path`. A path that cannot be examined counts as
// nothing there: the gate then ends like it does for a missing file.
bool somethingAt(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Every byte of the file as one UTF-16 unit of the same value, CR LF read as LF (text mode).
// A file that cannot be opened gives an empty text.
std::wstring readUnits(std::FILE* file)
{
    std::wstring text;
    if (!file)
        return text;
    unsigned char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        text.append(chunk, chunk + n);
    return text;
}

// `name` made absolute against the working directory; empty when that fails.
std::wstring absolutePath(const wchar_t* name)
{
    const DWORD needed = GetFullPathNameW(name, 0, nullptr, nullptr);
    if (needed == 0)
        return {};
    std::wstring path(needed, L'\0');
    const DWORD length = GetFullPathNameW(name, needed, path.data(), nullptr);
    if (length == 0 || length >= needed)
        return {};
    path.resize(length);
    return path;
}

// The server's version counts as newer when the first differing pair of the first, second and
// fourth numbers is greater on the server's side; the third numbers are not compared.
bool serverIsNewer(const VersionNumbers& local, const VersionNumbers& remote)
{
    for (size_t i : {0u, 1u, 3u})
        if (local[i] != remote[i])
            return remote[i] > local[i];
    return false;
}

bool updateRequiredFor(const UpdateCheck& check)
{
    const VersionNumbers& local = check.localVersion;
    const VersionNumbers& remote = check.remoteVersion;
    const bool majorOrMinorDiffers = local[0] != remote[0] || local[1] != remote[1];
    return serverIsNewer(local, remote) && check.config.autoUpdate && (check.config.useLatest || majorOrMinorDiffers);
}

}  // namespace

void checkForUpdate(UpdateCheck& check, const char* configPath, const wchar_t* exeName)
{
    check.updateRequired = false;

    const std::wstring configFile = belowServiceFolder(configPath);
    if (!somethingAt(configFile))
        return;
    const FileHandle file(_wfsopen(configFile.c_str(), L"rt", _SH_DENYNO), &std::fclose);  // open until the gate ends
    if (!parseConfig(check.config, readUnits(file.get()).c_str()))
        return;
    if (!check.config.enableUpdate)
        return;
    if (check.config.updaterPath.empty() || !somethingAt(check.config.updaterPath))
        return;

    UpdateSession session(check.config);
    session.limits.totalSeconds = kVersionFileSeconds;
    curl_global_init(CURL_GLOBAL_DEFAULT);  // counted by libcurl; the service never cleans it up

    const std::wstring appPath = absolutePath(exeName);
    const size_t removed = check.config.relativeAppPath.size() + 1;
    if (appPath.empty() || removed > appPath.size())
        return;
    check.config.appFolder = appPath.substr(0, appPath.size() - removed);
    check.config.pid = GetCurrentProcessId();
    const std::wstring localText = readProductVersion(appPath, VersionQuery::Narrow);

    const std::string fetched = session.fetchLatestVersionFile();
    if (session.parseVersionFile(fetched.c_str()) < 0)  // read up to the first zero byte
        return;

    parseVersion(check.localVersion, localText);  // always four parts
    if (!parseVersion(check.remoteVersion, session.config.version))
        return;
    check.updateRequired = updateRequiredFor(check);
}

bool parseVersion(VersionNumbers& version, std::wstring text)
{
    const std::vector<std::wstring> parts = splitAtDots(text);
    if (parts.size() != version.size())
        return false;
    for (size_t i = 0; i < parts.size(); ++i) {
        // A base-10 conversion to a signed 32-bit number, held at the range's ends, of which
        // the low 16 bits count: 65536 reads 0, -1 reads 65535.
        long long value = std::wcstoll(parts[i].c_str(), nullptr, 10);
        if (value > std::numeric_limits<int32_t>::max())
            value = std::numeric_limits<int32_t>::max();
        if (value < std::numeric_limits<int32_t>::min())
            value = std::numeric_limits<int32_t>::min();
        version[i] = static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(value)));
    }
    return true;
}

std::vector<std::wstring> splitAtDots(const std::wstring& text)
{
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (size_t dot = text.find(L'.'); dot != std::wstring::npos; dot = text.find(L'.', start)) {
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}
