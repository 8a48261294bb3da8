// The updater's own pieces: the configuration argument, the status callback and the
// installation rules.
#include "CommandLine.h"
#include "Install.h"
#include "TestSupport.h"
#include "Updater.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace testing_support;

std::string utf16Bytes(const std::wstring& text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

TEST(DecodeConfigArgument, Texts)
{
    const std::wstring json = L"{\"server\":\"http://h\"}";
    const std::wstring encoded = base64(utf16Bytes(json));
    std::wstring wrapped;  // at 16 characters, CR LF, and a space now and then
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (i && i % 16 == 0)
            wrapped += (i % 32 == 0) ? L"\r\n" : L" \n";
        wrapped += encoded[i];
    }
    struct Case {
        const char* label;
        std::wstring argument;
        std::wstring decoded;
    };
    const std::vector<Case> cases = {
        {"unbroken", encoded, json},
        {"wrapped with line breaks and spaces", wrapped, json},
        {"odd byte count drops the last byte", base64(utf16Bytes(L"ab") + "c"), L"ab"},
        {"non-ASCII units", base64(utf16Bytes(L"\x00E9\x0416")), L"\x00E9\x0416"},
        {"no byte-order mark is removed", base64(utf16Bytes(L"\xFEFFx")), L"\xFEFFx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decodeConfigArgument(c.argument), c.decoded);
    }
}

TEST(DecodeConfigArgument, NotBase64)
{
    for (const std::wstring argument : {L"C:\\Program Files\\Updater.exe", L"abc!def", L"*"}) {
        SCOPED_TRACE(fs::path(argument).string());
        try {
            decodeConfigArgument(argument);
            ADD_FAILURE() << "decoded";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "");
        }
    }
}

TEST(UpdaterStatusCallback, StoresAndPrintsEveryReport)
{
    Updater updater;
    EXPECT_EQ(updater.status, UpdaterStatus::Preparing);
    EXPECT_EQ(updater.statusText, "Preparing...");
    EXPECT_EQ(updater.progress, 0);
    CapturedStdout captured;
    updater.callback(UpdaterStatus::InProgress, "Download files", 12);
    updater.callback(UpdaterStatus::InProgress, "Download files", 12);
    updater.callback(UpdaterStatus::Failed, "Download error", -1);
    EXPECT_EQ(captured.text(), "Status 1, Download files, 12\nStatus 1, Download files, 12\nStatus 5, Download error, -1\n");
    EXPECT_EQ(updater.status, UpdaterStatus::Failed);
    EXPECT_EQ(updater.statusText, "Download error");
    EXPECT_EQ(updater.progress, -1);
}



void copyLastWrite(const fs::path& from, const fs::path& to)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &data));
    const HANDLE file = CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetFileTime(file, nullptr, nullptr, &data.ftLastWriteTime);
    CloseHandle(file);
}

TEST(InstallFiles, Rules)
{
    struct Case {
        const char* label;
        std::string listed;        // below the temporary folder ("" for the folder itself)
        std::string existing;      // what stands at the destination below the application folder
        int destinationAge;        // -1: older, 0: same time, 1: newer (for an existing file)
        std::string destination;   // where the new content must be afterwards ("" for nowhere)
        bool replaced;             // whether the existing file holds the new content
    };
    const std::vector<Case> cases = {
        {"new file", "a.txt", "", 0, "a.txt", true},
        {"older file replaced", "b.txt", "b.txt", -1, "b.txt", true},
        {"same time kept", "c.txt", "c.txt", 0, "c.txt", false},
        {"newer kept", "d.txt", "d.txt", 1, "d.txt", false},
        {"file in a sub-folder", "sub/e.txt", "sub/", 0, "sub/e.txt", true},
        {"folder destination receives the file", "f.txt", "f.txt/", 0, "f.txt/f.txt", true},
    };
    const fs::path work = testWorkDir();
    const fs::path temp = work / "temp";
    const fs::path app = work / "app";
    fs::create_directories(app);
    std::vector<std::wstring> list;
    for (const Case& c : cases) {
        writeFile(temp / c.listed, std::string("new ") + c.label);
        if (c.existing.empty())
            continue;
        if (c.existing.back() == '/') {
            fs::create_directories(app / c.existing);
        } else {
            writeFile(app / c.existing, "old");
            if (c.destinationAge == 0)
                copyLastWrite(temp / c.listed, app / c.existing);
            else
                setLastWrite(app / c.existing, c.destinationAge * kHour);
        }
    }
    for (const Case& c : cases)
        list.push_back(temp.wstring() + L"\\" + fs::path(c.listed).make_preferred().wstring());
    // paths that are not inside the temporary folder are skipped
    writeFile(work / "other" / "g.txt", "outside");
    list.push_back((work / "other" / "g.txt").wstring());
    list.push_back(temp.wstring());
    list.push_back((temp / ".." / "other" / "g.txt").wstring());

    EXPECT_FALSE(installFiles(list, temp.wstring(), app.wstring()).has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string content = readFile(app / c.destination);
        EXPECT_EQ(content == std::string("new ") + c.label, c.replaced) << content;
    }
    EXPECT_FALSE(fs::exists(app / "g.txt"));
    EXPECT_FALSE(fs::exists(app / "other"));
}

TEST(InstallFiles, TemporaryFolderNamedWithParentElements)
{
    const fs::path work = testWorkDir();
    writeFile(work / "temp" / "sub" / "a.txt", "new");
    fs::create_directories(work / "app" / "sub");
    const std::wstring temp = (work / "elsewhere" / ".." / "temp").wstring();
    fs::create_directories(work / "elsewhere");
    EXPECT_FALSE(installFiles({temp + L"\\sub\\a.txt"}, temp, (work / "app").wstring()).has_value());
    EXPECT_EQ(readFile(work / "app" / "sub" / "a.txt"), "new");
}

TEST(InstallFiles, ListedFolderIsCopiedWithEverythingInIt)
{
    const fs::path work = testWorkDir();
    writeFile(work / "temp" / "pack" / "x.txt", "x");
    writeFile(work / "temp" / "pack" / "inner" / "y.txt", "y");
    fs::create_directories(work / "app");
    EXPECT_FALSE(installFiles({(work / "temp" / "pack").wstring()}, (work / "temp").wstring(), (work / "app").wstring())
                     .has_value());
    EXPECT_EQ(readFile(work / "app" / "pack" / "x.txt"), "x");
    EXPECT_EQ(readFile(work / "app" / "pack" / "inner" / "y.txt"), "y");
}

// The first file that cannot be installed stops the installation and names itself.
TEST(InstallFiles, Failures)
{
    HANDLE held = INVALID_HANDLE_VALUE;  // a destination that another process holds open
    struct Case {
        const char* label;
        std::function<void(const fs::path& temp, const fs::path& app)> arrange;
    };
    const std::vector<Case> cases = {
        {"destination folder missing", [](const fs::path&, const fs::path& app) { fs::remove_all(app / "sub"); }},
        {"listed file gone", [](const fs::path& temp, const fs::path&) { fs::remove(temp / "sub" / "b.txt"); }},
        {"destination in use",
         [&held](const fs::path&, const fs::path& app) {
             writeFile(app / "sub" / "b.txt", "old");
             setLastWrite(app / "sub" / "b.txt", -kHour);
             held = CreateFileW((app / "sub" / "b.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(held, INVALID_HANDLE_VALUE);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path work = testWorkDir();
        const fs::path temp = work / "temp";
        const fs::path app = work / "app";
        writeFile(temp / "a.txt", "a");
        writeFile(temp / "sub" / "b.txt", "b");
        writeFile(temp / "c.txt", "c");
        fs::create_directories(app / "sub");
        c.arrange(temp, app);
        const std::vector<std::wstring> list = {(temp / "a.txt").wstring(), (temp / "sub" / "b.txt").wstring(),
                                                (temp / "c.txt").wstring()};
        const auto failure = installFiles(list, temp.wstring(), app.wstring());
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->path, list[1]);
        EXPECT_FALSE(failure->reason.empty());
        EXPECT_EQ(readFile(app / "a.txt"), "a");
        EXPECT_FALSE(fs::exists(app / "c.txt")) << "nothing after the failure is installed";
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
        }
    }
}

}  // namespace
