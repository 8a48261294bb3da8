#include "OutputFile.h"
#include "PathRules.h"
#include "UpdateSession.h"

#include <windows.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_close(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

constexpr zip_uint64_t kCopyBufferSize = 4096;

// Makes a folder the current directory and puts the previous one back: explicitly on the
// normal returns (where a failure is raised), and without a word when an error unwinds.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ~CurrentDirectory()
    {
        if (!restored_) {
            std::error_code ignored;
            fs::current_path(saved_, ignored);
        }
    }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

    void restore()
    {
        restored_ = true;
        fs::current_path(saved_);
    }

private:
    fs::path saved_;
    bool restored_ = false;
};

// An entry name as the system's file functions would read it: through their code page.
std::wstring entryPath(const char* name)
{
    const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    if (!*name)
        return std::wstring();
    const int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    std::wstring wide(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
    if (length <= 0 || MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, name, -1, wide.data(), length) != length)
        throw fs::filesystem_error("cannot convert a zip entry name", fs::path(),
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    wide.resize(static_cast<size_t>(length) - 1);
    return wide;
}

bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

}  // namespace

bool UpdateSession::unzipArchive(const std::wstring& archiveName, const std::wstring& destination,
                                 int32_t startPercent, int32_t endPercent)
{
    const std::string narrowName = narrowUnits(archiveName);
    CurrentDirectory currentDirectory(config.tempFolder);

    int error = 0;
    Archive archive(zip_open(narrowName.c_str(), 0, &error));
    if (!archive) {
        std::printf("Failed to open zip file: %s\n", narrowName.c_str());
        std::fflush(stdout);
        currentDirectory.restore();
        return false;
    }

    const int32_t count = static_cast<int32_t>(zip_get_num_entries(archive.get(), 0));
    const int32_t share = count > 0 ? (endPercent - startPercent) / count : 0;
    const bool destinationEndsInSeparator = !destination.empty() && isSeparator(destination.back());
    char buffer[kCopyBufferSize];

    // An archive counts as unpacked only when every entry (but those refused for their name)
    // came out whole: installing part of a package would mix two versions. The entries after a
    // broken one are still tried, so that the messages name every broken entry at once.
    bool whole = true;
    const size_t listedBefore = installList.size();
    for (int32_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // An entry whose statistics cannot be read has no usable name or size.
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
            (stat.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) != (ZIP_STAT_NAME | ZIP_STAT_SIZE)) {
            std::printf("Failed to read entry %d in zip: %s\n", static_cast<int>(i), narrowName.c_str());
            std::fflush(stdout);
            whole = false;
            continue;
        }

        const std::wstring name = entryPath(stat.name);
        if (isUnsafeName(fs::path(name)))
            continue;
        const std::wstring target = destination + (destinationEndsInSeparator ? L"" : L"\\") + name;

        // A name without a file name (empty, or ending in a separator) is a folder entry; the
        // empty one names the destination itself. A folder that cannot be made (a file stands
        // in its place) breaks the archive as a file that cannot be made does.
        if (name.empty() || isSeparator(name.back())) {
            std::error_code folderError;
            fs::create_directories(target, folderError);
            if (folderError) {
                std::printf("Failed to create folder: %s\n", narrowUnits(target).c_str());
                std::fflush(stdout);
                whole = false;
            }
            continue;
        }

        Entry entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        if (!entry) {
            std::printf("Failed to open file in zip: %s\n", stat.name);
            std::fflush(stdout);
            whole = false;
            continue;
        }
        // Many zip writers store no entry for a folder that holds files. A folder that cannot
        // be made (a file stands in its place) fails the output file below.
        std::error_code folderError;
        fs::create_directories(fs::path(target).parent_path(), folderError);
        OutputFile output{fs::path(target)};
        if (!output.isOpen()) {
            std::printf("Failed to create output file: %s\n", narrowUnits(target).c_str());
            std::fflush(stdout);
            whole = false;
            continue;
        }

        // Reads on until libzip reports the entry's end: only the read that finds the end
        // compares the checksum (and fails for damaged data), so the copy does not stop at the
        // entry's size. Data that ends before that size is damaged too.
        bool complete = true;
        bool written = true;
        zip_uint64_t total = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(entry.get(), buffer, kCopyBufferSize);
            if (n == 0 && total == stat.size)
                break;
            if (n <= 0) {
                std::printf("Error reading file: %s\n", stat.name);
                std::fflush(stdout);
                complete = false;
                break;
            }
            if (!output.stream().write(buffer, static_cast<std::streamsize>(n))) {
                written = false;
                break;
            }
            total += static_cast<zip_uint64_t>(n);
        }
        // A file that could not be written whole (a full disk) is not installed either.
        written = output.close() && written;
        if (complete && !written) {
            std::printf("Failed to write output file: %s\n", narrowUnits(target).c_str());
            std::fflush(stdout);
            complete = false;
        }
        entry.reset();

        if (complete)
            installList.push_back(target);
        else
            whole = false;
        callback(UpdaterStatus::InProgress, "Processing files", startPercent + i * share);
    }

    currentDirectory.restore();
    archive.reset();
    if (!whole)
        installList.resize(listedBefore);  // nothing of a broken archive is installed
    return whole;
}
