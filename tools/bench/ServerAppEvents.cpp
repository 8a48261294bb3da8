/*
 * Reads the server application's event record and converts Windows times into the same 100 ns
 * units the record uses. readServerAppEvents splits the file on '\n' and keeps only lines that end
 * in one, so a last line still being written is left out. Each line's first two words are its time
 * and kind, and pid= and version= words may follow. utcNow and the process time helpers let
 * callers compare these times with the record's.
 */
#include "ServerAppEvents.h"

#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

// Joins the two 32-bit halves into one count of 100 ns intervals.
unsigned long long ticks(const FILETIME& time)
{
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

std::vector<ServerAppEvent> readServerAppEvents(const std::filesystem::path& folder)
{
    std::string text;
    {
        std::ifstream in(folder / "OrvellLensServer.events", std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
    }
    std::vector<ServerAppEvent> events;
    // Only text up to a '\n' becomes an event; anything after the last one is dropped.
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        ServerAppEvent event;
        event.line = text.substr(begin, end - begin);
        std::istringstream words(event.line);
        // When the first word is not a number the stream fails, so the loop below reads nothing
        // more from this line.
        words >> event.time >> event.what;
        for (std::string word; words >> word;) {
            // std::stoul throws when a pid= word has no digits after the prefix.
            if (word.rfind("pid=", 0) == 0)
                event.pid = std::stoul(word.substr(4));
            else if (word.rfind("version=", 0) == 0)
                event.version = word.substr(8);
        }
        events.push_back(event);
    }
    return events;
}

unsigned long long utcNow()
{
    FILETIME time;
    GetSystemTimePreciseAsFileTime(&time);
    return ticks(time);
}

unsigned long long processCreationTime(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    // 0 when GetProcessTimes fails.
    return GetProcessTimes(process, &created, &exited, &kernel, &user) ? ticks(created) : 0;
}

unsigned long long processExitTime(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    return GetProcessTimes(process, &created, &exited, &kernel, &user) ? ticks(exited) : 0;
}

}  // namespace testing_support
