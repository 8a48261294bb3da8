#include "OutputFile.h"

OutputFile::OutputFile(const std::filesystem::path& path) : buffer_(new char[kBufferSize])
{
    // The buffer must be given before the file is opened.
    stream_.rdbuf()->pubsetbuf(buffer_.get(), static_cast<std::streamsize>(kBufferSize));
    stream_.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
}

bool OutputFile::close()
{
    if (!stream_.is_open())
        return false;
    stream_.close();
    return !stream_.fail();
}
