#include "OutputFile.h"
#include "PathRules.h"
#include "ProductVersion.h"
#include "UpdateSession.h"

#include <curl/curl.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// ".zip", compared case-sensitively, as the extension of the path's last element: from its
// last dot that is not its first character, up to an alternate-data-stream suffix.
bool isArchive(const std::wstring& path)
{
    const size_t start = path.find_last_of(L"\\/");
    std::wstring element = path.substr(start == std::wstring::npos ? 0 : start + 1);
    element = element.substr(0, element.find(L':'));
    if (element == L"." || element == L"..")
        return false;
    const size_t dot = element.find_last_of(L'.');
    return dot != std::wstring::npos && dot != 0 && element.compare(dot, std::wstring::npos, L".zip") == 0;
}

}  // namespace

int32_t UpdateSession::nextPercent(int32_t percent) const
{
    return static_cast<int32_t>(static_cast<float>(percent) + step);
}

std::wstring UpdateSession::joinedPath(const std::wstring& name) const
{
    return config.tempFolder + L"\\" + name;
}

void UpdateSession::performUpdate()
{
    // Version file: only the text before a zero byte counts.
    const std::string body = fetchVersionFile();
    if (parseVersionFile(body.c_str()) < 0) {
        callback(UpdaterStatus::Failed, "Error", 100);
        curl_global_cleanup();
        return;
    }

    const std::wstring localVersion = readProductVersion(config.appFolder + L"\\" + config.relativeAppPath);
    callback(UpdaterStatus::InProgress, "Check version", 0);
    if (localVersion == config.version) {
        curl_global_cleanup();
        callback(UpdaterStatus::Complete, "Complite", 100);
        return;
    }

    for (const std::wstring& name : serverFiles) {
        if (isUnsafeName(fs::path(name))) {
            callback(UpdaterStatus::Failed, "Error", 100);
            curl_global_cleanup();
            return;
        }
    }

    // Preparation: the folders every file goes into, and the units of work.
    int32_t units = 0;
    for (const std::wstring& name : serverFiles) {
        const fs::path folder = fs::path(joinedPath(name)).parent_path();
        if (!fs::exists(folder))
            fs::create_directories(folder);
        units += isArchive(joinedPath(name)) ? 2 : 1;
    }
    if (units > 0)  // an empty list has no unit, and its step is never used
        step = 100.0f / static_cast<float>(units);
    progress = 0;
    callback(UpdaterStatus::InProgress, "Download files", 0);

    for (const std::wstring& name : serverFiles) {
        OutputFile file{fs::path(joinedPath(name))};
        // A file that cannot be created, or whose data cannot all be written, fails like a transfer.
        const bool downloaded = file.isOpen() && downloadFile(name, file.stream(), progress, nextPercent(progress)) &&
                                file.close();
        if (!downloaded) {
            callback(UpdaterStatus::Failed, "Download error", -1);
            curl_global_cleanup();
            return;
        }
        progress = nextPercent(progress);
    }

    curl_global_cleanup();
    callback(UpdaterStatus::InProgress, "Processing files", 50);
    progress = 50;

    for (const std::wstring& name : serverFiles) {
        const std::wstring path = joinedPath(name);
        if (isArchive(path)) {
            const std::wstring folder = fs::path(path).parent_path().wstring();
            if (!unzipArchive(name, folder, progress, nextPercent(progress))) {
                callback(UpdaterStatus::Failed, "Unzip error", -1);
                return;
            }
            fs::remove(path);
        } else {
            installList.push_back(path);
        }
        progress = nextPercent(progress);
        callback(UpdaterStatus::InProgress, "Processing files", progress);
    }
}
