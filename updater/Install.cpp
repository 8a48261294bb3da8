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
#include <utility>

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
    std::wstring key;     // the target's Windows name, which tells a target listed twice
    bool program = false;
    std::future<DWORD> flushed;  // the result of flushFile
};

// A replacement that could not be put in place: it comes from a path listed before the one
// that the installation was at.
struct EarlierFailure {
    InstallFailure failure;
};

// One change to the application folder, as it is undone.
struct Change {
    enum Kind { FolderMade, SetAsideFolderMade, FileAdded, FileReplaced };
    Kind kind;
    std::wstring path;      // the folder made, or the installed file
    std::wstring setAside;  // FileReplaced: where the file that was there waits
};

// The record of a filesystem_error: the operation, the paths and the Windows error, as text.
std::string errorText(const char* operation, const std::wstring& path1, const std::wstring& path2, DWORD error)
{
    const std::error_code code(static_cast<int>(error), std::system_category());
    return (path2.empty() ? fs::filesystem_error(operation, fs::path(path1), code)
                          : fs::filesystem_error(operation, fs::path(path1), fs::path(path2), code))
        .what();
}

// One installation into the application folder, all or nothing: every change is recorded, a
// replaced file is kept under a side name in a side folder beside it, and `undo` takes every
// change back in the reverse order; once every file is in place, `keep` removes what was set
// aside. The side names are ones that no file of an update may have (isSideFileName), so that
// a later installation finds what a run that was ended half-way left (see sweepEarlierRuns).
class Installation {
public:
    Installation(const std::wstring& appFolder, const std::wstring& programPath)
        : appFolder_(appFolder), program_(appFolder + L"\\" + programPath)
    {
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;
    // What is neither kept nor undone (a failure that escapes the installation) is undone.
    ~Installation() { undo(nullptr); }

    // A listed file goes to `relative` below the application folder, or into the folder that
    // stands there; a listed folder becomes a folder there with everything in it, by the same
    // rules. The first pass installs every file but the program, the second the program alone.
    // The last file may still be on its way: `finish` puts it in place.
    void install(const std::wstring& listed, const fs::path& from, const fs::path& relative, bool programPass);

    // Puts the last replacement in place; why it could not be, or nothing.
    std::optional<InstallFailure> finish();

    // Every file is in place: removes what was set aside. What cannot be removed now is left to
    // the sweep of a later installation.
    void keep();

    // Puts the application folder back as the installation found it, the last change first;
    // notes each path that could not be put back, with the file system's message.
    void undo(std::vector<std::pair<std::wstring, std::string>>* notRestored);

private:
    void beforeChange();
    void createFolders(const fs::path& relative);
    const std::wstring& folderKey(const std::wstring& folder);
    bool sweepEarlierRuns(const std::wstring& folder);
    std::wstring sideName(const wchar_t* suffix);
    void replaceFile(const std::wstring& listed, const fs::path& from, const std::wstring& target, bool program);
    void placePending();
    void place(const Replacement& replacement);
    const std::wstring& setAsideFolder(const std::wstring& folder);

    std::wstring appFolder_;
    std::wstring program_;
    bool programChecked_ = false;
    Handle programHold_;
    std::vector<Change> changes_;
    std::map<std::wstring, std::wstring> folderKeys_;                         // a folder's text: its Windows name
    std::set<std::wstring, WindowsNameLess> sweptFolders_;                    // Windows names
    std::map<std::wstring, std::wstring, WindowsNameLess> setAsideFolders_;  // a folder's Windows name: its side folder
    std::set<std::wstring, WindowsNameLess> placed_;                          // the targets' Windows names
    std::set<std::wstring, WindowsNameLess> ownSideNames_;                   // this run's side files and folders
    unsigned long sideNames_ = 0;
    std::unique_ptr<Replacement> pending_;  // copied, not yet in place
};

bool isAsNew(const std::wstring& target, ULONGLONG newTime)
{
    return fs::exists(target) && lastWriteTime(target) >= newTime;
}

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
    if (isAsNew(target, newTime))
        return;  // the installed file is as new or newer: kept
    beforeChange();
    createFolders(targetRelative.parent_path());
    // An earlier run may have left this very file set aside: back in its place, it is compared
    // again.
    if (sweepEarlierRuns(fs::path(target).parent_path().wstring()) && isAsNew(target, newTime))
        return;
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
        changes_.push_back({Change::FolderMade, folder, L""});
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

// Takes what earlier runs left in `folder`, once for each folder however its name is written:
// a copy on its way is removed; a file that a run set aside goes back to its place when nothing
// stands there (that run ended between its two moves), and is removed otherwise. This run's own
// side files and folders stay, and so does one that a run still going holds open. Whether a
// file went back.
bool Installation::sweepEarlierRuns(const std::wstring& folder)
{
    if (!sweptFolders_.insert(folderKey(folder)).second)
        return false;
    bool putBack = false;
    WIN32_FIND_DATAW data;
    const HANDLE first = FindFirstFileW((folder + L"\\" + kSideFilePrefix + L"*").c_str(), &data);
    if (first == INVALID_HANDLE_VALUE)
        return false;
    const Find find(first);
    do {
        // The long name, not a short one that the search pattern matches as well.
        if (!isSideFileName(data.cFileName) || ownSideNames_.count(data.cFileName))
            continue;
        const std::wstring sidePath = folder + L"\\" + data.cFileName;
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            DeleteFileW(sidePath.c_str());
            continue;
        }
        WIN32_FIND_DATAW entry;
        const HANDLE firstEntry = FindFirstFileW((sidePath + L"\\*").c_str(), &entry);
        if (firstEntry != INVALID_HANDLE_VALUE) {
            const Find entries(firstEntry);
            do {
                if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    continue;  // "." and "..": only files are set aside
                const std::wstring setAside = sidePath + L"\\" + entry.cFileName;
                const std::wstring origin = folder + L"\\" + entry.cFileName;
                if (GetFileAttributesW(origin.c_str()) == INVALID_FILE_ATTRIBUTES &&
                    GetLastError() == ERROR_FILE_NOT_FOUND)
                    putBack = MoveFileExW(setAside.c_str(), origin.c_str(), MOVEFILE_WRITE_THROUGH) || putBack;
                else
                    DeleteFileW(setAside.c_str());
            } while (FindNextFileW(entries.get(), &entry));
        }
        RemoveDirectoryW(sidePath.c_str());
    } while (FindNextFileW(find.get(), &data));
    return putBack;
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
// into place. Neither a copy that fails half-way nor a power loss after the move leaves a part
// of a file in its place, and a failed copy leaves no side file behind. The disk takes the copy
// while the next file is copied: the previous file goes in place once this one is copied, in
// the order of the list.
void Installation::replaceFile(const std::wstring& listed, const fs::path& from, const std::wstring& target,
                               bool program)
{
    const std::wstring folder = fs::path(target).parent_path().wstring();
    auto next = std::make_unique<Replacement>();
    next->listed = listed;
    next->target = target;
    next->key = folderKey(folder) + L"\\" + fs::path(target).filename().wstring();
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
    try {
        if (const DWORD error = current->flushed.get())
            raise("flush", current->side, error);
        if (current->program)
            programHold_.reset();  // the program may start again once it is the new one
        place(*current);
        current->side.clear();
    } catch (const fs::filesystem_error& error) {
        const std::string reason = errorText("copy the file to", current->target, L"", error.code().value());
        throw EarlierFailure{InstallFailure{current->listed, reason, false, {}}};
    }
}

// Moves the copy to its target. A file that stands there is set aside first, to be put back
// should the installation fail, and the copy takes its name as it stands, not as it is listed
// (another case, a short name). What a move over the file would refuse, a folder or a
// read-only file, is refused.
void Installation::place(const Replacement& replacement)
{
    const std::wstring& side = replacement.side;
    if (placed_.count(replacement.key)) {  // listed twice: the first change takes both back
        if (!MoveFileExW(side.c_str(), replacement.target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            raise("move the file to", replacement.target);
        return;
    }
    const DWORD attributes = GetFileAttributesW(replacement.target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            raise("read the attributes of", replacement.target);
        if (!MoveFileExW(side.c_str(), replacement.target.c_str(), MOVEFILE_WRITE_THROUGH))
            raise("move the file to", replacement.target);
        changes_.push_back({Change::FileAdded, replacement.target, L""});
        placed_.insert(replacement.key);
        return;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        raise("replace", replacement.target, ERROR_ACCESS_DENIED);
    const fs::path installed = windowsName(replacement.target);
    const std::wstring setAside = setAsideFolder(installed.parent_path().wstring()) + L"\\" +
                                  installed.filename().wstring();
    if (!MoveFileExW(installed.c_str(), setAside.c_str(), MOVEFILE_WRITE_THROUGH))
        raise("set aside", installed);
    // From here on the old file is in the record: a failed move in puts it back too.
    changes_.push_back({Change::FileReplaced, installed.wstring(), setAside});
    placed_.insert(replacement.key);
    if (!MoveFileExW(side.c_str(), installed.c_str(), MOVEFILE_WRITE_THROUGH))
        raise("move the file to", installed);
}

// The side folder of `folder` that takes the files set aside there, made at its first use. It
// keeps each file under its own name, so that no name grows longer and the sweep finds each
// file's place.
const std::wstring& Installation::setAsideFolder(const std::wstring& folder)
{
    const std::wstring& key = folderKey(folder);
    const auto made = setAsideFolders_.find(key);
    if (made != setAsideFolders_.end())
        return made->second;
    const std::wstring path = folder + L"\\" + sideName(L"");
    if (!CreateDirectoryW(path.c_str(), nullptr))
        raise("create the folder", path);
    changes_.push_back({Change::SetAsideFolderMade, path, L""});
    return setAsideFolders_.emplace(key, path).first->second;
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

void Installation::keep()
{
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
        if (change->kind == Change::FileReplaced)
            DeleteFileW(change->setAside.c_str());
        else if (change->kind == Change::SetAsideFolderMade)
            RemoveDirectoryW(change->path.c_str());
    }
    changes_.clear();
}

void Installation::undo(std::vector<std::pair<std::wstring, std::string>>* notRestored)
{
    pending_.reset();  // waits for its flush and removes the copy
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
        const wchar_t* const path = change->path.c_str();
        const char* failed = nullptr;
        switch (change->kind) {
        case Change::FileReplaced:
            // Over the new file, or into the place that its move left empty.
            if (!MoveFileExW(change->setAside.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                failed = "put back the file from";
            break;
        case Change::FileAdded:
            if (!DeleteFileW(path))
                failed = "remove the added file";
            break;
        case Change::FolderMade:
        case Change::SetAsideFolderMade:
            if (!RemoveDirectoryW(path))
                failed = "remove the folder";
            break;
        }
        if (failed && notRestored) {
            const DWORD error = GetLastError();
            notRestored->emplace_back(change->path, change->kind == Change::FileReplaced
                                                        ? errorText(failed, change->setAside, change->path, error)
                                                        : errorText(failed, change->path, L"", error));
        }
    }
    changes_.clear();
}

// Every listed path in its two passes; why one could not be installed, or nothing.
std::optional<InstallFailure> installEach(Installation& installation, const std::vector<std::wstring>& installList,
                                          const std::wstring& tempFolder)
{
    for (const bool programPass : {false, true}) {
        for (const std::wstring& listed : installList) {
            // The file copied before a failure is put in place first: its own failure comes
            // earlier in the list and is the one reported.
            try {
                const fs::path relative = relativeInside(listed, tempFolder);
                if (!relative.empty())
                    installation.install(listed, listed, relative, programPass);
            } catch (const EarlierFailure& earlier) {
                return earlier.failure;
            } catch (const ProgramInUse& error) {
                return installation.finish().value_or(InstallFailure{error.path1().wstring(), error.what(), true, {}});
            } catch (const fs::filesystem_error& error) {
                return installation.finish().value_or(InstallFailure{listed, error.what(), false, {}});
            }
        }
    }
    return installation.finish();
}

}  // namespace

std::optional<InstallFailure> installFiles(const std::vector<std::wstring>& installList,
                                           const std::wstring& tempFolder, const std::wstring& appFolder,
                                           const std::wstring& programPath)
{
    // The program's product version is the installed version: were it installed before a file
    // that then fails, every later run would find the update done and the rest missing.
    Installation installation(appFolder, programPath);
    std::optional<InstallFailure> failure = installEach(installation, installList, tempFolder);
    if (failure)
        installation.undo(&failure->notRestored);
    else
        installation.keep();
    return failure;
}
