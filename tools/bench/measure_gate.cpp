// measure_gate: times the service's update gate as the supervision cycle calls it.
//
//   measure_gate RUNS
//
// Laid out like the service: this program two levels below the folder that holds
// resources\updater\config.json, started with the installed "OrvellLensServer.exe" in its
// working directory. Runs checkForUpdate RUNS times in this one process, as the service does
// once per cycle (the first run pays for libcurl's first initialisation), and prints one line
// per run:
//
//   run=N ms=MILLISECONDS updateRequired=0|1
#include "UpdateGate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int run = 1; run <= runs; ++run) {
        UpdateCheck check;
        const auto start = std::chrono::steady_clock::now();
        checkForUpdate(check, "resources\\updater\\config.json", L"OrvellLensServer.exe");
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("run=%d ms=%.3f updateRequired=%d\n", run, elapsed.count(), check.updateRequired ? 1 : 0);
    }
    return 0;
}
