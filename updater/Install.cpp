#include "Install.h"

#include "PathNames.h"
#include "PathRules.h"
#include "StopControl.h"
#include "Win32Support.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

// How many copies are written to the disk at once while staging goes on copying.
constexpr size_t kFlushThreads = 4;
// A step that is refused (a reader holds the file a moment) is tried again for this long in
// all, however many steps wait.
constexpr ULONGLONG kRetryBudgetMs = 1000;
constexpr DWORD kRetryPauseMs = 50;
// The sub-folder of a side folder that holds the files that an undo could not put back, to be
// put back by the next installation into that folder. A side folder holds files only otherwise,
// and no file of an update lies in one, so nothing else is taken for it.
constexpr wchar_t kMarkFolder[] = L"restore";
// Side names already taken (what a run with the same process number left) are passed over;
// this many in a row end the search.
constexpr int kSideNameTries = 1000;

// The program cannot be opened for writing: it runs, or something else keeps it from being
// replaced.
class ProgramInUse : public fs::filesystem_error {
public:
    using fs::filesystem_error::filesystem_error;
};

// A stop ended staging.
struct Stopped {};

// A file that an earlier undo could not put back still cannot be: nothing may be installed
// beside it.
struct MarkNotPutBack {
    std::wstring place;
    std::string reason;
};

// The record of a filesystem_error: the operation, the paths and the Windows error, as text.
std::string errorText(const char* operation, const std::wstring& path1, const std::wstring& path2, DWORD error)
{
    const std::error_code code(static_cast<int>(error), std::system_category());
    return (path2.empty() ? fs::filesystem_error(operation, fs::path(path1), code)
                          : fs::filesystem_error(operation, fs::path(path1), fs::path(path2), code))
        .what();
}

ULONGLONG fileTime(const FILETIME& time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool equalIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring folderOf(const std::wstring& path)
{
    const size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

std::wstring nameOf(const std::wstring& path)
{
    const size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// What stands at a path, as one search finds it: the name as it stands there (its long name,
// in its own letter case), its attributes and last-write time.
struct Entry {
    bool exists = false;
    std::wstring name;
    DWORD attributes = 0;
    ULONGLONG written = 0;

    bool isFolder() const { return exists && (attributes & FILE_ATTRIBUTE_DIRECTORY); }
};

Entry lookUp(const std::wstring& path)
{
    Entry entry;
    const std::wstring name = nameOf(path);
    if (name.find_first_of(L"*?") != std::wstring::npos) {  // no search pattern: by its attributes
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
            entry = {true, nameOf(windowsName(path)), data.dwFileAttributes, fileTime(data.ftLastWriteTime)};
        return entry;
    }
    WIN32_FIND_DATAW data;
    const HANDLE first = FindFirstFileW(path.c_str(), &data);
    if (first == INVALID_HANDLE_VALUE)
        return entry;
    FindClose(first);
    return {true, data.cFileName, data.dwFileAttributes, fileTime(data.ftLastWriteTime)};
}

// Writes what the system still holds of the file to the disk: 0, or the Windows error. A reader
// that shares reading and writing (a virus scanner or an indexer that has just opened the new
// file) does not stand in the way. Deleting is not shared: nothing else is to rename the file
// meanwhile.
DWORD flushFile(const std::wstring& path)
{
    const Handle file = fileHandle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file && FlushFileBuffers(file.get()) ? 0 : GetLastError();
}

// Writes copies to the disk on a few threads of its own while staging goes on copying: the disk
// takes several at once, and none holds up the next copy.
class FlushPool {
public:
    FlushPool() = default;
    FlushPool(const FlushPool&) = delete;
    FlushPool& operator=(const FlushPool&) = delete;
    ~FlushPool() { drop(); }

    // Queues the flush of `path`; its number, counted from 0 in the order of submission.
    size_t submit(const std::wstring& path)
    {
        std::unique_lock<std::mutex> lock(lock_);
        const size_t number = results_.size();
        results_.push_back(kPending);
        if (threads_.size() < kFlushThreads) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                if (threads_.empty()) {  // none to hand it to: flushed here
                    lock.unlock();
                    const DWORD result = flushFile(path);
                    lock.lock();
                    finish(number, result);
                    return number;
                }
            }
        }
        queue_.emplace_back(number, path);
        queued_.notify_one();
        return number;
    }

    // Waits for every flush submitted: the first one, in the order of submission, that failed,
    // with its Windows error.
    std::optional<std::pair<size_t, DWORD>> wait()
    {
        std::unique_lock<std::mutex> lock(lock_);
        finished_.wait(lock, [this] { return done_ == results_.size(); });
        for (size_t i = 0; i < results_.size(); ++i)
            if (results_[i] != 0)
                return std::make_pair(i, results_[i]);
        return std::nullopt;
    }

    // Waits for the flushes under way and drops those not begun.
    void drop()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(lock_);
            for (const auto& [number, path] : queue_)
                finish(number, ERROR_CANCELLED);
            queue_.clear();
            ending_ = true;
            queued_.notify_all();
            threads.swap(threads_);
        }
        for (std::thread& thread : threads)
            thread.join();
        std::lock_guard<std::mutex> lock(lock_);
        ending_ = false;
    }

private:
    static constexpr DWORD kPending = 0xFFFFFFFF;

    void finish(size_t number, DWORD result)
    {
        results_[number] = result;
        ++done_;
        finished_.notify_all();
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            queued_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            auto [number, path] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            const DWORD result = flushFile(path);
            lock.lock();
            finish(number, result);
        }
    }

    std::mutex lock_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<std::pair<size_t, std::wstring>> queue_;
    std::vector<DWORD> results_;
    size_t done_ = 0;  // flushes finished or dropped
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

// The full form of a name, or the name as it stands when it has none (it then matches nothing
// but itself).
std::wstring fullFormOrText(const std::wstring& path)
{
    try {
        return fullPathName(path);
    } catch (const fs::filesystem_error&) {
        return path;
    }
}

// A path that the first pass of staging leaves for the second: the program.
struct Deferred {
    std::wstring listed;
    std::wstring from;
    std::wstring relative;
};

// A new file, staged: copied beside its place and on its way to the disk.
struct Staged {
    std::wstring listed;    // the listed path it comes from, which a failure names
    std::wstring target;    // its place; a file standing there keeps its own name
    std::wstring side;      // the copy beside it
    std::wstring setAside;  // where the file standing there waits; empty when nothing stands there
    ULONGLONG written = 0;  // the new file's last-write time
    bool program = false;
};

// One change to the application folder, as it is undone.
struct Change {
    enum Kind { FolderMade, SideFolderMade, CopyMade, FileAdded, FileReplaced };
    Kind kind;
    std::wstring path;      // the folder or file made, or the installed file
    std::wstring setAside;  // FileReplaced: where the file that was there waits
};

// What the installation knows of one folder below the application folder, by its Windows name.
struct Folder {
    std::vector<std::pair<std::wstring, bool>> leftovers;  // earlier runs' side entries: name, is a folder
    bool swept = false;
    std::wstring sideFolder;  // this run's, once made
};

// One installation into the application folder, all or nothing. Staging copies each new file
// beside its place and hands it to the disk; the commit sets the installed files aside in a side
// folder beside them and moves the new ones in; `undo` takes every change back, the last first,
// and `keep` removes what was set aside once every file is in place. The side names are ones that
// no file of an update may have (isSideFileName), so that a later installation finds what a run
// that was ended half-way left (see sweep).
class Installation {
public:
    Installation(const std::wstring& tempFolder, const std::wstring& appFolder, const std::wstring& programPath,
                 const InstallControl& control)
        : tempFolder_(tempFolder), appFolder_(appFolder), program_(appFolder + L"\\" + programPath),
          programFull_(fullFormOrText(program_)), control_(control)
    {
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;
    // What is neither kept nor undone (a failure that escapes the installation) is undone.
    ~Installation() { undo(nullptr); }

    // Stages every listed path, the program in a second pass after every other file.
    std::optional<InstallFailure> stage(const std::vector<std::wstring>& installList);

    // Once every copy is on the disk: sets aside and moves in, in the order staged.
    std::optional<InstallFailure> commit();

    // Every file is in place: removes what was set aside. What cannot be removed now is left to
    // the sweep of a later installation.
    void keep();

    // Puts the application folder back as the installation found it, the last change first;
    // notes each path that could not be put back, with the file system's message. A file that
    // was there and could not be put back is marked for the next installation into its folder.
    void undo(std::vector<std::pair<std::wstring, std::string>>* notRestored);

private:
    template <typename Step>
    std::optional<InstallFailure> failureOf(const std::wstring& listed, Step step);
    std::optional<fs::path> relativeInside(const std::wstring& listed) const;
    bool isProgram(const std::wstring& target) const;
    void stagePath(const std::wstring& listed, const std::wstring& from, const std::wstring& relative,
                   bool programPass);  // the first pass leaves the program aside
    void stageFile(const std::wstring& listed, const std::wstring& from, const std::wstring& target,
                   const Entry& installed, ULONGLONG written, bool program);
    std::wstring copyBeside(const std::wstring& from, const std::wstring& folder, const std::wstring& target);
    void beforeChange();
    void createFolders(const std::wstring& folder);
    const std::wstring& folderKey(const std::wstring& folder);
    Folder& visit(const std::wstring& folder);
    void putBackMarked(const std::wstring& folder, const Folder& state);
    bool sweep(const std::wstring& folder);
    std::wstring sideName(const wchar_t* suffix);
    const std::wstring& setAsideFolder(const std::wstring& folder);
    void place(Staged& staged);
    std::optional<InstallFailure> flushFailure();
    bool undoChange(const Change& change, const char*& operation);
    void observe(InstallStep step, const std::wstring& path) const;
    bool stopped() const { return control_.stop && control_.stop->stopRequested(); }
    static DWORD CALLBACK copyProgress(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD,
                                       HANDLE, HANDLE, LPVOID installation);

    std::wstring tempFolder_;
    std::wstring appFolder_;
    std::wstring program_;
    std::wstring programFull_;
    InstallControl control_;
    bool programChecked_ = false;
    Handle programHold_;
    std::vector<Deferred> deferred_;  // the program, as the first pass found it
    std::vector<Staged> plan_;
    std::map<std::wstring, size_t, WindowsNameLess> stagedTargets_;  // a target's Windows name: its plan entry
    std::vector<size_t> flushOwners_;                                // a flush's plan entry
    std::vector<Change> changes_;
    std::vector<std::wstring> superseded_;  // copies of a file listed twice that a later copy replaced
    std::map<std::wstring, std::wstring> folderKeys_;      // a folder's text: its Windows name
    std::map<std::wstring, Folder, WindowsNameLess> folders_;  // by Windows name
    std::set<std::wstring, WindowsNameLess> existingFolders_;  // below the application folder
    unsigned long sideNames_ = 0;
    FlushPool flushes_;  // last: dropped first, before what its flushes name
};

// The path relative to the temporary folder; none for a path outside it. A path that names the
// folder as it is given, followed by plain names, is taken as it stands; others from the
// canonical forms of both (links resolved, "." and ".." taken out).
std::optional<fs::path> Installation::relativeInside(const std::wstring& listed) const
{
    const size_t length = tempFolder_.size();
    if (listed.size() > length + 1 && (listed[length] == L'\\' || listed[length] == L'/') &&
        CompareStringOrdinal(listed.c_str(), static_cast<int>(length), tempFolder_.c_str(), static_cast<int>(length),
                             TRUE) == CSTR_EQUAL) {
        std::wstring relative;
        bool plain = true;
        for (size_t begin = length + 1; plain;) {
            const size_t end = listed.find_first_of(L"\\/", begin);
            const std::wstring element = listed.substr(begin, end == std::wstring::npos ? end : end - begin);
            plain = !element.empty() && element != L"." && element != L"..";
            relative += (relative.empty() ? L"" : L"\\") + element;
            if (end == std::wstring::npos)
                break;
            begin = end + 1;
        }
        if (plain)
            return fs::path(relative);
    }
    const fs::path relative =
        fs::weakly_canonical(listed).lexically_relative(fs::weakly_canonical(tempFolder_));
    if (relative.empty() || relative == L"." || *relative.begin() == L"..")
        return std::nullopt;
    return relative;
}

// As Windows resolves names: names without a "~" hold no short names, so their full forms
// compare as they stand; others are compared in their long forms.
bool Installation::isProgram(const std::wstring& target) const
{
    const std::wstring full = fullPathName(target);
    if (full.find(L'~') == std::wstring::npos && programFull_.find(L'~') == std::wstring::npos)
        return equalIgnoringCase(full, programFull_);
    return sameWindowsName(full, program_);
}

std::optional<InstallFailure> Installation::stage(const std::vector<std::wstring>& installList)
{
    for (const std::wstring& listed : installList) {
        const auto failure = failureOf(listed, [&] {
            if (const std::optional<fs::path> relative = relativeInside(listed))
                stagePath(listed, listed, relative->wstring(), false);
        });
        if (failure)
            return failure;
    }
    // The program, which the first pass left aside, after every other file.
    for (const Deferred& program : std::vector<Deferred>(std::move(deferred_))) {
        const auto failure =
            failureOf(program.listed, [&] { stagePath(program.listed, program.from, program.relative, true); });
        if (failure)
            return failure;
    }
    return std::nullopt;
}

// Runs one step of staging for `listed`: why it failed, or nothing.
template <typename Step>
std::optional<InstallFailure> Installation::failureOf(const std::wstring& listed, Step step)
{
    try {
        step();
        return std::nullopt;
    } catch (const Stopped&) {
        return InstallFailure{{}, {}, false, true, {}};
    } catch (const MarkNotPutBack& mark) {
        return flushFailure().value_or(InstallFailure{listed, mark.reason, false, false, {{mark.place, mark.reason}}});
    } catch (const ProgramInUse& error) {
        return flushFailure().value_or(InstallFailure{error.path1().wstring(), error.what(), true, false, {}});
    } catch (const fs::filesystem_error& error) {
        // A copy listed earlier whose flush failed comes first.
        return flushFailure().value_or(InstallFailure{listed, error.what(), false, false, {}});
    }
}

// A listed file goes to `relative` below the application folder, or into the folder that stands
// there; a listed folder becomes a folder there with everything in it, by the same rules.
void Installation::stagePath(const std::wstring& listed, const std::wstring& from, const std::wstring& relative,
                             bool programPass)
{
    WIN32_FILE_ATTRIBUTE_DATA source;
    const bool sourceRead = GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &source) != FALSE;
    const DWORD sourceError = GetLastError();
    const std::wstring to = appFolder_ + L"\\" + relative;
    if (sourceRead && (source.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        beforeChange();
        createFolders(to);
        for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
            const std::wstring name = entry.path().filename().wstring();
            stagePath(listed, from + L"\\" + name, relative + L"\\" + name, programPass);
        }
        return;
    }
    // What an earlier undo could not put back comes back before anything in its folder is
    // compared.
    visit(folderOf(to));
    Entry installed = lookUp(to);
    std::wstring target = to;
    if (installed.isFolder()) {  // the file goes into the folder that stands there
        target = to + L"\\" + nameOf(from);
        visit(to);
        installed = lookUp(target);
    }
    if (!programPass && isProgram(target)) {
        deferred_.push_back({listed, from, relative});
        return;
    }
    if (!sourceRead)  // a listed file that is gone
        raise("read the last-write time", from, sourceError);
    const ULONGLONG written = fileTime(source.ftLastWriteTime);
    if (installed.exists && !installed.isFolder() && installed.written >= written)
        return;  // the installed file is as new or newer: kept
    const std::wstring folder = folderOf(target);
    const auto staged = stagedTargets_.find(folderKey(folder) + L"\\" + (installed.exists ? installed.name : nameOf(target)));
    if (staged != stagedTargets_.end()) {  // listed twice: the newer copy goes in, set aside once
        Staged& earlier = plan_[staged->second];
        if (earlier.written >= written)
            return;
        superseded_.push_back(earlier.side);  // removed at the end: its flush may still hold it
        earlier = Staged{listed, earlier.target, copyBeside(from, folder, target), earlier.setAside, written,
                         earlier.program};
        flushes_.submit(earlier.side);
        flushOwners_.push_back(staged->second);
        return;
    }
    beforeChange();
    createFolders(folder);
    // An earlier run may have left this very file set aside: back in its place, it is compared
    // again.
    if (sweep(folder)) {
        installed = lookUp(target);
        if (installed.exists && !installed.isFolder() && installed.written >= written)
            return;
    }
    stageFile(listed, from, target, installed, written, programPass);
}

// Copies the new file beside its place and hands it to the disk. A file that stands there gets a
// place in the side folder, and the new file will take its name as it stands, not as it is
// listed (another case, a short name). What a move over the file would refuse, a folder or a
// read-only file, is refused.
void Installation::stageFile(const std::wstring& listed, const std::wstring& from, const std::wstring& target,
                             const Entry& installed, ULONGLONG written, bool program)
{
    const std::wstring folder = folderOf(target);
    Staged staged{listed, target, L"", L"", written, program};
    if (installed.exists) {
        if (installed.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
            raise("replace", target, ERROR_ACCESS_DENIED);
        staged.target = folder + L"\\" + installed.name;
        staged.setAside = setAsideFolder(folder) + L"\\" + installed.name;
    }
    staged.side = copyBeside(from, folder, target);
    flushes_.submit(staged.side);
    flushOwners_.push_back(plan_.size());
    stagedTargets_.emplace(folderKey(folder) + L"\\" + nameOf(staged.target), plan_.size());
    plan_.push_back(std::move(staged));
    observe(InstallStep::Copied, target);
}

DWORD CALLBACK Installation::copyProgress(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD,
                                          HANDLE, HANDLE, LPVOID installation)
{
    return static_cast<const Installation*>(installation)->stopped() ? PROGRESS_CANCEL : PROGRESS_CONTINUE;
}

// A copy of `from` beside its place under a side name, made whole or not at all (CopyFileExW
// keeps the last-write time, which the next run compares); never over anything that stands
// there. A stop cuts a long copy short.
std::wstring Installation::copyBeside(const std::wstring& from, const std::wstring& folder, const std::wstring& target)
{
    for (int tries = 0;; ++tries) {
        if (stopped())
            throw Stopped{};
        const std::wstring side = folder + L"\\" + sideName(L".tmp");
        if (CopyFileExW(from.c_str(), side.c_str(), copyProgress, this, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
            changes_.push_back({Change::CopyMade, side, L""});
            return side;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_REQUEST_ABORTED && stopped())
            throw Stopped{};
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || tries == kSideNameTries)
            raise("copy the file to", target, error);
    }
}

// Before the first change to the application folder: a program that runs refuses to be opened
// for writing, and while this handle is open it cannot be started (starting it opens it without
// sharing writing), so that it does not start beside a half-installed update. A missing program
// is not in use.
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

// The folders of `folder` below the application folder that are missing, outermost first. The
// application folder itself is not created.
void Installation::createFolders(const std::wstring& folder)
{
    if (folder.size() <= appFolder_.size() || existingFolders_.count(folder))
        return;
    createFolders(folderOf(folder));
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!CreateDirectoryW(folder.c_str(), nullptr))
            raise("create the folder", folder);
        changes_.push_back({Change::FolderMade, folder, L""});
    }
    existingFolders_.insert(folder);
}

// The Windows name of a folder, worked out once for each text that names it.
const std::wstring& Installation::folderKey(const std::wstring& folder)
{
    const auto known = folderKeys_.find(folder);
    if (known != folderKeys_.end())
        return known->second;
    return folderKeys_.emplace(folder, windowsName(folder)).first->second;
}

// The first look at a folder, however its name is written: what earlier runs left there, before
// this run makes anything of its own there; and the files that an undo could not put back go
// back to their places.
Folder& Installation::visit(const std::wstring& folder)
{
    const auto [known, first] = folders_.try_emplace(folderKey(folder));
    Folder& state = known->second;
    if (!first)
        return state;
    WIN32_FIND_DATAW data;
    const HANDLE found = FindFirstFileW((folder + L"\\" + kSideFilePrefix + L"*").c_str(), &data);
    if (found != INVALID_HANDLE_VALUE) {
        const Find find(found);
        do
            // The long name, not a short one that the search pattern matches as well.
            if (isSideFileName(data.cFileName))
                state.leftovers.emplace_back(data.cFileName, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
        while (FindNextFileW(find.get(), &data));
    }
    putBackMarked(folder, state);
    return state;
}

// Moves `from` to `to` as `flags` say; a refusal is tried again until `deadline` (a tick count).
bool moveRetried(const std::wstring& from, const std::wstring& to, DWORD flags, ULONGLONG deadline)
{
    while (!MoveFileExW(from.c_str(), to.c_str(), flags)) {
        const DWORD error = GetLastError();
        if (GetTickCount64() >= deadline) {
            SetLastError(error);
            return false;
        }
        Sleep(kRetryPauseMs);
    }
    return true;
}

// Every file that an undo marked in this folder goes back over its place, whatever stands there;
// then the folder is compared as if that undo had succeeded. One that still cannot be put back
// fails the run before anything in the folder is changed.
void Installation::putBackMarked(const std::wstring& folder, const Folder& state)
{
    for (const auto& [name, isFolder] : state.leftovers) {
        if (!isFolder)
            continue;
        const std::wstring marks = folder + L"\\" + name + L"\\" + kMarkFolder;
        WIN32_FIND_DATAW data;
        const HANDLE found = FindFirstFileW((marks + L"\\*").c_str(), &data);
        if (found == INVALID_HANDLE_VALUE)
            continue;
        const Find find(found);
        const ULONGLONG deadline = GetTickCount64() + kRetryBudgetMs;
        do {
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                continue;  // "." and ".."
            beforeChange();
            const std::wstring marked = marks + L"\\" + data.cFileName;
            const std::wstring place = folder + L"\\" + data.cFileName;
            if (!moveRetried(marked, place, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, deadline))
                throw MarkNotPutBack{place, errorText("put back the file from", marked, place, GetLastError())};
        } while (FindNextFileW(find.get(), &data));
        RemoveDirectoryW(marks.c_str());
    }
}

// Takes what earlier runs left in `folder`, once, before this run's first change there: a copy
// on its way is removed; a file that a run set aside goes back to its place when nothing stands
// there (that run ended between its two moves), and is removed otherwise. One that a run still
// going holds open stays. Whether a file went back.
bool Installation::sweep(const std::wstring& folder)
{
    Folder& state = visit(folder);
    if (state.swept)
        return false;
    state.swept = true;
    bool putBack = false;
    for (const auto& [name, isFolder] : state.leftovers) {
        const std::wstring sidePath = folder + L"\\" + name;
        if (!isFolder) {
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
    }
    return putBack;
}

// A new side name, tagged with this process and numbered within this run.
std::wstring Installation::sideName(const wchar_t* suffix)
{
    return kSideFilePrefix + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++sideNames_) + suffix;
}

// The side folder of `folder` that takes the files set aside there, made at its first use,
// never over one that stands there. It keeps each file under its own name, so that no name grows
// longer and the sweep finds each file's place.
const std::wstring& Installation::setAsideFolder(const std::wstring& folder)
{
    Folder& state = visit(folder);
    if (!state.sideFolder.empty())
        return state.sideFolder;
    for (int tries = 0;; ++tries) {
        const std::wstring path = folder + L"\\" + sideName(L"");
        if (CreateDirectoryW(path.c_str(), nullptr)) {
            changes_.push_back({Change::SideFolderMade, path, L""});
            state.sideFolder = path;
            return state.sideFolder;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS || tries == kSideNameTries)
            raise("create the folder", path);
    }
}

// The first copy, in the list's order, whose flush failed; none when every flush succeeded.
std::optional<InstallFailure> Installation::flushFailure()
{
    const auto failed = flushes_.wait();
    if (!failed)
        return std::nullopt;
    const Staged& staged = plan_[flushOwners_[failed->first]];
    return InstallFailure{staged.listed, errorText("copy the file to", staged.target, L"", failed->second), false,
                          false, {}};
}

std::optional<InstallFailure> Installation::commit()
{
    if (std::optional<InstallFailure> failure = flushFailure())
        return failure;
    if (control_.stop && !control_.stop->beginCommit())
        return InstallFailure{{}, {}, false, true, {}};
    for (Staged& staged : plan_) {
        try {
            place(staged);
        } catch (const fs::filesystem_error& error) {
            return InstallFailure{staged.listed, error.what(), false, false, {}};
        }
    }
    return std::nullopt;
}

// Moves the staged copy to its place; a file that stands there is set aside first, to be put
// back should the installation fail.
void Installation::place(Staged& staged)
{
    if (staged.program)
        programHold_.reset();  // the program may start again once it is the new one
    if (staged.setAside.empty()) {
        if (!MoveFileExW(staged.side.c_str(), staged.target.c_str(), MOVEFILE_WRITE_THROUGH))
            raise("move the file to", staged.target);
        changes_.push_back({Change::FileAdded, staged.target, L""});
    } else {
        if (!MoveFileExW(staged.target.c_str(), staged.setAside.c_str(), MOVEFILE_WRITE_THROUGH))
            raise("set aside", staged.target);
        // From here on the old file is in the record: a failed move in puts it back too.
        changes_.push_back({Change::FileReplaced, staged.target, staged.setAside});
        observe(InstallStep::SetAside, staged.target);
        if (!MoveFileExW(staged.side.c_str(), staged.target.c_str(), MOVEFILE_WRITE_THROUGH))
            raise("move the file to", staged.target);
    }
    observe(InstallStep::Placed, staged.target);
}

void Installation::keep()
{
    for (const std::wstring& copy : superseded_)
        DeleteFileW(copy.c_str());
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
        if (change->kind == Change::FileReplaced)
            DeleteFileW(change->setAside.c_str());
        else if (change->kind == Change::SideFolderMade)
            RemoveDirectoryW(change->path.c_str());
    }
    changes_.clear();
}

// Takes one change back; false, with the Windows error as the last error, when it is refused.
bool Installation::undoChange(const Change& change, const char*& operation)
{
    const wchar_t* const path = change.path.c_str();
    switch (change.kind) {
    case Change::FileReplaced:
        // Over the new file, or into the place that its move left empty.
        operation = "put back the file from";
        return MoveFileExW(change.setAside.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    case Change::FileAdded:
        operation = "remove the added file";
        return DeleteFileW(path);
    case Change::CopyMade:  // gone once it was moved in
        operation = "remove the copy";
        return DeleteFileW(path) || GetLastError() == ERROR_FILE_NOT_FOUND;
    case Change::FolderMade:
    case Change::SideFolderMade:
        operation = "remove the folder";
        return RemoveDirectoryW(path);
    }
    return true;
}

// A file set aside that could not be put back is moved into its side folder's mark folder, where
// the next installation into that folder finds it and puts it back; a refusal is tried again
// until `deadline`. Why it could not be marked, or nothing.
std::optional<std::string> markNotRestored(const std::wstring& setAside, ULONGLONG deadline)
{
    const std::wstring marks = folderOf(setAside) + L"\\" + kMarkFolder;
    if (!CreateDirectoryW(marks.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return errorText("create the folder", marks, L"", GetLastError());
    const std::wstring marked = marks + L"\\" + nameOf(setAside);
    if (!moveRetried(setAside, marked, MOVEFILE_WRITE_THROUGH, deadline))
        return errorText("mark the file", setAside, marked, GetLastError());
    return std::nullopt;
}

bool holdsMarks(const std::wstring& sideFolder)
{
    const DWORD attributes = GetFileAttributesW((sideFolder + L"\\" + kMarkFolder).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void Installation::undo(std::vector<std::pair<std::wstring, std::string>>* notRestored)
{
    flushes_.drop();  // waits for the flushes under way: their copies are removed below
    struct Refused {
        const Change* change;
        const char* operation;
        DWORD error;
    };
    std::vector<Refused> refused;
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
        const char* operation = nullptr;
        if (!undoChange(*change, operation))
            refused.push_back({&*change, operation, GetLastError()});
    }
    // A reader that holds a file lets it go a moment later: one budget for the whole undo, the
    // refused steps tried again in the same order.
    const ULONGLONG deadline = GetTickCount64() + kRetryBudgetMs;
    while (!refused.empty() && GetTickCount64() < deadline) {
        Sleep(kRetryPauseMs);
        std::vector<Refused> still;
        for (Refused& step : refused)
            if (!undoChange(*step.change, step.operation))
                still.push_back({step.change, step.operation, GetLastError()});
        refused.swap(still);
    }
    const ULONGLONG markDeadline = GetTickCount64() + kRetryBudgetMs;
    for (const Refused& step : refused) {
        const Change& change = *step.change;
        if (change.kind == Change::SideFolderMade && holdsMarks(change.path))
            continue;  // kept for what it holds
        std::string reason = change.kind == Change::FileReplaced
                                 ? errorText(step.operation, change.setAside, change.path, step.error)
                                 : errorText(step.operation, change.path, L"", step.error);
        if (change.kind == Change::FileReplaced) {
            if (const std::optional<std::string> unmarked = markNotRestored(change.setAside, markDeadline))
                reason += "; not kept for the next run either: " + *unmarked;
        }
        if (notRestored)
            notRestored->emplace_back(change.path, reason);
    }
    changes_.clear();
    plan_.clear();
}

void Installation::observe(InstallStep step, const std::wstring& path) const
{
    if (control_.observe)
        control_.observe(step, path);
}

// The stop's record from the installation's first step to its last.
class StopGuard {
public:
    explicit StopGuard(StopControl* stop) : stop_(stop)
    {
        if (stop_)
            stop_->beginInstallation();
    }
    ~StopGuard()
    {
        if (stop_)
            stop_->endInstallation();
    }
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;

private:
    StopControl* stop_;
};

}  // namespace

std::optional<InstallFailure> installFiles(const std::vector<std::wstring>& installList,
                                           const std::wstring& tempFolder, const std::wstring& appFolder,
                                           const std::wstring& programPath, const InstallControl& control)
{
    const StopGuard guard(control.stop);
    // The program's product version is the installed version: were it installed before a file
    // that then fails, every later run would find the update done and the rest missing.
    Installation installation(tempFolder, appFolder, programPath, control);
    std::optional<InstallFailure> failure = installation.stage(installList);
    if (!failure)
        failure = installation.commit();
    if (failure)
        installation.undo(&failure->notRestored);
    else
        installation.keep();
    return failure;
}
