#pragma once

#include <filesystem>
#include <fstream>
#include <memory>

// A file created (or emptied) for binary writing through a large buffer, so that the small
// chunks of a transfer or an unpacking loop do not each become a write of their own.
// Other processes may read and write the file while it is open.
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& path);

    bool isOpen() const { return stream_.is_open(); }
    std::ostream& stream() { return stream_; }

    // Flushes and closes; false when any write or the flush failed.
    bool close();

private:
    static constexpr std::size_t kBufferSize = 1 << 20;
    std::unique_ptr<char[]> buffer_;
    std::ofstream stream_;
};
