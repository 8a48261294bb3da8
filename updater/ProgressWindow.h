#pragma once

#include "Updater.h"
#include "UpdaterConfig.h"

#include <windows.h>
#include <d3d11.h>

#include <functional>
#include <future>
#include <thread>

// Direct3D 11's call that creates a device, its immediate context and a swap chain in one go.
using CreateDeviceAndSwapChainCall = decltype(&D3D11CreateDeviceAndSwapChain);

// Starts a thread on `work`; throws std::system_error when it cannot.
using StartThreadCall = std::thread (*)(std::function<void()> work);

// std::thread's own start.
std::thread startThread(std::function<void()> work);

// Top-left corner of the 400 × 110 window, centred by the halves of the desktop rectangle.
POINT centredWindowPosition(const RECT& desktop);

// Window mode: a borderless window with the status text, a progress bar and a Close button,
// drawn with Dear ImGui on Direct3D 11 while a worker thread performs the update.
// Created value-initialised; owns its `updater`.
class ProgressWindow {
public:
    ProgressWindow() = default;
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;
    // Waits until a run started by `run` has returned: the worker uses `updater` until then.
    ~ProgressWindow();

    // Makes the window, the device, its context, the swap chain and the render-target view,
    // and shows the window. The device comes from the hardware driver, or from WARP when the
    // hardware driver answers DXGI_ERROR_UNSUPPORTED. 0 on success; -1 without a usable device
    // (what was made of it is released and the class unregistered; the hidden window stays).
    int create(CreateDeviceAndSwapChainCall createDevice = D3D11CreateDeviceAndSwapChain);

    // The GUI library's context, its navigation flags, the dark style and both backends.
    void setUpGui();

    // Starts the worker on `updater.run()` through `start` and runs `frameLoop` on this thread.
    // Throws std::system_error before the first frame when the worker cannot be started; the
    // temporary folder is removed then, as the run would have done.
    void run(StartThreadCall start = startThread);

    // Draws one frame after the other until Close is pressed while the status is final, or
    // the window is destroyed.
    void frameLoop();

    // Shuts both backends down and destroys the GUI library's current context.
    static void shutdown();

    // Waits until the run has returned and rethrows a failure that escaped it.
    void waitForRun();

    // Made by `create` and kept until the process ends: the program releases none of them.
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* deviceContext = nullptr;
    IDXGISwapChain* swapChain = nullptr;
    bool swapChainOccluded = false;
    ID3D11RenderTargetView* renderTargetView = nullptr;
    WNDCLASSEXW windowClass{};
    HWND window = nullptr;
    Updater updater;
    std::future<void> runReturned;  // ready once the worker's Updater::run has returned

private:
    bool drawContents();  // true when Close was pressed while the status is final
    void releaseDevice();
};

// The window procedure of the progress window's class.
LRESULT WINAPI windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Window mode from set-up to tear-down, on the calling (main) thread. Without d3d11.dll or
// d3dcompiler_47.dll, or without a usable device, the update runs on this thread without the
// window (a line on standard error says so).
// Returns once the run has returned; rethrows a failure that escaped it, and throws
// std::system_error when the worker cannot be started (through `start`).
void runWindowMode(const UpdaterConfig& config, StartThreadCall start = startThread);
