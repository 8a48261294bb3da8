#include "UpdateSession.h"

#include <curl/curl.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <streambuf>
#include <string>

namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// libcurl's receive buffer. One socket read takes what has arrived, on a fast link far more
// than the default 16 KiB, and each read costs a round of system calls (under Wine several
// server requests as well). The write callback still gets pieces of at most 16 KiB
// (CURL_MAX_WRITE_SIZE), so there is still one report per piece.
constexpr long kReceiveBufferSize = 1L << 20;

EasyHandle newEasyHandle()
{
    return EasyHandle(curl_easy_init(), &curl_easy_cleanup);
}

// Options every request carries beyond the ones the transfer names: time limits, and error
// statuses (HTTP 400 and above) counted as failures so that an error page is never stored.
void setSafetyOptions(CURL* curl, const TransferLimits& limits)
{
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.totalSeconds);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
}

// The percent after `received` of `expectedSize` bytes, in single precision exactly as
// start + (end - start) * received / expected, without clamping to the transfer's range.
int32_t chunkPercent(const DownloadContext& context)
{
    if (context.expectedSize == 0)  // no size known at all: stay at the start
        return context.startPercent;
    const float span = static_cast<float>(static_cast<int32_t>(
        static_cast<uint32_t>(context.endPercent) - static_cast<uint32_t>(context.startPercent)));
    const float expected = static_cast<float>(static_cast<uint64_t>(context.expectedSize));
    const float received = static_cast<float>(context.received);
    const float quotient = expected / received;
    const float value = span / quotient + static_cast<float>(context.startPercent);
    // Truncation toward zero; a value beyond int's range (a body far longer than announced)
    // is held at the range's end instead of being undefined.
    if (!(value < 2147483648.0f))
        return std::numeric_limits<int32_t>::max();
    if (!(value >= -2147483648.0f))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Gathers a version file's body up to UpdateSession::kMaxVersionFileSize. A write beyond it
// fails, which ends the transfer, and drops what was gathered: no part of an oversize body is
// ever read as a version file.
class VersionFileBuffer : public std::streambuf {
public:
    std::string take() { return std::move(text_); }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        if (tooLong_ || static_cast<size_t>(count) > UpdateSession::kMaxVersionFileSize - text_.size()) {
            tooLong_ = true;
            std::string().swap(text_);
            return 0;
        }
        text_.append(data, static_cast<size_t>(count));
        return count;
    }

    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

private:
    std::string text_;
    bool tooLong_ = false;
};

}  // namespace

std::string narrowUnits(const std::wstring& text)
{
    std::string narrow(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        narrow[i] = static_cast<char>(static_cast<unsigned char>(text[i] & 0xFF));
    return narrow;
}

UpdateSession::UpdateSession(const UpdaterConfig& config) : config(config) {}

bool UpdateSession::downloadFile(const std::wstring& name, std::ostream& out, int32_t startPercent,
                                 int32_t endPercent)
{
    const std::wstring url = config.version.empty() ? config.server + L"/latest/" + name
                                                    : config.server + L"/" + config.version + L"/" + name;
    const std::string narrowUrl = narrowUnits(url);
    const int64_t expectedSize = startPercent != -1 ? queryRemoteSize(narrowUrl) : -1;
    return transfer(narrowUrl, out, startPercent, endPercent, expectedSize);
}

bool UpdateSession::downloadServerPath(const std::wstring& path, std::ostream& out)
{
    return transfer(narrowUnits(config.server + L"/" + path), out, -1, -1, -1);
}

bool UpdateSession::transfer(const std::string& url, std::ostream& out, int32_t startPercent,
                             int32_t endPercent, int64_t expectedSize)
{
    DownloadContext context{&out, startPercent, endPercent, 0, expectedSize, this};
    EasyHandle curl = newEasyHandle();
    if (!curl)
        return false;
    const std::string login = narrowUnits(config.login);
    const std::string password = narrowUnits(config.password);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &UpdateSession::writeDownloadChunk);
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, login.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(curl.get(), CURLOPT_FTP_USE_EPSV, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    setSafetyOptions(curl.get(), limits);
    const CURLcode result = curl_easy_perform(curl.get());
    curl.reset();
    if (result != CURLE_OK) {
        std::printf("curl told us %d\n", static_cast<int>(result));
        std::fflush(stdout);
        return false;
    }
    return true;
}

std::string UpdateSession::fetchVersionFile()
{
    VersionFileBuffer body;
    std::ostream stream(&body);
    downloadFile(config.versionFile, stream, -1, -1);
    return body.take();
}

std::string UpdateSession::fetchLatestVersionFile()
{
    VersionFileBuffer body;
    std::ostream stream(&body);
    downloadServerPath(L"latest/" + config.versionFile, stream);
    return body.take();
}

int64_t UpdateSession::queryRemoteSize(const std::string& url)
{
    EasyHandle curl = newEasyHandle();
    if (!curl)
        return 0;
    const std::string login = narrowUnits(config.login);
    const std::string password = narrowUnits(config.password);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, login.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &UpdateSession::discardHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADER, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_FTP_USE_EPSV, 1L);
    // Over FTP libcurl hands the size it learns to the write callback as header-like lines;
    // without this they would land on standard output.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &UpdateSession::discardHeader);
    setSafetyOptions(curl.get(), limits);
    if (curl_easy_perform(curl.get()) != CURLE_OK)
        return -2;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length == 0)
        return -1;
    return length;
}

size_t UpdateSession::writeDownloadChunk(char* data, size_t size, size_t count, void* userData)
{
    auto& context = *static_cast<DownloadContext*>(userData);
    const uint64_t n = static_cast<uint64_t>(size) * count;
    context.out->write(data, static_cast<std::streamsize>(n));
    if (!context.out->good())
        return 0;  // libcurl ends a transfer whose callback takes less than it was handed
    context.received += n;
    if (context.startPercent == -1)
        return n;
    context.session->callback(UpdaterStatus::InProgress, "Download files", chunkPercent(context));
    return n;
}

size_t UpdateSession::discardHeader(char*, size_t size, size_t count, void*)
{
    return size * count;
}
