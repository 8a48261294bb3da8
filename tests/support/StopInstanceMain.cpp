// The entry point of the test programs that call requestChildStop: the stop instance that it
// starts is the running program itself, so started with "--terminate <id>" it runs the stop
// mode, as the service's program would. With ORVELL_STOP_INSTANCE_HANGS set in its environment
// (which it inherits from the test) it never ends instead, as a stop instance that hangs.
#include "GracefulStop.h"

#include <gtest/gtest.h>
#include <windows.h>

int main(int argc, char** argv)
{
    if (isStopModeCommandLine(argc, argv)) {
        if (GetEnvironmentVariableW(L"ORVELL_STOP_INSTANCE_HANGS", nullptr, 0) > 0)
            Sleep(INFINITE);
        return runStopMode(argv[2]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
