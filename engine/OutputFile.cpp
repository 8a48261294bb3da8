/*
 * Gathers every write to stream() in a 64 KiB buffer and hands the unbuffered filebuf one sputn
 * per buffer: when it fills, on a flush, or on close. The filebuf must be made unbuffered before
 * it is opened, and a failed open sets failbit on the stream so that writes through it fail.
 */
#include "OutputFile.h"

OutputFile::Buffer::Buffer(std::filebuf& file) : file_(file), data_(new char[kBufferSize])
{
    setp(data_.get(), data_.get() + kBufferSize);
}

bool OutputFile::Buffer::drain()
{
    const std::streamsize gathered = pptr() - pbase();
    // An empty buffer counts as written. After a short write the buffer is reset anyway, so those
    // bytes are not tried again.
    const bool written = gathered == 0 || file_.sputn(pbase(), gathered) == gathered;
    setp(data_.get(), data_.get() + kBufferSize);
    return written;
}

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int OutputFile::Buffer::sync()
{
    return drain() && file_.pubsync() == 0 ? 0 : -1;
}

OutputFile::OutputFile(const std::filesystem::path& path) : buffer_(file_), stream_(&buffer_)
{
    // Unbuffered, so that each drained buffer is one write; set before the file is opened.
    file_.pubsetbuf(nullptr, 0);
    if (!file_.open(path, std::ios::binary | std::ios::out | std::ios::trunc))
        stream_.setstate(std::ios::failbit);
}

OutputFile::~OutputFile()
{
    close();
}

bool OutputFile::close()
{
    if (!file_.is_open())
        return false;
    const bool drained = buffer_.drain();
    const bool closed = file_.close() != nullptr;
    return drained && closed && !stream_.fail();
}
