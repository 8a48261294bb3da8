#include "UpdateSession.h"

#include <rapidjson/document.h>

namespace {

// Bytes of the version file become UTF-16 units by sign extension: 0xC3 gives U+FFC3.
std::wstring widenBytes(const char* bytes)
{
    std::wstring wide;
    for (const char* p = bytes; *p; ++p)
        wide.push_back(static_cast<wchar_t>(static_cast<signed char>(*p)));
    return wide;
}

}  // namespace

int32_t UpdateSession::parseVersionFile(std::string text)
{
    // Iteratively, not on the thread's stack: the text comes from the server, and a deeply
    // nested one would otherwise end the process. Same grammar, same results.
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
    if (document.HasParseError())
        return -1;
    if (!document.IsObject())
        return -2;
    const auto version = document.FindMember("Version");
    const auto files = document.FindMember("Files");
    if (version == document.MemberEnd() || files == document.MemberEnd() || !files->value.IsArray())
        return -2;
    // Values that are not texts are not read as texts: such a document is rejected whole,
    // before anything in the session changes.
    if (!version->value.IsString())
        return -2;
    for (const auto& name : files->value.GetArray())
        if (!name.IsString())
            return -2;

    config.version = widenBytes(version->value.GetString());
    for (const auto& name : files->value.GetArray())
        serverFiles.push_back(widenBytes(name.GetString()));
    return 0;
}
