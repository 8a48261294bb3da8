// Unpacking one downloaded archive: what is written, listed, reported and printed.
#include "PathRules.h"
#include "TestSupport.h"
#include "UpdateSession.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace testing_support;

struct Extraction {
    bool result = false;
    std::string printed;
    std::vector<std::wstring> listed;
    std::vector<int32_t> percents;
};

// Copies the fixture archive into a fresh temporary folder and unpacks it there.
class Unzip : public ::testing::Test {
protected:
    void SetUp() override
    {
        temp = testWorkDir();
        config.tempFolder = temp.wstring();
    }

    Extraction unzip(const std::string& archive, int32_t start, int32_t end, const std::wstring& destination)
    {
        if (fs::exists(testZips() / archive))
            fs::copy_file(testZips() / archive, temp / archive, fs::copy_options::overwrite_existing);
        UpdateSession session(config);
        Extraction extraction;
        session.callback = [&](UpdaterStatus status, std::string text, int32_t percent) {
            EXPECT_EQ(status, UpdaterStatus::InProgress);
            EXPECT_EQ(text, "Processing files");
            extraction.percents.push_back(percent);
        };
        const fs::path before = fs::current_path();
        CapturedStdout captured;
        extraction.result = session.unzipArchive(fs::path(archive).wstring(), destination, start, end);
        extraction.printed = captured.text();
        EXPECT_EQ(fs::current_path(), before) << "the current directory is put back";
        EXPECT_TRUE(fs::exists(temp / archive) || !fs::exists(testZips() / archive)) << "the archive stays";
        extraction.listed = session.installList;
        return extraction;
    }

    std::wstring in(const std::wstring& name) const { return temp.wstring() + L"\\" + name; }

    fs::path temp;
    UpdaterConfig config;
};

// Files in the folder besides the archive itself, as paths relative to it.
std::vector<std::wstring> filesBelow(const fs::path& folder, const std::string& archive)
{
    std::vector<std::wstring> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() != archive)
            files.push_back(fs::relative(entry.path(), folder).generic_wstring());
    std::sort(files.begin(), files.end());
    return files;
}

TEST_F(Unzip, Archives)
{
    struct Case {
        std::string archive;
        bool result;
        std::string printed;  // "%T" stands for the temporary folder
        std::vector<std::wstring> listed;
        std::vector<int32_t> percents;
        std::vector<std::wstring> present;  // every file left in the folder, listed or not
        std::wstring standing = L"";         // a file in the destination before the call
    };
    const std::vector<Case> cases = {
        {"methods.zip", true, "", {L"stored.txt", L"deflated.txt", L"bzip2.bin", L"empty.txt"}, {50, 56, 62, 68},
         {L"bzip2.bin", L"deflated.txt", L"empty.txt", L"stored.txt"}},
        {"folders.zip", true, "", {L"docs/a.txt", L"docs/sub/b.txt"}, {56, 68}, {L"docs/a.txt", L"docs/sub/b.txt"}},
        {"escaping.zip", true, "", {L"ok.txt"}, {70}, {L"ok.txt"}},
        // devices, streams, trailing dots and spaces, reserved and control characters: skipped
        // without a word, while the names that only look like them are unpacked
        {"windows-names.zip", true, "",
         {L"console.txt", L"com10.txt", L"lpt00.txt", L"com.0", L"lpt.txt", L"nulx.txt", L"my con.txt", L"x.con",
          L"bin/auxiliary.txt", L"a..b.txt", L".hidden", L"./here.txt", L"~orlens-sidecar.txt"},
         std::vector<int32_t>(13, 50),
         {L".hidden", L"a..b.txt", L"bin/auxiliary.txt", L"com.0", L"com10.txt", L"console.txt", L"here.txt",
          L"lpt.txt", L"lpt00.txt", L"my con.txt", L"nulx.txt", L"x.con", L"~orlens-sidecar.txt"}},
        {"missing-folder.zip", true, "", {L"nofolder/a.txt", L"deep/er/b.txt", L"after.txt"}, {50, 58, 66},
         {L"after.txt", L"deep/er/b.txt", L"nofolder/a.txt"}},
        // An entry that does not come out whole fails the archive: nothing of it is listed. The
        // entries after it are still unpacked, so every broken one is named.
        {"blocked.zip", false, "Failed to create output file: %T\\taken.txt/inner.txt\n", {}, {50, 66},
         {L"after.txt", L"taken.txt"}},
        // A folder that cannot be made fails the archive as a file does: a file stands in its
        // place, made by an earlier entry or there before, or a folder stands in a file's place.
        {"folder-after-file.zip", false, "Failed to create folder: %T\\x/\nFailed to create folder: %T\\x/y/\n", {},
         {50, 68}, {L"after.txt", L"x"}},
        {"folders.zip", false,
         "Failed to create folder: %T\\docs/\nFailed to create output file: %T\\docs/a.txt\n"
         "Failed to create folder: %T\\docs/sub/\nFailed to create output file: %T\\docs/sub/b.txt\n",
         {}, {}, {L"docs"}, L"docs"},
        {"file-after-folder.zip", false, "Failed to create output file: %T\\d\n", {}, {66}, {L"after.txt"}},
        {"encrypted.zip", false, "Failed to open file in zip: secret.txt\n", {}, {62}, {L"plain.txt"}},
        {"corrupt.zip", false, "Error reading file: broken.bin\n", {}, {50, 62}, {L"broken.bin", L"fine.txt"}},
        // damaged after the checksums were written, sizes intact; its last entry has no name
        {"damaged.zip", false, "Error reading file: stored.txt\nError reading file: deflated.txt\n", {},
         {50, 56, 62}, {L"deflated.txt", L"fine.txt", L"stored.txt"}},
        {"four.zip", true, "", {L"f0.txt", L"f1.txt", L"f2.txt", L"f3.txt"}, {50, 56, 62, 68},
         {L"f0.txt", L"f1.txt", L"f2.txt", L"f3.txt"}},
        {"empty.zip", true, "", {}, {}, {}},
        {"not-a-zip.zip", false, "Failed to open zip file: not-a-zip.zip\n", {}, {}, {}},
        {"truncated.zip", false, "Failed to open zip file: truncated.zip\n", {}, {}, {}},
        {"absent.zip", false, "Failed to open zip file: absent.zip\n", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        SetUp();
        if (!c.standing.empty())
            writeFile(temp / c.standing, "a file that was there before\n");
        const Extraction e = unzip(c.archive, 50, 75, temp.wstring());
        EXPECT_EQ(e.result, c.result);
        std::string printed = c.printed;
        for (size_t at = printed.find("%T"); at != std::string::npos; at = printed.find("%T", at))
            printed.replace(at, 2, temp.string());
        EXPECT_EQ(e.printed, printed);
        std::vector<std::wstring> listed;
        for (const std::wstring& name : c.listed)
            listed.push_back(in(name));
        EXPECT_EQ(e.listed, listed);
        EXPECT_EQ(e.percents, c.percents);
        EXPECT_EQ(filesBelow(temp, c.archive), c.present);
        // every listed file holds exactly the entry's data
        const fs::path expected = testZips() / (fs::path(c.archive).stem().string() + ".expected");
        for (const std::wstring& name : c.listed)
            EXPECT_EQ(readFile(in(name)), readFile(expected / name)) << fs::path(name).string();
    }
    // nothing landed beside the temporary folder either (../x.txt, in/../../z.txt)
    EXPECT_FALSE(fs::exists(temp.parent_path() / "x.txt"));
    EXPECT_FALSE(fs::exists(temp.parent_path() / "z.txt"));
}

// A zip entry reaches the rule through the file functions' code page, a version file's name
// through its bytes, so neither brings these units here; a system whose code page is UTF-8
// would, and Windows takes them as the ports COM1 to LPT3.
TEST(UnsafeNames, PortsWithSuperscriptDigits)
{
    for (const wchar_t* name : {L"COM\u00B9", L"com\u00B2.txt", L"sub/LPT\u00B3", L"lpt\u00B9 .log"})
        EXPECT_TRUE(isUnsafeName(name)) << fs::path(name).string();
    for (const wchar_t* name : {L"COM\u00BC", L"COM\u00B9\u00B9", L"LPT\u00B2x"})
        EXPECT_FALSE(isUnsafeName(name)) << fs::path(name).string();
}

TEST_F(Unzip, ManyEntriesShareNoPercent)
{
    const Extraction e = unzip("thirty.zip", 50, 75, temp.wstring());
    EXPECT_EQ(e.percents, std::vector<int32_t>(30, 50));
    EXPECT_EQ(e.listed.size(), 30u);
}

TEST_F(Unzip, ExistingFileIsReplaced)
{
    writeFile(temp / "stored.txt", "an older and longer content than the entry's");
    const Extraction e = unzip("methods.zip", 0, 100, temp.wstring());
    EXPECT_EQ(readFile(temp / "stored.txt"), "stored entry\n");
    EXPECT_EQ(e.listed.front(), in(L"stored.txt"));
}

TEST_F(Unzip, DestinationEndingInSeparatorGetsNoSecondOne)
{
    const Extraction e = unzip("folders.zip", 0, 100, temp.wstring() + L"\\");
    EXPECT_EQ(e.listed, (std::vector<std::wstring>{in(L"docs/a.txt"), in(L"docs/sub/b.txt")}));
}

TEST_F(Unzip, EntryNamesGoThroughTheFileCodePage)
{
    // libzip hands the name out as UTF-8; the file functions' code page reads those bytes.
    const std::string utf8 = "caf\xC3\xA9.txt";
    const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    wchar_t wide[64] = {};
    ASSERT_GT(MultiByteToWideChar(codePage, 0, utf8.c_str(), -1, wide, 64), 0);
    const Extraction e = unzip("high-bytes.zip", 0, 100, temp.wstring());
    ASSERT_EQ(e.listed, std::vector<std::wstring>{in(wide)});
    EXPECT_EQ(readFile(in(wide)), "e acute\n");
}

}  // namespace
