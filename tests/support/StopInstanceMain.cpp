// The entry point of the test programs that call requestChildStop: the stop instance that it
// starts is the running program itself, so started with "--terminate <id>" it runs the stop
// mode, as the service's program would.
#include "GracefulStop.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (isStopModeCommandLine(argc, argv))
        return runStopMode(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
