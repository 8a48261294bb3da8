#include "ConfigHandover.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <wincrypt.h>

#include <string>
#include <vector>

namespace {

using WideEncoding = rapidjson::UTF16<wchar_t>;
using WideBuffer = rapidjson::GenericStringBuffer<WideEncoding>;
using WideWriter = rapidjson::Writer<WideBuffer, WideEncoding, WideEncoding>;

// The platform's limit of a command line, its terminating NUL included. Not every platform
// refuses a longer one: some hand the program a cut line, which would not decode.
constexpr size_t kCommandLineLimit = 32767;

// Standard Base64 of `bytes` in one line, as the platform's conversion writes it; false when
// the conversion fails.
bool base64OneLine(const std::vector<BYTE>& bytes, std::wstring& text)
{
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    const auto size = static_cast<DWORD>(bytes.size());
    DWORD length = 0;  // counts the terminating NUL
    if (!CryptBinaryToStringW(bytes.data(), size, flags, nullptr, &length) || length == 0)
        return false;
    std::vector<wchar_t> buffer(length, L'\0');
    if (!CryptBinaryToStringW(bytes.data(), size, flags, buffer.data(), &length))
        return false;
    text.assign(buffer.data());  // up to the terminating NUL
    return true;
}

}  // namespace

std::wstring writeConfigJson(const UpdaterConfig& config)
{
    WideBuffer buffer;
    WideWriter writer(buffer);
    // Every text goes in as a C string, so that a value ends at its first NUL unit.
    auto text = [&](const wchar_t* key, const std::wstring& value) {
        writer.Key(key);
        writer.String(value.c_str());
    };
    auto flag = [&](const wchar_t* key, bool value) {
        writer.Key(key);
        writer.Bool(value);
    };

    writer.StartObject();
    writer.Key(L"pid");
    writer.Uint(config.pid);
    writer.Key(L"files");
    writer.StartArray();
    for (const std::wstring& file : config.files)
        writer.String(file.c_str());
    writer.EndArray();
    text(L"server", config.server);
    text(L"appFolder", config.appFolder);
    text(L"relativeAppPath", config.relativeAppPath);
    text(L"login", config.login);
    text(L"password", config.password);
    text(L"version", config.version);
    text(L"versionFile", config.versionFile);
    text(L"tempFolder", config.tempFolder);
    writer.Key(L"useGUI");
    writer.Int(config.useGUI);
    flag(L"autoUpdate", config.autoUpdate);
    flag(L"serverOneVersion", config.serverOneVersion);
    flag(L"useLatest", config.useLatest);
    flag(L"enableUpdate", config.enableUpdate);
    text(L"updaterPath", config.updaterPath);
    writer.EndObject();
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

std::wstring updaterCommandLine(const UpdaterConfig& config)
{
    const std::wstring json = writeConfigJson(config);
    std::vector<BYTE> bytes(json.size() * 2);
    for (size_t i = 0; i < json.size(); ++i) {  // UTF-16LE, low byte first
        bytes[2 * i] = static_cast<BYTE>(json[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(json[i] >> 8);
    }
    std::wstring encoded;
    if (!base64OneLine(bytes, encoded))
        return {};
    return L"\"" + encoded + L"\"";
}

bool launchUpdater(const UpdateCheck& check, HANDLE token, ChildStartup& startup, PROCESS_INFORMATION& processInfo)
{
    std::wstring commandLine = updaterCommandLine(check.config);
    if (commandLine.empty() || commandLine.size() >= kCommandLineLimit)
        return false;
    PROCESS_INFORMATION started{};
    // The command line goes in a writable buffer: the platform may write into it.
    if (!CreateProcessAsUserW(token, check.config.updaterPath.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                              kChildCreationFlags, nullptr, nullptr, &startup.StartupInfo, &started))
        return false;
    processInfo = started;
    return true;
}
