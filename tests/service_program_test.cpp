// OrvellLensService.exe started from a console, as no service control manager starts it: the stop
// mode against the stand-in server application in a console of its own, and every other command
// line, which takes the service path and ends when the dispatcher fails.
#include "ServiceTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

using namespace testing_support;

std::wstring quoted(const std::filesystem::path& path)
{
    return L"\"" + path.wstring() + L"\"";
}

class ServiceProgram : public ::testing::Test {
protected:
    void SetUp() override { app.install("1.0.0.0"); }

    // The service's program with `arguments`, detached from any console as the service starts
    // its stop instance; its 32-bit exit code.
    DWORD run(const std::wstring& arguments, DWORD timeoutMs = 30000)
    {
        const TestProcess process = startProcess(service, quoted(service) + L" " + arguments, DETACHED_PROCESS);
        EXPECT_TRUE(process.waitForExit(timeoutMs)) << "OrvellLensService " << std::string(arguments.begin(), arguments.end());
        return process.exitCode();
    }

    ServerAppFolder app{testWorkDir()};
    const std::filesystem::path service = programPath("OrvellLensService");
};

TEST_F(ServiceProgram, StopModeRaisesCtrlCInTheConsoleOfTheProcess)
{
    TestProcess child = app.start({"grandchild"});
    app.waitForEvent("grandchild-start", 10000);
    EXPECT_EQ(run(L"--terminate " + std::to_wstring(child.id())), 0u);
    ASSERT_TRUE(child.waitForExit(10000));
    EXPECT_EQ(app.eventsOf("ctrl-c").size(), 1u);
    EXPECT_EQ(app.waitForEvent("grandchild-ctrl-c", 10000).what, "grandchild-ctrl-c");

    // Ctrl+C raised is all that exit code 0 says: a process that ignores it runs on.
    TestProcess deaf = app.start({"ctrl-c=ignore"});
    EXPECT_EQ(run(L"--terminate " + std::to_wstring(deaf.id())), 0u);
    app.waitForEvent([](const ServerAppEvent& e) { return e.line.find("action=ignore") != std::string::npos; },
                     10000);
    EXPECT_TRUE(deaf.running());
}

TEST_F(ServiceProgram, StopModeEndsWithTheWindowsErrorCodeWhenItCannotAttach)
{
    TestProcess ended = app.start({"after=0"});
    ASSERT_TRUE(ended.waitForExit(10000));  // the handle keeps its id from being given again
    for (const std::wstring& id : {std::to_wstring(ended.id()), std::wstring(L"no-digits")}) {
        const DWORD code = run(L"--terminate " + id);
        EXPECT_NE(code, 0u) << std::string(id.begin(), id.end());
        EXPECT_LT(code, 16000u) << "a Windows error code, not a crash";
    }
}

// Not started by the service control manager, the dispatcher fails (under Wine after about 10 s)
// and the program ends with 0; none of these command lines is the stop mode, so the application
// whose id they carry gets no Ctrl+C.
TEST_F(ServiceProgram, EveryOtherCommandLineTakesTheServicePath)
{
    TestProcess child = app.start({});
    const std::wstring id = std::to_wstring(child.id());
    std::vector<std::pair<std::wstring, TestProcess>> runs;
    for (const std::wstring& arguments : {std::wstring(), L"--TERMINATE " + id, std::wstring(L"--terminate"),
                                          L"--terminate " + id + L" more", L"-terminate " + id})
        runs.emplace_back(arguments, startProcess(service, quoted(service) + L" " + arguments, DETACHED_PROCESS));
    for (const auto& [arguments, process] : runs) {
        SCOPED_TRACE(std::string(arguments.begin(), arguments.end()));
        ASSERT_TRUE(process.waitForExit(60000));
        EXPECT_EQ(process.exitCode(), 0u);
    }
    EXPECT_TRUE(app.eventsOf("ctrl-c").empty());
    EXPECT_TRUE(child.running());
}

}  // namespace
