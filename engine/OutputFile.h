#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <streambuf>

// A file created (or emptied) for binary writing through a buffer, so that the small chunks
// of a transfer or an unpacking loop do not each become a write of their own.
// Other processes may read and write the file while it is open.
class OutputFile {
public:
    // Several transfer pieces (16 KiB) or unpacking pieces (4 KiB) per write, and small
    // enough to stay in the processor's cache between the copy into it and the write out of
    // it: with 1 MiB, downloading and unpacking under Wine took measurably longer.
    static constexpr std::size_t kBufferSize = 64 * 1024;

    explicit OutputFile(const std::filesystem::path& path);
    ~OutputFile();  // what is still gathered is written out, as by close()
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool isOpen() const { return file_.is_open(); }
    std::ostream& stream() { return stream_; }

    // Flushes and closes; false when any write or the flush failed.
    bool close();

private:
    // Gathers every write, whatever its size, and hands the file whole buffers only. (A
    // std::filebuf given a buffer still writes each piece of 1 KiB or more straight through,
    // so it is used here without one.)
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(std::filebuf& file);
        // Writes out what is gathered; false when the file took less.
        bool drain();

    protected:
        int_type overflow(int_type c) override;
        int sync() override;

    private:
        std::filebuf& file_;
        std::unique_ptr<char[]> data_;
    };

    std::filebuf file_;
    Buffer buffer_;
    std::ostream stream_;
};
