// The installed version: the product version of a program file's version resource, read with
// either form of the version query (the Updater's wide one, the service's narrow one).
#include "ProductVersion.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace testing_support;

TEST(ReadProductVersion, ProgramFilesWithBothQueries)
{
    const std::filesystem::path work = testWorkDir();
    writeFile(work / "notes.txt", "not a program");
    const std::vector<std::pair<std::filesystem::path, std::wstring>> cases = {
        {testApp("app_versioned"), L"5.6.7.8"},  // file version 1.2.3.4
        {testApp("app_wide_numbers"), L"10.0.65535.0"},
        {testApp("app_large_resource"), L"0.0.0.0"},
        {testApp("app_unversioned"), L"0.0.0.0"},
        {work / "missing.exe", L"0.0.0.0"},
        {work / "notes.txt", L"0.0.0.0"},
    };
    for (const VersionQuery query : {VersionQuery::Wide, VersionQuery::Narrow}) {
        for (const auto& [path, version] : cases) {
            SCOPED_TRACE(path.string() + (query == VersionQuery::Wide ? " (wide query)" : " (narrow query)"));
            EXPECT_EQ(readProductVersion(path.wstring(), query), version);
        }
    }
}

}  // namespace
