#pragma once

#include "UpdaterConfig.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// The stage of an update run. 2 and 3 are not produced.
enum class UpdaterStatus : int32_t {
    Preparing = 0,  // initial state, never reported
    InProgress = 1,
    Complete = 4,
    Failed = 5,
};

// Receives every status report of a run: status, 8-bit text, percent (-1 with a failed
// transfer or an archive that cannot be unpacked).
using StatusCallback = std::function<void(UpdaterStatus, std::string, int32_t)>;

// Time limits of every request to the update server, so that a server which accepts the
// connection and then stays silent fails the request instead of blocking the run for ever.
struct TransferLimits {
    long connectSeconds = 30;  // connection set-up, name resolution included
    long stallSeconds = 60;    // no byte at all for this long ends the transfer
    long totalSeconds = 0;     // the whole request, set-up included; 0: no limit
};

class UpdateSession;

// The state of one transfer, handed to libcurl as the write callback's user data.
struct DownloadContext {
    std::ostream* out;
    int32_t startPercent;  // -1: no progress reports
    int32_t endPercent;
    uint64_t received;
    int64_t expectedSize;  // announced size, or -1 / -2 when unknown
    UpdateSession* session;
};

// One update run: the run's configuration and callback, its progress, the files the server
// names and the files collected for installation. Every request to the update server goes
// through a blocking libcurl easy handle of its own.
class UpdateSession {
public:
    explicit UpdateSession(const UpdaterConfig& config);

    StatusCallback callback;
    UpdaterConfig config;
    int32_t progress = 0;
    float step = 0.0f;
    std::vector<std::wstring> serverFiles;
    std::vector<std::wstring> installList;
    TransferLimits limits;

    // Transfers `name` from the offered version's folder ("/latest/" while "version" is empty)
    // into `out`. With a start percent other than -1 the size is asked for first and every
    // chunk is reported between the two percents. True when the transfer completed.
    bool downloadFile(const std::wstring& name, std::ostream& out, int32_t startPercent, int32_t endPercent);

    // A version file is held in memory whole: a body longer than this is none. Its request
    // fails as a transfer whose data cannot be stored, and nothing of it is returned.
    static constexpr size_t kMaxVersionFileSize = 4 * 1024 * 1024;

    // Every byte received for the version file, from the folder that "version" names.
    std::string fetchVersionFile();

    // The service's form: always from "/latest/", without progress.
    std::string fetchLatestVersionFile();

    // The service's transfer: "server" + "/" + path into `out`, without size query or reports.
    bool downloadServerPath(const std::wstring& path, std::ostream& out);

    // Header-only request: the announced size (> 0), 0 without an easy handle, -1 when the
    // length is unknown or 0, -2 when the request failed.
    int64_t queryRemoteSize(const std::string& url);

    // Reads a version file into the session: 0 read, -1 not one JSON value, -2 not of the
    // expected shape (the session is unchanged on both failures).
    int32_t parseVersionFile(std::string text);

    // The whole update: version file, comparison with the installed product version, downloads
    // into the temporary folder, unpacking of the ".zip" archives, install list. Reports every
    // stage through `callback` and cleans up libcurl's global state once on every normal return.
    // File-system failures below the temporary folder are raised as filesystem_error.
    void performUpdate();

    // Unpacks the archive `archiveName` (relative to the temporary folder, which is the current
    // directory meanwhile) into `destination`, lists every completely written file and reports
    // each file entry. False when the archive cannot be opened or an entry of it cannot be
    // unpacked whole (a folder entry's folder included); nothing of the archive is listed then.
    // Entries with an unsafe name are skipped without a word.
    bool unzipArchive(const std::wstring& archiveName, const std::wstring& destination, int32_t startPercent,
                      int32_t endPercent);

    // libcurl callbacks.
    static size_t writeDownloadChunk(char* data, size_t size, size_t count, void* context);
    static size_t discardHeader(char* data, size_t size, size_t count, void* userData);

private:
    int32_t nextPercent(int32_t percent) const;       // percent + step, truncated
    std::wstring joinedPath(const std::wstring& name) const;  // below the temporary folder
    bool transfer(const std::string& url, std::ostream& out, int32_t startPercent, int32_t endPercent,
                  int64_t expectedSize);
};

// A UTF-16 text as libcurl gets it: each unit becomes the byte of its low eight bits.
std::string narrowUnits(const std::wstring& text);
