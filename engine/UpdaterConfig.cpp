#include "UpdaterConfig.h"

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>

namespace {

using WideDocument = rapidjson::GenericDocument<rapidjson::UTF16<wchar_t>>;
using WideValue = WideDocument::ValueType;

// The first member named `key`, or null.
const WideValue* member(const WideValue& object, const wchar_t* key)
{
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// A JSON string up to its first NUL unit.
std::wstring text(const WideValue& value)
{
    return std::wstring(value.GetString());
}

}  // namespace

bool parseConfig(UpdaterConfig& config, const wchar_t* json)
{
    // Iteratively, not on the thread's stack: a deeply nested text must not end the process.
    WideDocument document;
    document.Parse<rapidjson::kParseIterativeFlag>(json);
    if (document.HasParseError() || !document.IsObject())
        return false;

    // Each reader takes its key when it is present with its kind; false means "not taken".
    auto takeText = [&](const wchar_t* key, std::wstring& field) {
        const WideValue* value = member(document, key);
        if (!value || !value->IsString())
            return false;
        field = text(*value);
        return true;
    };
    auto takeBool = [&](const wchar_t* key, bool& field) {
        const WideValue* value = member(document, key);
        if (!value || !value->IsBool())
            return false;
        field = value->GetBool();
        return true;
    };

    // The reading order is the order in which the service writes the keys.
    if (const WideValue* pid = member(document, L"pid"); pid && pid->IsUint())
        config.pid = pid->GetUint();
    if (const WideValue* files = member(document, L"files"); files && files->IsArray()) {
        for (const WideValue& element : files->GetArray())
            if (element.IsString())
                config.files.push_back(text(element));
    }
    if (!takeText(L"server", config.server))
        return false;
    takeText(L"appFolder", config.appFolder);
    if (!takeText(L"relativeAppPath", config.relativeAppPath))
        return false;
    if (!takeText(L"login", config.login))
        return false;
    if (!takeText(L"password", config.password))
        return false;
    takeText(L"version", config.version);
    if (!takeText(L"versionFile", config.versionFile))
        return false;
    takeText(L"tempFolder", config.tempFolder);
    const WideValue* useGUI = member(document, L"useGUI");
    if (!useGUI || !useGUI->IsInt())
        return false;
    config.useGUI = useGUI->GetInt();
    takeBool(L"autoUpdate", config.autoUpdate);
    takeBool(L"serverOneVersion", config.serverOneVersion);
    takeBool(L"useLatest", config.useLatest);
    takeBool(L"enableUpdate", config.enableUpdate);
    takeText(L"updaterPath", config.updaterPath);
    return true;
}
