#include "RemoveTree.h"

#include "Win32Support.h"

#include <windows.h>

namespace {

void removeEntry(const std::wstring& path, DWORD attributes, const LinkTest& isLink);

std::wstring joined(const std::wstring& folder, const wchar_t* name)
{
    const bool separated = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/');
    return folder + (separated ? L"" : L"\\") + name;
}

// The folder itself, a link not followed. Listing access without shared delete access: while
// the handle is open, nobody can rename the folder or delete it to put a link in its place.
Handle openFolder(const std::wstring& path)
{
    const HANDLE folder = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        raise("open the folder", path);
    return Handle(folder);
}

void removeEntriesOf(const std::wstring& folder, const LinkTest& isLink)
{
    WIN32_FIND_DATAW data;
    const HANDLE first = FindFirstFileW(joined(folder, L"*").c_str(), &data);
    if (first == INVALID_HANDLE_VALUE) {
        if (const DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND)  // not even "." (a drive's root)
            raise("list the folder", folder, error);
        return;
    }
    const Find find(first);
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
            removeEntry(joined(folder, data.cFileName), data.dwFileAttributes, isLink);
    } while (FindNextFileW(find.get(), &data));
    if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES)
        raise("list the folder", folder, error);
}

void removeEntry(const std::wstring& path, DWORD attributes, const LinkTest& isLink)
{
    // A file, or a link to a file: DeleteFileW removes the link, not its target.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!DeleteFileW(path.c_str()))
            raise("remove the file", path);
        return;
    }
    {
        const Handle folder = openFolder(path);
        BY_HANDLE_FILE_INFORMATION information;
        if (!GetFileInformationByHandle(folder.get(), &information))
            raise("read the attributes of", path);
        if (!isLink(path, information.dwFileAttributes))
            removeEntriesOf(path, isLink);
    }
    // An emptied folder, or a link to a folder: RemoveDirectoryW removes the link itself.
    if (!RemoveDirectoryW(path.c_str()))
        raise("remove the folder", path);
}

}  // namespace

bool isReparsePoint(const std::wstring&, unsigned long attributes)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void removeTree(const std::wstring& path, const LinkTest& isLink)
{
    // The attributes of the path itself: GetFileAttributesW does not follow a link.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return;
        raise("read the attributes of", path, error);
    }
    removeEntry(path, attributes, isLink);
}
