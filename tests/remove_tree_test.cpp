// Removing the temporary folder: everything below it goes, links are removed as links and
// never entered.
#include "RemoveTree.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace testing_support;

// The tree that every case removes: files and folders at several depths, an empty folder.
void makeTree(const fs::path& root)
{
    writeFile(root / "a.txt", "a");
    writeFile(root / "sub" / "b.txt", "b");
    writeFile(root / "sub" / "deep" / "deeper" / "c.txt", "c");
    fs::create_directories(root / "sub" / "empty");
}

TEST(RemoveTree, RemovesThePathWithEverythingInIt)
{
    const fs::path work = testWorkDir();
    makeTree(work / "tree");
    removeTree((work / "tree").wstring());
    EXPECT_FALSE(fs::exists(work / "tree"));

    // a file in the folder's place, a path ending in a separator
    writeFile(work / "file", "x");
    removeTree((work / "file").wstring());
    EXPECT_FALSE(fs::exists(work / "file"));
    makeTree(work / "slashed");
    removeTree((work / "slashed").wstring() + L"\\");
    EXPECT_FALSE(fs::exists(work / "slashed"));

    // nothing there, not even the parent: no error
    removeTree((work / "absent").wstring());
    removeTree((work / "absent" / "below").wstring());
    EXPECT_TRUE(fs::exists(work));
}

// Wine makes no junctions or directory symbolic links (it reports success and creates
// nothing), so the link is a folder that the test marks as one, through the attribute test.
TEST(RemoveTree, LinksAreRemovedAsLinksAtAnyDepth)
{
    struct Case {
        const char* label;
        std::string link;  // below the removed folder; "" for the folder itself
    };
    const std::vector<Case> cases = {
        {"the path itself", ""},
        {"one level down", "sub"},
        {"three levels down", "sub/deep/deeper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path root = testWorkDir() / "tree";
        makeTree(root);
        const fs::path link = (root / c.link).lexically_normal();
        const std::wstring linkPath = c.link.empty() ? root.wstring() : (root / fs::path(c.link).make_preferred()).wstring();
        // what the link points to: must stay as it is
        writeFile(link / "target-file.txt", "the target's own file");
        std::set<std::wstring> asked;
        const LinkTest marked = [&](const std::wstring& path, unsigned long attributes) {
            asked.insert(path);
            EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY) << fs::path(path).string();
            return path == linkPath || isReparsePoint(path, attributes);
        };

        // The link is removed with RemoveDirectoryW, which refuses a folder that is not empty:
        // here the marked folder still holds its files, so the removal stops at the link.
        try {
            removeTree(root.wstring(), marked);
            ADD_FAILURE() << "a marked folder that holds files was removed";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.path1().wstring(), linkPath);
            EXPECT_EQ(error.code().value(), ERROR_DIR_NOT_EMPTY);
        }
        EXPECT_TRUE(asked.count(linkPath));
        EXPECT_EQ(readFile(link / "target-file.txt"), "the target's own file");
        if (c.link == "sub/deep/deeper") {
            EXPECT_EQ(readFile(link / "c.txt"), "c") << "nothing inside the link was removed";
        }

        // A link that RemoveDirectoryW can take (here: an empty marked folder) goes with the rest.
        fs::remove_all(link);
        fs::create_directories(link);
        removeTree(root.wstring(), marked);
        EXPECT_FALSE(fs::exists(root));
    }
}

// On Windows, a real junction and a real directory symbolic link to a folder outside the
// tree: the tree goes, the folder they point to stays whole. Skipped where the platform makes
// no such link (Wine 8: see the test above).
TEST(RemoveTree, RealLinksAreNotFollowed)
{
    const fs::path work = testWorkDir();
    const fs::path target = work / "target";
    writeFile(target / "kept.txt", "kept");
    writeFile(target / "inner" / "kept.txt", "kept too");
    const fs::path tree = work / "tree";
    makeTree(tree);

    const auto makeJunction = [&](const fs::path& at) {
        fs::create_directories(at);
        const HANDLE folder = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (folder == INVALID_HANDLE_VALUE)
            return;
        // A mount-point reparse buffer: the NT form of the target, then an empty print name.
        const std::wstring nt = L"\\??\\" + target.wstring();
        std::vector<unsigned char> buffer(8 + 8 + (nt.size() + 2) * sizeof(wchar_t));
        const auto put16 = [&](size_t at, size_t value) {
            const unsigned short v = static_cast<unsigned short>(value);
            std::memcpy(buffer.data() + at, &v, 2);
        };
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        std::memcpy(buffer.data(), &tag, 4);
        put16(4, buffer.size() - 8);                    // data length
        put16(8, 0);                                    // substitute name offset
        put16(10, nt.size() * sizeof(wchar_t));         // substitute name length
        put16(12, (nt.size() + 1) * sizeof(wchar_t));   // print name offset
        put16(14, 0);                                   // print name length
        std::memcpy(buffer.data() + 16, nt.c_str(), nt.size() * sizeof(wchar_t));
        DWORD returned = 0;
        DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                        &returned, nullptr);
        CloseHandle(folder);
    };
    makeJunction(tree / "sub" / "junction");
    CreateSymbolicLinkW((tree / "sub" / "deep" / "symlink").c_str(), target.c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const auto isLink = [](const fs::path& path) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    };
    const bool junction = isLink(tree / "sub" / "junction");
    const bool symlink = isLink(tree / "sub" / "deep" / "symlink");
    if (!junction && !symlink)
        GTEST_SKIP() << "this platform makes neither junctions nor directory symbolic links";

    removeTree(tree.wstring());
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(readFile(target / "kept.txt"), "kept");
    EXPECT_EQ(readFile(target / "inner" / "kept.txt"), "kept too");
}

// What cannot be removed stops the removal with its path, as before links were looked at.
TEST(RemoveTree, Failures)
{
    struct Case {
        const char* label;
        std::function<void(const fs::path& blocked)> hold;
        std::function<void()> release;
    };
    HANDLE held = INVALID_HANDLE_VALUE;
    const std::vector<Case> cases = {
        {"a file in use",
         [&](const fs::path& blocked) {
             held = CreateFileW(blocked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(held, INVALID_HANDLE_VALUE);
         },
         [&] { CloseHandle(held); }},
        {"a read-only file",
         [](const fs::path& blocked) { ASSERT_TRUE(SetFileAttributesW(blocked.c_str(), FILE_ATTRIBUTE_READONLY)); },
         [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path root = testWorkDir() / "tree";
        makeTree(root);
        const fs::path blocked = root / "sub" / "deep" / "deeper" / "c.txt";
        c.hold(blocked);
        try {
            removeTree(root.wstring());
            ADD_FAILURE() << "removed";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.path1(), blocked);
        }
        c.release();
        EXPECT_EQ(readFile(blocked), "c");
        SetFileAttributesW(blocked.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

}  // namespace
