// The version file reader: results, what reaches the session, and what a failure leaves.
#include "UpdateSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a session whose configured version and server file list already hold known values, so a
// case can tell a failed parse (both untouched) from a successful one (version replaced, names
// appended after the existing entry).
UpdateSession sessionWithState()
{
    UpdaterConfig config;
    config.version = L"configured";
    UpdateSession session(config);
    session.serverFiles = {L"earlier"};
    return session;
}

// The result separates two kinds of refusal: -1 when the whole text is not strict JSON (no
// comments, trailing commas, byte-order mark or content after the root), and -2 when it parses but
// has the wrong shape. The wrong shapes are a root that is not an object, a missing or non-string
// Version, or Files that is not an array of strings. Keys are matched case-sensitively, and with
// repeated keys only the first one counts.
TEST(ParseVersionFile, Rejected)
{
    using namespace std::string_literals;
    // The s suffix keeps the leading zero byte inside the std::string; built from a plain char
    // pointer, that case would end at the zero and become the empty-text case.
    const std::vector<std::tuple<const char*, std::string, int>> cases = {
        {"empty text", "", -1},
        {"starts with a zero byte", "\0{\"Version\":\"1\",\"Files\":[]}"s, -1},
        {"character after the root", "{\"Version\":\"1\",\"Files\":[]} x", -1},
        {"second root", "{\"Version\":\"1\",\"Files\":[]}{}", -1},
        {"cut short", "{\"Version\":\"1\",\"Fil", -1},
        {"comment", "{\"Version\":\"1\",\"Files\":[]} // c", -1},
        {"trailing comma", "{\"Version\":\"1\",\"Files\":[],}", -1},
        {"byte-order mark", "\xEF\xBB\xBF{\"Version\":\"1\",\"Files\":[]}", -1},
        {"root array", "[{\"Version\":\"1\",\"Files\":[]}]", -2},
        {"root string", "\"1.2.3.4\"", -2},
        {"root number", "5", -2},
        {"Version missing", "{\"Files\":[\"a\"]}", -2},
        {"Files missing", "{\"Version\":\"1.2.3.4\"}", -2},
        {"Files a string", "{\"Version\":\"1.2.3.4\",\"Files\":\"a.zip\"}", -2},
        {"keys in other capitals", "{\"version\":\"1.2.3.4\",\"files\":[\"a\"]}", -2},
        {"Version a number", "{\"Version\":1.2,\"Files\":[\"a\"]}", -2},
        {"Version null", "{\"Version\":null,\"Files\":[\"a\"]}", -2},
        {"a name that is not a string", "{\"Version\":\"1.2.3.4\",\"Files\":[\"a\",3,\"b\"]}", -2},
        {"first Files not an array", "{\"Version\":\"1\",\"Files\":\"x\",\"Files\":[\"a\"]}", -2},
    };
    for (const auto& [label, text, result] : cases) {
        SCOPED_TRACE(label);
        // A fresh session for each case, so one case's effects cannot hide another's.
        UpdateSession session = sessionWithState();
        EXPECT_EQ(session.parseVersionFile(text), result);
        EXPECT_EQ(session.config.version, L"configured");
        // This holds even for the non-string name after "a", so a refused Files array appends
        // nothing, not even the names before the bad element.
        EXPECT_EQ(session.serverFiles, std::vector<std::wstring>{L"earlier"});
    }
}

// Every case returns 0, replaces config.version with Version and appends each Files entry in
// order, keeping empty names.
TEST(ParseVersionFile, Read)
{
    using namespace std::string_literals;
    struct Case {
        const char* label;
        std::string text;
        std::wstring version;
        std::vector<std::wstring> appended;
    };
    // The byte cases show each byte of a string widened with sign extension and no UTF-8 check,
    // after escapes are turned into bytes; an escaped zero cuts the text short there.
    const std::vector<Case> cases = {
        {"plain", "{\"Version\":\"1.2.3.4\",\"Files\":[\"app.zip\",\"readme.txt\"]}", L"1.2.3.4",
         {L"app.zip", L"readme.txt"}},
        {"whitespace around the root", " \t\r\n{\"Version\":\"1\",\"Files\":[]}\n \t\r", L"1", {}},
        {"empty Files", "{\"Version\":\"2.0.0.0\",\"Files\":[]}", L"2.0.0.0", {}},
        {"empty Version", "{\"Version\":\"\",\"Files\":[\"a\"]}", L"", {L"a"}},
        {"empty name kept", "{\"Version\":\"1\",\"Files\":[\"\",\"b\"]}", L"1", {L"", L"b"}},
        {"first of two Versions", "{\"Version\":\"1\",\"Version\":\"2\",\"Files\":[]}", L"1", {}},
        {"other members ignored", "{\"Notes\":{\"a\":1},\"Version\":\"1\",\"Files\":[\"x\"],\"More\":[]}", L"1", {L"x"}},
        {"sign-extended bytes", "{\"Version\":\"1\",\"Files\":[\"caf\xC3\xA9.txt\"]}", L"1",
         {L"caf\xFFC3\xFFA9.txt"}},
        {"escape decoded to UTF-8 first", "{\"Version\":\"1\",\"Files\":[\"\\u00e9\"]}", L"1", {L"\xFFC3\xFFA9"}},
        {"bytes not validated as UTF-8", "{\"Version\":\"\xFF\",\"Files\":[]}", L"\xFFFF", {}},
        {"escaped zero byte ends a text", "{\"Version\":\"1.2\\u00003\",\"Files\":[\"a\\u0000b\"]}", L"1.2", {L"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UpdateSession session = sessionWithState();
        EXPECT_EQ(session.parseVersionFile(c.text), 0);
        EXPECT_EQ(session.config.version, c.version);
        std::vector<std::wstring> expected{L"earlier"};
        // The expected list is the earlier entry followed by the case's names, which shows the
        // names are appended and do not replace the list.
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(session.serverFiles, expected);
    }
}

// A text from the server nested far deeper than a thread's stack could take when parsed
// recursively: read or refused like any other text, and the process goes on.
TEST(ParseVersionFile, DeeplyNested)
{
    // 200000 opening and closing brackets. Only results are checked here: a deep value under an
    // unknown member is skipped (0), a deep Files is an array whose element is not a string (-2),
    // and unclosed brackets are not valid JSON (-1).
    const size_t depth = 200000;
    const std::string open(depth, '['), close(depth, ']');
    const std::vector<std::tuple<const char*, std::string, int>> cases = {
        {"nested member ignored", "{\"Deep\":" + open + close + ",\"Version\":\"1\",\"Files\":[\"a\"]}", 0},
        {"nested Files", "{\"Version\":\"1\",\"Files\":" + open + close + "}", -2},
        {"never closed", "{\"Version\":\"1\",\"Files\":" + open, -1},
    };
    for (const auto& [label, text, result] : cases) {
        SCOPED_TRACE(label);
        UpdateSession session = sessionWithState();
        EXPECT_EQ(session.parseVersionFile(text), result);
    }
}

}  // namespace
