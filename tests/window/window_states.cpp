// window_states: the progress window showing the reports that a test writes into a file.
//
//   window_states STATEFILE [--hardware-unsupported]
//
// Makes the progress window and runs its frame loop without a worker. Meanwhile a thread reads
// STATEFILE every 20 ms; a line "STATUS PERCENT TEXT" that differs from the last one read goes
// to the Updater's status callback, as a report of the run would. Prints "frame loop ended"
// when the loop ends; exits 3 when the window gets no device.
//
// --hardware-unsupported: the hardware driver answers DXGI_ERROR_UNSUPPORTED, every other
// driver type is created for real; the driver types asked for are printed as "driver N".
#include "ProgressWindow.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

HRESULT WINAPI hardwareUnsupported(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                                   const D3D_FEATURE_LEVEL* levels, UINT levelCount, UINT sdkVersion,
                                   const DXGI_SWAP_CHAIN_DESC* desc, IDXGISwapChain** swapChain,
                                   ID3D11Device** device, D3D_FEATURE_LEVEL* obtained,
                                   ID3D11DeviceContext** deviceContext)
{
    std::printf("driver %d\n", static_cast<int>(driverType));
    std::fflush(stdout);
    if (driverType == D3D_DRIVER_TYPE_HARDWARE)
        return DXGI_ERROR_UNSUPPORTED;
    return D3D11CreateDeviceAndSwapChain(adapter, driverType, software, flags, levels, levelCount, sdkVersion, desc,
                                         swapChain, device, obtained, deviceContext);
}

// Hands every new line of the state file to the callback until `stop` is set.
void feedReports(const std::filesystem::path& stateFile, Updater& updater, const std::atomic<bool>& stop)
{
    std::string last;
    while (!stop) {
        std::ifstream in(stateFile);
        std::string line;
        if (in && std::getline(in, line) && line != last) {
            last = line;
            std::istringstream fields(line);
            int status = 0;
            int percent = 0;
            fields >> status >> percent;
            std::string text;
            std::getline(fields >> std::ws, text);
            updater.callback(static_cast<UpdaterStatus>(status), text, percent);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fputs("usage: window_states STATEFILE [--hardware-unsupported]\n", stderr);
        return 2;
    }
    const bool hardwareFails = argc > 2 && std::wcscmp(argv[2], L"--hardware-unsupported") == 0;

    ProgressWindow window;
    if (window.create(hardwareFails ? hardwareUnsupported : D3D11CreateDeviceAndSwapChain) != 0)
        return 3;
    window.setUpGui();

    std::atomic<bool> stop{false};
    std::thread feeder(feedReports, std::filesystem::path(argv[1]), std::ref(window.updater), std::cref(stop));
    window.frameLoop();
    std::puts("frame loop ended");
    std::fflush(stdout);
    stop = true;
    feeder.join();
    ProgressWindow::shutdown();
    return 0;
}
