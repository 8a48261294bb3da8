#include "Install.h"

#include "PathNames.h"
#include "PathRules.h"
#include "Win32Support.h"

#include <windows.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The program cannot be opened for writing: it runs, or something else keeps it from being
// replaced.
class ProgramInUse : public fs::filesystem_error {
public:
    using fs::filesystem_error::filesystem_error;
};

ULONGLONG lastWriteTime(const fs::path& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        raise("read the last-write time", path);
    return (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

// The relative path of `path` inside `folder`, from their canonical forms; empty when the path
// does not lie inside the folder.
fs::path relativeInside(const fs::path& path, const fs::path& folder)
{
    const fs::path relative = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(folder));
    if (relative.empty() || relative == L"." || *relative.begin() == L"..")
        return fs::path();
    return relative;
}

// Writes what the system still holds of the file to the disk: 0, or the Windows error. A reader
// that shares reading and writing (a virus scanner or an indexer that has just opened the new
// file) does not stand in the way. Deleting is not shared: the move that follows comes after
// this handle is closed, and nothing else is to rename the file meanwhile.
DWORD flushFile(const std::wstring& path)
{
    const Handle file = fileHandle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file && FlushFileBuffers(file.get()) ? 0 : GetLastError();
}

// The copy of a new file beside its target, on its way to the disk; moved over the target once
// it is there. Dropped before that, it waits for the flush and removes the copy.
struct Replacement {
    Replacement() = default;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement()
    {
        if (flushed.valid())
            flushed.wait();
        if (!side.empty())
            DeleteFileW(side.c_str());
    }

    std::wstring listed;  // the listed path it comes from, which a failure names
    std::wstring side;    // empty once moved
    std::wstring target;
    bool program = false;
    std::future<DWORD> flushed;  // the result of flushFile
};

// A replacement that could not be put in place: it comes from a path listed before the one
// that the installation was at.
struct EarlierFailure {
    InstallFailure failure;
};

// One installation into the application folder.
class Installation {
public:
    Installation(const std::wstring& appFolder, const std::wstring& programPath)
        : appFolder_(appFolder), program_(appFolder + L"\\" + programPath)
    {
    }

    // A listed file goes to `relative` below the application folder, or into the folder that
    // stands there; a listed folder becomes a folder there with everything in it, by the same
    // rules. The first pass installs every file but the program, the second the program alone.
    // The last file may still be on its way: `finish` puts it in place.
    void install(const std::wstring& listed, const fs::path& from, const fs::path& relative, bool programPass);

    // Puts the last replacement in place; why it could not be, or nothing.
    std::optional<InstallFailure> finish();

private:
    void beforeChange();
    void createFolders(const fs::path& relative);
    const std::wstring& folderKey(const std::wstring& folder);
    void removeEarlierSideFiles(const std::wstring& folder);
    std::wstring sideName(const wchar_t* suffix);
    void replaceFile(const std::wstring& listed, const fs::path& from, const std::wstring& target, bool program);
    void placePending();

    std::wstring appFolder_;
    std::wstring program_;
    bool programChecked_ = false;
    Handle programHold_;
    std::map<std::wstring, std::wstring> folderKeys_;        // a folder's text: its Windows name
    std::set<std::wstring, WindowsNameLess> sweptFolders_;   // Windows names
    std::set<std::wstring, WindowsNameLess> ownSideNames_;  // this run's side files
    unsigned long sideNames_ = 0;
    std::unique_ptr<Replacement> pending_;  // copied, not yet in place
};

void Installation::install(const std::wstring& listed, const fs::path& from, const fs::path& relative,
                           bool programPass)
{
    const std::wstring to = appFolder_ + L"\\" + relative.wstring();
    if (fs::is_directory(from)) {
        if (!programPass) {
            beforeChange();
            createFolders(relative);
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(from))
            install(listed, entry.path(), relative / entry.path().filename(), programPass);
        return;
    }
    const bool intoFolder = fs::is_directory(to);
    const fs::path targetRelative = intoFolder ? relative / from.filename() : relative;
    const std::wstring target = intoFolder ? to + L"\\" + from.filename().wstring() : to;
    if (sameWindowsName(target, program_) != programPass)
        return;
    const ULONGLONG newTime = lastWriteTime(from);  // also fails for a listed file that is gone
    if (fs::exists(target) && lastWriteTime(target) >= newTime)
        return;  // the installed file is as new or newer: kept
    beforeChange();
    createFolders(targetRelative.parent_path());
    replaceFile(listed, from, target, programPass);
}

// Before the first change to the application folder: a program that runs refuses to be opened
// for writing, and while this handle is open it cannot be started (starting it opens it without
// sharing writing), so that it does not start beside a half-installed update. A missing
// program is not in use.
void Installation::beforeChange()
{
    if (programChecked_)
        return;
    programChecked_ = true;
    const HANDLE program =
        CreateFileW(program_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (program == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return;
        throw ProgramInUse("open the program for writing", fs::path(program_),
                           std::error_code(static_cast<int>(error), std::system_category()));
    }
    programHold_ = fileHandle(program);
}

// The folders of `relative` below the application folder that are missing, outermost first.
// The application folder itself is not created.
void Installation::createFolders(const fs::path& relative)
{
    std::wstring folder = appFolder_;
    for (const fs::path& element : relative) {
        folder += L"\\" + element.wstring();
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        if (!CreateDirectoryW(folder.c_str(), nullptr))
            raise("create the folder", folder);
    }
}

// The Windows name of an existing folder, worked out once for each text that names it.
const std::wstring& Installation::folderKey(const std::wstring& folder)
{
    const auto known = folderKeys_.find(folder);
    if (known != folderKeys_.end())
        return known->second;
    return folderKeys_.emplace(folder, windowsName(folder)).first->second;
}

// Removes the side files that earlier runs left in `folder`, once for each folder however its
// name is written. This run's own side files stay, and so does one that a run still going
// holds open.
void Installation::removeEarlierSideFiles(const std::wstring& folder)
{
    if (!sweptFolders_.insert(folderKey(folder)).second)
        return;
    WIN32_FIND_DATAW data;
    const HANDLE first = FindFirstFileW((folder + L"\\" + kSideFilePrefix + L"*").c_str(), &data);
    if (first == INVALID_HANDLE_VALUE)
        return;
    const Find find(first);
    do {
        // The long name, not a short one that the search pattern matches as well.
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && isSideFileName(data.cFileName) &&
            !ownSideNames_.count(data.cFileName))
            DeleteFileW((folder + L"\\" + data.cFileName).c_str());
    } while (FindNextFileW(find.get(), &data));
}

// A new side name, tagged with this process and numbered within this run; the sweep leaves it.
std::wstring Installation::sideName(const wchar_t* suffix)
{
    const std::wstring name = kSideFilePrefix + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++sideNames_) + suffix;
    ownSideNames_.insert(name);
    return name;
}

// Puts the new file in the place of `target` whole or not at all: a copy beside it (CopyFileW
// keeps the last-write time, which the next run compares), written to the disk and then moved
// over it in one step. Neither a copy that fails half-way nor a power loss after the move
// leaves a part of a file in its place, and a failed copy leaves no side file behind. The
// disk takes the copy while the next file is copied: the previous file goes in place once
// this one is copied, in the order of the list.
void Installation::replaceFile(const std::wstring& listed, const fs::path& from, const std::wstring& target,
                               bool program)
{
    const std::wstring folder = fs::path(target).parent_path().wstring();
    removeEarlierSideFiles(folder);
    auto next = std::make_unique<Replacement>();
    next->listed = listed;
    next->target = target;
    next->program = program;
    next->side = folder + L"\\" + sideName(L".tmp");
    if (!CopyFileW(from.c_str(), next->side.c_str(), FALSE))
        raise("copy the file to", target);
    next->flushed = std::async(std::launch::async, flushFile, next->side);
    placePending();
    pending_ = std::move(next);
}

void Installation::placePending()
{
    if (!pending_)
        return;
    const std::unique_ptr<Replacement> current = std::move(pending_);
    DWORD error = current->flushed.get();
    if (error == 0) {
        if (current->program)
            programHold_.reset();  // the program may start again once it is the new one
        if (MoveFileExW(current->side.c_str(), current->target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            current->side.clear();
            return;
        }
        error = GetLastError();
    }
    const fs::filesystem_error failure("copy the file to", fs::path(current->target),
                                       std::error_code(static_cast<int>(error), std::system_category()));
    throw EarlierFailure{InstallFailure{current->listed, failure.what(), false}};
}

std::optional<InstallFailure> Installation::finish()
{
    try {
        placePending();
    } catch (const EarlierFailure& earlier) {
        return earlier.failure;
    }
    return std::nullopt;
}

}  // namespace

std::optional<InstallFailure> installFiles(const std::vector<std::wstring>& installList,
                                           const std::wstring& tempFolder, const std::wstring& appFolder,
                                           const std::wstring& programPath)
{
    // The program's product version is the installed version: were it installed before a file
    // that then fails, every later run would find the update done and the rest missing.
    Installation installation(appFolder, programPath);
    for (const bool programPass : {false, true}) {
        for (const std::wstring& listed : installList) {
            // What was copied before a failure goes in place first, and fails first.
            try {
                const fs::path relative = relativeInside(listed, tempFolder);
                if (!relative.empty())
                    installation.install(listed, listed, relative, programPass);
            } catch (const EarlierFailure& earlier) {
                return earlier.failure;
            } catch (const ProgramInUse& error) {
                return installation.finish().value_or(InstallFailure{error.path1().wstring(), error.what(), true});
            } catch (const fs::filesystem_error& error) {
                return installation.finish().value_or(InstallFailure{listed, error.what(), false});
            }
        }
    }
    return installation.finish();
}
