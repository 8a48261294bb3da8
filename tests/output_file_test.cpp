// Files written through OutputFile: the bytes that arrive, and when they reach the disk.
#include "OutputFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using namespace testing_support;

constexpr size_t kMiB = 1 << 20;

std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919) >> 5);
    return bytes;
}

// The pieces of a transfer (16 KiB from libcurl) and of the unpacking loop (4 KiB) above all:
// the file must not see one write per piece.
TEST(OutputFile, PiecesWaitInMemoryWhileTheBufferIsNotFull)
{
    const fs::path folder = testWorkDir();
    const std::string data = pattern(3 * kMiB + 123);
    for (const size_t piece : {size_t{1}, size_t{1000}, size_t{4096}, size_t{16384}, size_t{300000}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        const fs::path path = folder / ("out-" + std::to_string(piece) + ".bin");
        OutputFile file(path);
        ASSERT_TRUE(file.isOpen());
        size_t written = 0;
        auto writeUpTo = [&](size_t end) {
            while (written < end) {
                const size_t n = std::min(piece, end - written);
                ASSERT_TRUE(file.stream().write(data.data() + written, static_cast<std::streamsize>(n)));
                written += n;
            }
        };
        writeUpTo(OutputFile::kBufferSize / 2);
        EXPECT_EQ(fs::file_size(path), 0u);
        writeUpTo(data.size());
        EXPECT_TRUE(file.close());
        EXPECT_EQ(readFile(path), data);
    }
}

TEST(OutputFile, WhatIsGatheredReachesTheFileWithoutClose)
{
    const fs::path path = testWorkDir() / "dropped.bin";
    {
        OutputFile file(path);
        ASSERT_TRUE(file.stream().write("partly written", 14));
    }
    EXPECT_EQ(readFile(path), "partly written");
}

TEST(OutputFile, FileThatCannotBeCreatedTakesNoWrite)
{
    const fs::path folder = testWorkDir() / "taken";
    fs::create_directories(folder);  // a folder where the file should go
    OutputFile file(folder);
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.stream().write("abc", 3));
    EXPECT_FALSE(file.close());
}

}  // namespace
