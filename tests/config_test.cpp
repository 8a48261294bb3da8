// The configuration reader: which keys it takes, in which order, and what a failure leaves.
#include "ConfigFields.h"
#include "UpdaterConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using testing_support::configFields;

// A record whose every field differs from what the documents below hold, so that "unchanged"
// and "taken" can be told apart.
UpdaterConfig sentinel()
{
    UpdaterConfig c;
    c.pid = 7;
    c.versionFile = L"vf0";
    c.files = {L"f0"};
    c.server = L"s0";
    c.appFolder = L"a0";
    c.relativeAppPath = L"r0";
    c.login = L"l0";
    c.password = L"p0";
    c.version = L"v0";
    c.tempFolder = L"t0";
    c.updaterPath = L"u0";
    c.useGUI = 9;
    c.autoUpdate = false;
    c.serverOneVersion = true;
    c.useLatest = false;
    c.enableUpdate = true;
    return c;
}

// The sixteen keys in reading order, each with the value of the complete document and what
// taking it does to a record.
struct Key {
    std::wstring name;
    std::wstring value;
    std::function<void(UpdaterConfig&)> take;
};

const std::vector<Key>& keys()
{
    static const std::vector<Key> table = {
        {L"pid", L"42", [](UpdaterConfig& c) { c.pid = 42; }},
        {L"files", L"[\"a\",\"b\"]", [](UpdaterConfig& c) { c.files.insert(c.files.end(), {L"a", L"b"}); }},
        {L"server", L"\"http://s\"", [](UpdaterConfig& c) { c.server = L"http://s"; }},
        {L"appFolder", L"\"C:\\\\App\"", [](UpdaterConfig& c) { c.appFolder = L"C:\\App"; }},
        {L"relativeAppPath", L"\"app.exe\"", [](UpdaterConfig& c) { c.relativeAppPath = L"app.exe"; }},
        {L"login", L"\"user\"", [](UpdaterConfig& c) { c.login = L"user"; }},
        {L"password", L"\"pw\"", [](UpdaterConfig& c) { c.password = L"pw"; }},
        {L"version", L"\"2.0\"", [](UpdaterConfig& c) { c.version = L"2.0"; }},
        {L"versionFile", L"\"version.json\"", [](UpdaterConfig& c) { c.versionFile = L"version.json"; }},
        {L"tempFolder", L"\"C:\\\\T\"", [](UpdaterConfig& c) { c.tempFolder = L"C:\\T"; }},
        {L"useGUI", L"1", [](UpdaterConfig& c) { c.useGUI = 1; }},
        {L"autoUpdate", L"true", [](UpdaterConfig& c) { c.autoUpdate = true; }},
        {L"serverOneVersion", L"false", [](UpdaterConfig& c) { c.serverOneVersion = false; }},
        {L"useLatest", L"true", [](UpdaterConfig& c) { c.useLatest = true; }},
        {L"enableUpdate", L"false", [](UpdaterConfig& c) { c.enableUpdate = false; }},
        {L"updaterPath", L"\"C:\\\\u.exe\"", [](UpdaterConfig& c) { c.updaterPath = L"C:\\u.exe"; }},
    };
    return table;
}

// The complete document, members written in reverse reading order (the order in the text
// must not matter), with one member replaced (`value`) or left out (`value` empty).
std::wstring document(const std::wstring& changedKey = L"", const std::wstring& value = L"")
{
    std::wstring json = L"{";
    for (auto key = keys().rbegin(); key != keys().rend(); ++key) {
        std::wstring v = key->value;
        if (key->name == changedKey) {
            if (value.empty())
                continue;
            v = value;
        }
        if (json.size() > 1)
            json += L",";
        json += L"\"" + key->name + L"\":" + v;
    }
    return json + L"}";
}

// The sentinel with the keys before `key` taken (all when `key` is empty), `key` itself not.
UpdaterConfig takenUpTo(const std::wstring& key)
{
    UpdaterConfig expected = sentinel();
    for (const Key& k : keys()) {
        if (k.name == key)
            break;
        k.take(expected);
    }
    return expected;
}

UpdaterConfig allTakenBut(const std::wstring& key)
{
    UpdaterConfig expected = sentinel();
    for (const Key& k : keys())
        if (k.name != key)
            k.take(expected);
    return expected;
}

TEST(ParseConfig, CompleteDocumentTakesEveryKey)
{
    UpdaterConfig config = sentinel();
    EXPECT_TRUE(parseConfig(config, document().c_str()));
    EXPECT_EQ(configFields(config), configFields(takenUpTo(L"")));
}

// Texts that are not one JSON object: false, record untouched.
TEST(ParseConfig, RejectedTextsLeaveTheRecordUnchanged)
{
    const std::wstring full = document();
    const std::vector<std::pair<const char*, std::wstring>> cases = {
        {"empty text", L""},
        {"only whitespace", L" \t\r\n"},
        {"root array holding the object", L"[" + full + L"]"},
        {"root string", L"\"text\""},
        {"root number", L"12"},
        {"root true", L"true"},
        {"root null", L"null"},
        {"second object after the first", full + L"{}"},
        {"character after the object", full + L" x"},
        {"ends at a NUL before the closing brace", full.substr(0, full.size() - 1) + L'\0' + L"}"},
        {"byte-order mark", L"\xFEFF" + full},
        {"comment", L"/* c */" + full},
        {"trailing comma", full.substr(0, full.size() - 1) + L",}"},
        {"form feed as whitespace", L"\f" + full},
    };
    for (const auto& [label, text] : cases) {
        SCOPED_TRACE(label);
        UpdaterConfig config = sentinel();
        EXPECT_FALSE(parseConfig(config, text.c_str()));
        EXPECT_EQ(configFields(config), configFields(sentinel()));
    }
}

// Nesting far deeper than a thread's stack could take when parsed recursively: the text is
// read or refused like any other.
TEST(ParseConfig, DeeplyNested)
{
    const size_t depth = 200000;
    const std::wstring open(depth, L'['), close(depth, L']');
    const std::wstring full = document();
    UpdaterConfig config = sentinel();
    EXPECT_TRUE(parseConfig(config, (L"{\"deep\":" + open + close + L"," + full.substr(1)).c_str()));
    EXPECT_EQ(configFields(config), configFields(takenUpTo(L"")));

    config = sentinel();
    EXPECT_FALSE(parseConfig(config, (L"{\"deep\":" + open).c_str()));
    EXPECT_EQ(configFields(config), configFields(sentinel()));
}

TEST(ParseConfig, EmptyObjectFailsAndChangesNothing)
{
    UpdaterConfig config = sentinel();
    EXPECT_FALSE(parseConfig(config, L"{}"));
    EXPECT_EQ(configFields(config), configFields(sentinel()));
}

// A required key that is absent or of another kind fails the read at once: the keys before it
// in reading order are applied, the ones after it are not read.
TEST(ParseConfig, RequiredKeyAbsentOrOfAnotherKind)
{
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"server", L""},           {L"server", L"5"},          {L"server", L"null"},
        {L"relativeAppPath", L""},  {L"relativeAppPath", L"[]"}, {L"login", L""},
        {L"login", L"true"},        {L"password", L""},          {L"password", L"{}"},
        {L"versionFile", L""},      {L"versionFile", L"1"},      {L"useGUI", L""},
        {L"useGUI", L"true"},       {L"useGUI", L"1.5"},         {L"useGUI", L"5.0"},
        {L"useGUI", L"5e0"},        {L"useGUI", L"2147483648"},  {L"useGUI", L"-2147483649"},
        {L"useGUI", L"\"1\""},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(std::wstring(key + L" = " + (value.empty() ? L"(absent)" : value)));
        UpdaterConfig config = sentinel();
        EXPECT_FALSE(parseConfig(config, document(key, value).c_str()));
        EXPECT_EQ(configFields(config), configFields(takenUpTo(key)));
    }
}

// An optional key that is absent or of another kind keeps its field; the read still succeeds.
TEST(ParseConfig, OptionalKeyAbsentOrOfAnotherKind)
{
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"pid", L""},          {L"pid", L"-5"},           {L"pid", L"4294967296"}, {L"pid", L"12.5"},
        {L"pid", L"\"42\""},    {L"files", L""},           {L"files", L"\"a\""},    {L"appFolder", L""},
        {L"appFolder", L"1"},   {L"version", L"false"},    {L"tempFolder", L"[]"},  {L"autoUpdate", L"1"},
        {L"autoUpdate", L"\"true\""}, {L"serverOneVersion", L""}, {L"useLatest", L"null"},
        {L"enableUpdate", L"0"}, {L"updaterPath", L""},    {L"updaterPath", L"{}"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(std::wstring(key + L" = " + (value.empty() ? L"(absent)" : value)));
        UpdaterConfig config = sentinel();
        EXPECT_TRUE(parseConfig(config, document(key, value).c_str()));
        EXPECT_EQ(configFields(config), configFields(allTakenBut(key)));
    }
}

// Values at the edges of their kinds, and how texts are taken.
TEST(ParseConfig, ValuesThatAreTaken)
{
    struct Case {
        const char* label;
        std::wstring key;
        std::wstring value;
        std::function<void(UpdaterConfig&)> expect;
    };
    const std::vector<Case> cases = {
        {"useGUI -1", L"useGUI", L"-1", [](UpdaterConfig& c) { c.useGUI = -1; }},
        {"useGUI lowest", L"useGUI", L"-2147483648", [](UpdaterConfig& c) { c.useGUI = INT32_MIN; }},
        {"pid highest", L"pid", L"4294967295", [](UpdaterConfig& c) { c.pid = 4294967295u; }},
        {"pid 0", L"pid", L"0", [](UpdaterConfig& c) { c.pid = 0; }},
        {"empty login", L"login", L"\"\"", [](UpdaterConfig& c) { c.login.clear(); }},
        {"escaped NUL ends the value", L"server", L"\"ab\\u0000cd\"", [](UpdaterConfig& c) { c.server = L"ab"; }},
        {"escapes and non-ASCII", L"password", L"\"q\\\"\\\\\\u00e9\xFFFF\"",
         [](UpdaterConfig& c) { c.password = L"q\"\\\x00E9\xFFFF"; }},
        {"files: only strings, in order", L"files", L"[\"a\",7,null,\"b\",[\"c\"],{}]",
         [](UpdaterConfig& c) { c.files.insert(c.files.end(), {L"a", L"b"}); }},
        {"files: empty array", L"files", L"[]", [](UpdaterConfig&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UpdaterConfig expected = allTakenBut(c.key);
        c.expect(expected);
        UpdaterConfig config = sentinel();
        EXPECT_TRUE(parseConfig(config, document(c.key, c.value).c_str()));
        EXPECT_EQ(configFields(config), configFields(expected));
    }
}

// Names: the first member of a name counts, names are case-sensitive, others are ignored.
TEST(ParseConfig, MemberNames)
{
    const std::wstring rest = L"\"relativeAppPath\":\"r\",\"login\":\"l\",\"password\":\"p\",\"versionFile\":\"v\",\"useGUI\":0";
    struct Case {
        const char* label;
        std::wstring text;
        bool result;
        std::wstring server;
    };
    const std::vector<Case> cases = {
        {"number first, string second", L"{\"server\":1,\"server\":\"x\"," + rest + L"}", false, L"s0"},
        {"string first, number second", L"{\"server\":\"x\",\"server\":1," + rest + L"}", true, L"x"},
        {"two strings", L"{\"server\":\"x\",\"server\":\"y\"," + rest + L"}", true, L"x"},
        {"capital first letter", L"{\"Server\":\"x\"," + rest + L"}", false, L"s0"},
        {"unknown members", L"{\"extra\":[1,2],\"server\":\"x\",\"SERVER\":3," + rest + L",\"more\":{}}", true, L"x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UpdaterConfig config = sentinel();
        EXPECT_EQ(parseConfig(config, c.text.c_str()), c.result);
        EXPECT_EQ(config.server, c.server);
    }
}

TEST(ParseConfig, ReadingTwiceListsFilesTwice)
{
    UpdaterConfig config;
    const std::wstring text = document();
    ASSERT_TRUE(parseConfig(config, text.c_str()));
    ASSERT_TRUE(parseConfig(config, text.c_str()));
    EXPECT_EQ(config.files, (std::vector<std::wstring>{L"a", L"b", L"a", L"b"}));
}

}  // namespace
