// OrvellLensService: the Windows service that keeps OrvellLensServer.exe running in the session
// at the console and brings it up to date through the Updater.
//   OrvellLensService                          run by the service control manager
//   OrvellLensService --terminate <process id> the stop instance: Ctrl+C in that process's console
#include "GracefulStop.h"
#include "ServiceControl.h"
#include "ServiceFolder.h"
#include "Supervisor.h"

#include <windows.h>

#include <string>

namespace {

// The service's folder is the working directory of the service and of its children.
void enterServiceFolder()
{
    SetCurrentDirectoryW(serviceFolder().c_str());  // on failure the service keeps the directory it got
}

}  // namespace

int main(int argc, char** argv)
{
    if (isStopModeCommandLine(argc, argv))
        return runStopMode(argv[2]);
    enterServiceFolder();
    // The dispatcher only reads the name.
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(kServiceName), serviceMain}, {nullptr, nullptr}};
    // Non-zero once the service has stopped; 0 when the program was not started as a service.
    return StartServiceCtrlDispatcherA(table);
}
