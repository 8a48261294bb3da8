// The configuration hand-over: the compact JSON the service writes, its Base64 command line,
// the Updater's reading of it, and the start of the Updater with the service's start-up record.
#include "CommandLine.h"
#include "ConfigFields.h"
#include "ConfigHandover.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace testing_support;

// What the Updater makes of its command line: the quotes removed, Base64 decoded, JSON read.
UpdaterConfig readByTheUpdater(const std::wstring& commandLine)
{
    EXPECT_GE(commandLine.size(), 2u);
    EXPECT_EQ(commandLine.front(), L'"');
    EXPECT_EQ(commandLine.back(), L'"');
    UpdaterConfig config;
    // Strips the first and last character, decodes the Base64 back to JSON text and parses it into
    // a default record; a failed parse shows up as a test failure, and the record is returned with
    // whatever parseConfig left in it.
    EXPECT_TRUE(parseConfig(config, decodeConfigArgument(commandLine.substr(1, commandLine.size() - 2)).c_str()));
    return config;
}

// The expected key order is fixed and differs from the order the fields are assigned here:
// serverOneVersion sits between autoUpdate and useLatest, and updaterPath comes last.
TEST(WriteConfigJson, CompactWithAllSixteenKeysInOrder)
{
    UpdaterConfig full;
    // The largest 32-bit unsigned value must be written in full, without a sign.
    full.pid = 4294967295u;
    full.files = {L"a.zip", L"b/c.txt"};
    full.server = L"http://127.0.0.1:8080/up";
    full.appFolder = L"C:\\Apps";
    full.relativeAppPath = L"OrvellLensServer.exe";
    full.login = L"user";
    full.password = L"secret";
    full.version = L"2.0";
    full.versionFile = L"version.json";
    full.tempFolder = L"C:\\Temp\\x";
    full.updaterPath = L"C:\\Apps\\Updater.exe";
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in int, so negating
    // it would not give an int; the JSON must show -2147483648.
    full.useGUI = -2147483647 - 1;
    full.autoUpdate = true;
    full.useLatest = true;
    full.enableUpdate = true;
    // serverOneVersion is never set on full, so both cases expect false for it; the default record
    // expects 0, false and empty texts and arrays everywhere.
    const std::vector<std::pair<UpdaterConfig, std::wstring>> cases = {
        {UpdaterConfig{},
         LR"({"pid":0,"files":[],"server":"","appFolder":"","relativeAppPath":"","login":"","password":"",)"
         LR"("version":"","versionFile":"","tempFolder":"","useGUI":0,"autoUpdate":false,"serverOneVersion":false,)"
         LR"("useLatest":false,"enableUpdate":false,"updaterPath":""})"},
        {full,
         LR"({"pid":4294967295,"files":["a.zip","b/c.txt"],"server":"http://127.0.0.1:8080/up",)"
         LR"("appFolder":"C:\\Apps","relativeAppPath":"OrvellLensServer.exe","login":"user","password":"secret",)"
         LR"("version":"2.0","versionFile":"version.json","tempFolder":"C:\\Temp\\x","useGUI":-2147483648,)"
         LR"("autoUpdate":true,"serverOneVersion":false,"useLatest":true,"enableUpdate":true,)"
         LR"("updaterPath":"C:\\Apps\\Updater.exe"})"},
    };
    for (const auto& [config, json] : cases) {
        SCOPED_TRACE(json);
        // An exact comparison, so any whitespace, reordering or extra key fails the case.
        EXPECT_EQ(writeConfigJson(config), json);
    }
}

// Each unit of a text, as it is written between the quotes.
TEST(WriteConfigJson, EscapesEveryUnitByTheTable)
{
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"\"", L"\\\""},          {L"\\", L"\\\\"},         {L"\b", L"\\b"},         {L"\t", L"\\t"},
        {L"\n", L"\\n"},           {L"\f", L"\\f"},          {L"\r", L"\\r"},         {L"\x0001", L"\\u0001"},
        {L"\x000B", L"\\u000B"},   {L"\x001B", L"\\u001B"},  {L"\x001F", L"\\u001F"}, {L" ", L" "},
        {L"/", L"/"},              {L"\x007F", L"\x007F"},   {L"\x0080", L"\x0080"},  {L"\x0416", L"\x0416"},
        {L"\xD800", L"\xD800"},    {L"\xDFFF", L"\xDFFF"},   {L"\xFFFF", L"\xFFFF"},
        {std::wstring(L"cut\0here", 8), L"cut"},  // taken up to the first NUL
    };
    for (const auto& [value, written] : cases) {
        SCOPED_TRACE(::testing::PrintToString(value));
        // The value goes into a text field and into a file name, so escaping is checked both for
        // plain members and for array elements.
        UpdaterConfig config;
        config.login = value;
        config.files = {value};
        const std::wstring json = writeConfigJson(config);
        EXPECT_NE(json.find(L"\"files\":[\"" + written + L"\"]"), std::wstring::npos) << json;
        EXPECT_NE(json.find(L"\"login\":\"" + written + L"\""), std::wstring::npos) << json;
        // In the NUL case the text must be cut at the NUL, not escaped or copied, so no NUL may
        // appear anywhere in the JSON.
        EXPECT_EQ(json.find(L'\0'), std::wstring::npos);
    }
}

// The command line is the quoted standard Base64 of the UTF-16LE bytes, in one line: checked
// against encodings made elsewhere (Python's base64 of the text's UTF-16LE bytes).
TEST(UpdaterCommandLine, QuotedStandardBase64OfTheLittleEndianBytes)
{
    // Each field set here changes the encoded JSON; the non-ASCII updaterPath checks that a UTF-16
    // unit becomes two bytes, low byte first.
    UpdaterConfig small;
    small.pid = 7;
    small.files = {L"a"};
    small.server = L"s";
    small.useGUI = -1;
    small.autoUpdate = true;
    small.updaterPath = L"\x0416";
    const std::vector<std::pair<UpdaterConfig, std::wstring>> cases = {
        {UpdaterConfig{},  // 500 bytes: one padding character
         L"\"ewAiAHAAaQBkACIAOgAwACwAIgBmAGkAbABlAHMAIgA6AFsAXQAsACIAcwBlAHIAdgBlAHIAIgA6ACIAIgAsACIAYQBwAHAARgBv"
         L"AGwAZABlAHIAIgA6ACIAIgAsACIAcgBlAGwAYQB0AGkAdgBlAEEAcABwAFAAYQB0AGgAIgA6ACIAIgAsACIAbABvAGcAaQBuACIA"
         L"OgAiACIALAAiAHAAYQBzAHMAdwBvAHIAZAAiADoAIgAiACwAIgB2AGUAcgBzAGkAbwBuACIAOgAiACIALAAiAHYAZQByAHMAaQBv"
         L"AG4ARgBpAGwAZQAiADoAIgAiACwAIgB0AGUAbQBwAEYAbwBsAGQAZQByACIAOgAiACIALAAiAHUAcwBlAEcAVQBJACIAOgAwACwA"
         L"IgBhAHUAdABvAFUAcABkAGEAdABlACIAOgBmAGEAbABzAGUALAAiAHMAZQByAHYAZQByAE8AbgBlAFYAZQByAHMAaQBvAG4AIgA6"
         L"AGYAYQBsAHMAZQAsACIAdQBzAGUATABhAHQAZQBzAHQAIgA6AGYAYQBsAHMAZQAsACIAZQBuAGEAYgBsAGUAVQBwAGQAYQB0AGUA"
         L"IgA6AGYAYQBsAHMAZQAsACIAdQBwAGQAYQB0AGUAcgBQAGEAdABoACIAOgAiACIAfQA=\""},
        {small,  // 510 bytes, no padding; U+0416 as the bytes 16 04
         L"\"ewAiAHAAaQBkACIAOgA3ACwAIgBmAGkAbABlAHMAIgA6AFsAIgBhACIAXQAsACIAcwBlAHIAdgBlAHIAIgA6ACIAcwAiACwAIgBh"
         L"AHAAcABGAG8AbABkAGUAcgAiADoAIgAiACwAIgByAGUAbABhAHQAaQB2AGUAQQBwAHAAUABhAHQAaAAiADoAIgAiACwAIgBsAG8A"
         L"ZwBpAG4AIgA6ACIAIgAsACIAcABhAHMAcwB3AG8AcgBkACIAOgAiACIALAAiAHYAZQByAHMAaQBvAG4AIgA6ACIAIgAsACIAdgBl"
         L"AHIAcwBpAG8AbgBGAGkAbABlACIAOgAiACIALAAiAHQAZQBtAHAARgBvAGwAZABlAHIAIgA6ACIAIgAsACIAdQBzAGUARwBVAEkA"
         L"IgA6AC0AMQAsACIAYQB1AHQAbwBVAHAAZABhAHQAZQAiADoAdAByAHUAZQAsACIAcwBlAHIAdgBlAHIATwBuAGUAVgBlAHIAcwBp"
         L"AG8AbgAiADoAZgBhAGwAcwBlACwAIgB1AHMAZQBMAGEAdABlAHMAdAAiADoAZgBhAGwAcwBlACwAIgBlAG4AYQBiAGwAZQBVAHAA"
         L"ZABhAHQAZQAiADoAZgBhAGwAcwBlACwAIgB1AHAAZABhAHQAZQByAFAAYQB0AGgAIgA6ACIAFgQiAH0A\""},
    };
    // An exact match means one line in the standard alphabet with '=' padding, and no line breaks.
    for (const auto& [config, commandLine] : cases)
        EXPECT_EQ(updaterCommandLine(config), commandLine);
}

// writeConfigJson, Base64, and the Updater's decoding and reading give back every field.
TEST(UpdaterCommandLine, RoundTripThroughTheUpdatersReader)
{
    // The texts need escaping: quotes, backslashes including a trailing one, every short control
    // escape, low controls, DEL and Cyrillic. tempFolder is empty and pid is at its maximum.
    UpdaterConfig awkward;
    awkward.pid = 4294967295u;
    awkward.versionFile = L"v/ersion \"file\".json";
    awkward.server = L"http://127.0.0.1:1/\"quoted\"/";
    awkward.appFolder = L"C:\\Apps\\Orvell Lens\\";
    awkward.relativeAppPath = L"bin\\tab\there\nnew\rline\bback\fform";
    awkward.login = L"\x0001\x001B\x001F\x007F";
    awkward.password = L"\x043F\x0430\x0440\x043E\x043B\x044C";  // Cyrillic
    awkward.version = L"1.0";
    awkward.tempFolder = L"";
    awkward.updaterPath = L"C:\\Program Files\\Orvell\\Updater.exe";
    awkward.useGUI = -1;
    awkward.serverOneVersion = true;
    awkward.enableUpdate = true;
    UpdaterConfig withNul = awkward;
    // The explicit length 8 keeps the NUL and "tail" inside the wstring.
    withNul.version = std::wstring(L"1.0\0tail", 8);  // written, and so read back, up to the NUL
    UpdaterConfig listed = awkward;
    // File names with quotes, a backslash, a control unit, a non-ASCII letter and an empty name;
    // their order must survive too.
    listed.files = {L"a \"b\"", L"c\\d", L"\x001F", L"\x0416.zip", L""};
    listed.useGUI = -2147483647 - 1;
    listed.pid = 0;
    listed.autoUpdate = true;
    listed.useLatest = true;
    listed.enableUpdate = false;
    listed.serverOneVersion = false;

    const std::vector<std::pair<const char*, UpdaterConfig>> cases = {
        {"awkward texts, empty files", awkward}, {"embedded NUL", withNul}, {"listed files", listed}};
    for (const auto& [label, config] : cases) {
        SCOPED_TRACE(label);
        UpdaterConfig expected = config;
        // Reassigning from c_str() cuts expected.version at the first NUL, as the writer does; for
        // the cases without a NUL it changes nothing.
        expected.version = expected.version.c_str();
        // The whole path: JSON, Base64 and quotes, then unquoting, decoding and parsing, compared
        // with the expected record.
        EXPECT_EQ(configFields(readByTheUpdater(updaterCommandLine(config))), configFields(expected));
    }
}

// The platform allows 32,767 characters, terminator included: a JSON text of 12,286 units is
// the longest that fits.
TEST(UpdaterCommandLine, LengthAtThePlatformsLimit)
{
    // Each JSON unit is two bytes, Base64 gives four characters per three bytes rounded up, and
    // two quotes are added. 12286 units are 24572 bytes, 8191 groups and 32764 characters, 32766
    // with the quotes, 32767 with the terminator. 12287 units are 24574 bytes, 8192 groups and
    // 32768 characters, 32770 quoted.
    for (const auto& [units, characters] : std::vector<std::pair<size_t, size_t>>{{12286, 32766}, {12287, 32770}}) {
        UpdaterConfig config;
        // Pads with 'a', which needs no escaping, so each one adds exactly one unit to the default
        // record's JSON.
        config.tempFolder = std::wstring(units - writeConfigJson(config).size(), L'a');
        ASSERT_EQ(writeConfigJson(config).size(), units);
        const std::wstring commandLine = updaterCommandLine(config);
        EXPECT_EQ(commandLine.size(), characters);
        // The encoder must not wrap lines, since the whole command line is a single argument.
        EXPECT_EQ(commandLine.find_first_of(L"\r\n"), std::wstring::npos);
        // The over-limit line also encodes and reads back correctly; it is refused only when the
        // process is started, as the Launch cases show.
        EXPECT_EQ(configFields(readByTheUpdater(commandLine)), configFields(config));
    }
}

// What the supervision cycle has in hand when it starts the Updater: its own token duplicated
// as a primary token, a job that kills what is left in it, and the one start-up record with the
// log file as standard output and error, as the only inherited handle.
class Launch : public ::testing::Test {
protected:
    void SetUp() override
    {
        work = testWorkDir();
        HANDLE own = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &own));
        // The current process token, duplicated as a primary token, the kind a process can be
        // started with; TOKEN_DUPLICATE is enough on the source.
        ASSERT_TRUE(DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &token));
        CloseHandle(own);

        job = CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // KILL_ON_JOB_CLOSE ends anything left in the job when TearDown closes the handle;
        // BREAKAWAY_OK lets processes in the job start children outside it.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)));

        // Both files are inheritable, but only log goes into the handle list; stray checks that an
        // inheritable handle left off the list does not reach the child.
        log = inheritableFile(work / "OrvellLensService.log", FILE_SHARE_READ);
        stray = inheritableFile(work / "stray.txt", FILE_SHARE_READ | FILE_SHARE_WRITE);

        SIZE_T size = 0;
        // This first call only reports the buffer size needed for two attributes, so its result is
        // not checked.
        InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
        attributes.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        ASSERT_TRUE(InitializeProcThreadAttributeList(list, 2, 0, &size));
        // UpdateProcThreadAttribute keeps a pointer to the value, so log and job are members that
        // live as long as the list; the handle list limits inheritance to log, and the job list
        // puts the child into job as it is created.
        ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &log, sizeof(log), nullptr,
                                              nullptr));
        ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof(job), nullptr,
                                              nullptr));
        startup.StartupInfo.cb = sizeof(startup);
        // lpDesktop is a non-const pointer, so the name is kept in a member string that outlives
        // the start-up record.
        startup.StartupInfo.lpDesktop = desktop.data();
        // The child's output and error go to log; standard input is left null.
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdOutput = log;
        startup.StartupInfo.hStdError = log;
        startup.lpAttributeList = list;

        // The report program writes through these handle values to show which it inherited.
        SetEnvironmentVariableA("ORVELL_REPORT_HANDLES", (hexValue(log) + " " + hexValue(stray)).c_str());
    }

    void TearDown() override
    {
        // Clears the variable so later tests and their children do not see this fixture's handle
        // values.
        SetEnvironmentVariableW(L"ORVELL_REPORT_HANDLES", nullptr);
        if (!attributes.empty())
            DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data()));
        // log is null once logAfterExit has run, and a failed CreateFileW leaves
        // INVALID_HANDLE_VALUE; both are skipped.
        for (HANDLE h : {stray, log, job, token})
            if (h && h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
    }

    static HANDLE inheritableFile(const fs::path& path, DWORD share)
    {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        // CREATE_ALWAYS truncates whatever an earlier run left, so the file checks start from
        // empty content.
        return CreateFileW(path.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
    }

    static std::string hexValue(HANDLE handle)
    {
        std::ostringstream text;
        // Lowercase hex without a prefix, the form the report program prints after "handle ".
        text << std::hex << reinterpret_cast<uintptr_t>(handle);
        return text.str();
    }

    // Waits for the started process, then closes the log and returns what reached it.
    std::string logAfterExit(const PROCESS_INFORMATION& started)
    {
        // Waits up to 30 s. code starts at 1, so if GetExitCodeProcess fails the zero check still
        // fails.
        EXPECT_EQ(WaitForSingleObject(started.hProcess, 30000), WAIT_OBJECT_0);
        DWORD code = 1;
        GetExitCodeProcess(started.hProcess, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
        // The log is closed before it is read; setting it to null keeps TearDown from closing it a
        // second time.
        CloseHandle(log);
        log = nullptr;
        return readFile(work / "OrvellLensService.log");
    }

    UpdateCheck checkFor(const fs::path& updater) const
    {
        UpdateCheck check;
        check.config.server = L"http://127.0.0.1:1/up";
        // A non-ASCII password, so the command line must carry more than ASCII through the
        // encoding.
        check.config.password = L"\x043F\x0430\x0440\x043E\x043B\x044C";
        check.config.pid = GetCurrentProcessId();
        check.config.updaterPath = updater.wstring();
        return check;
    }

    fs::path work;
    HANDLE token = nullptr, job = nullptr, log = nullptr, stray = nullptr;
    std::vector<unsigned char> attributes;
    std::wstring desktop = L"winsta0\\default";
    ChildStartup startup{};
};

TEST_F(Launch, TheQuotedBase64IsTheWholeCommandLineAndTheLogTheOnlyInheritedHandle)
{
    const UpdateCheck check = checkFor(testApp("launch_report"));
    const std::wstring commandLine = updaterCommandLine(check.config);
    // The command line without its enclosing quotes.
    const std::wstring encoded = commandLine.substr(1, commandLine.size() - 2);
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(launchUpdater(check, token, startup, started));
    EXPECT_NE(started.dwProcessId, 0u);
    BOOL inJob = FALSE;
    // Confirms that the job list attribute placed the child in job.
    EXPECT_TRUE(IsProcessInJob(started.hProcess, job, &inJob));
    EXPECT_TRUE(inJob);

    // Narrowing each wchar_t to char loses nothing because Base64 output is ASCII.
    const std::string narrow(encoded.begin(), encoded.end());  // Base64 is ASCII
    // The command line arrives with its quotes, and argc is 1 because the quoted Base64 is the
    // only argument, with no program name before it. argv[0] has no quotes. Writing through log's
    // value works, while stray's value gives error 6 because that handle was not inherited.
    EXPECT_EQ(logAfterExit(started), "written by the child\n"
                                     "command line: \"" + narrow + "\"\n"
                                     "argc: 1\n"
                                     "argv[0]: " + narrow + "\n"
                                     "handle " + hexValue(log) + ": written\n"
                                     "handle " + hexValue(stray) + ": not usable (error 6)\n");
    // Nothing reached stray.txt, so the child could not write through that handle value.
    EXPECT_EQ(readFile(work / "stray.txt"), "");
    UpdaterConfig received;
    // Parses the argument as the child received it, so the round trip goes through real process
    // creation.
    ASSERT_TRUE(parseConfig(received, decodeConfigArgument(std::wstring(narrow.begin(), narrow.end())).c_str()));
    EXPECT_EQ(configFields(received), configFields(check.config));
}

TEST_F(Launch, LongestConfigurationThatFitsStarts)
{
    UpdateCheck check = checkFor(testApp("launch_report"));
    // The same padding as the length test: exactly 12286 units, a command line of 32,766
    // characters.
    check.config.tempFolder = std::wstring(12286 - writeConfigJson(check.config).size(), L'a');
    ASSERT_EQ(writeConfigJson(check.config).size(), 12286u);
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(launchUpdater(check, token, startup, started));
    const std::string log = logAfterExit(started);
    const std::wstring commandLine = updaterCommandLine(check.config);
    // The whole command line arrived uncut.
    EXPECT_NE(log.find("command line: " + std::string(commandLine.begin(), commandLine.end()) + "\n"),
              std::string::npos);
    EXPECT_NE(log.find("argc: 1\n"), std::string::npos);
}

TEST_F(Launch, ProgramThatCannotBeStartedGivesFalseAndLeavesTheRecord)
{
    // A file with an .exe name but text content, which cannot be loaded as a program.
    writeFile(work / "not-a-program.exe", "text, not a program");
    // One unit more than the longest that fits: a command line of 32,770 characters, which the
    // platform refuses (Wine would start the program with the line cut).
    UpdateCheck overLimit = checkFor(testApp("launch_report"));
    overLimit.config.tempFolder = std::wstring(12287 - writeConfigJson(overLimit.config).size(), L'a');
    ASSERT_EQ(updaterCommandLine(overLimit.config).size(), 32770u);
    const std::vector<std::pair<std::string, UpdateCheck>> cases = {
        {"missing", checkFor(work / "missing.exe")},
        {"not a program", checkFor(work / "not-a-program.exe")},
        {"a folder", checkFor(work)},
        {"a command line over the limit", overLimit},
    };
    for (const auto& [label, check] : cases) {
        SCOPED_TRACE(label);
        // Preset to arbitrary values so the checks below can show that a failed start writes
        // nothing into started.
        PROCESS_INFORMATION started{reinterpret_cast<HANDLE>(1), reinterpret_cast<HANDLE>(2), 3, 4};
        EXPECT_FALSE(launchUpdater(check, token, startup, started));
        EXPECT_EQ(started.hProcess, reinterpret_cast<HANDLE>(1));
        EXPECT_EQ(started.hThread, reinterpret_cast<HANDLE>(2));
        EXPECT_EQ(started.dwProcessId, 3u);
        EXPECT_EQ(started.dwThreadId, 4u);
    }
}

}  // namespace
