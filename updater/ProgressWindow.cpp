#include "ProgressWindow.h"

#include "StopControl.h"

#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

// Declared by the backend's header only inside "#if 0", so that it does not need windows.h.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND window, UINT message, WPARAM wParam,
                                                             LPARAM lParam);

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 110;
constexpr ImGuiWindowFlags kGuiWindowFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar;  // 11
const ImVec4 kInertButton(0.2f, 0.2f, 0.2f, 1.0f);
const float kClearColour[4] = {0.45f, 0.55f, 0.60f, 1.00f};

template <typename Interface>
void release(Interface*& object)
{
    if (object) {
        object->Release();
        object = nullptr;
    }
}

bool isFinal(UpdaterStatus status)
{
    return status == UpdaterStatus::Complete || status == UpdaterStatus::Failed;
}

// The device, its context and the swap chain of `window`: the hardware driver first, WARP when
// that answers DXGI_ERROR_UNSUPPORTED; the result of the last attempt.
HRESULT createDeviceAndSwapChain(CreateDeviceAndSwapChainCall create, HWND window, IDXGISwapChain** swapChain,
                                 ID3D11Device** device, ID3D11DeviceContext** deviceContext)
{
    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferCount = 2;
    desc.BufferDesc.Width = 0;  // both taken from the window
    desc.BufferDesc.Height = 0;
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.BufferDesc.RefreshRate.Numerator = 60;
    desc.BufferDesc.RefreshRate.Denominator = 1;
    desc.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.OutputWindow = window;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;

    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
    D3D_FEATURE_LEVEL obtained;
    HRESULT result = create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &desc,
                            swapChain, device, &obtained, deviceContext);
    if (result == DXGI_ERROR_UNSUPPORTED)  // no hardware driver for these levels: the software rasteriser
        result = create(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &desc, swapChain,
                        device, &obtained, deviceContext);
    return result;
}

// The window's Direct3D libraries are delay-loaded: without one of them the window's first
// call into it would end the process. Loaded here, before the window is made, and kept until
// the process ends, so that those calls find them. The first one that cannot be loaded, or
// none.
const wchar_t* missingDirect3DLibrary()
{
    for (const wchar_t* library : {L"d3d11.dll", L"d3dcompiler_47.dll"})
        if (!LoadLibraryW(library))
            return library;
    return nullptr;
}

}  // namespace

POINT centredWindowPosition(const RECT& desktop)
{
    return POINT{desktop.right / 2 - kWidth / 2, desktop.bottom / 2 - kHeight / 2};
}

ProgressWindow::~ProgressWindow()
{
    if (runReturned.valid())
        runReturned.wait();
}

int ProgressWindow::create(CreateDeviceAndSwapChainCall createDevice)
{
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_CLASSDC;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"ImGui Example";
    // A failed registration shows as a failure to create the window and so the device.
    RegisterClassExW(&windowClass);

    RECT desktop{};
    GetWindowRect(GetDesktopWindow(), &desktop);
    const POINT at = centredWindowPosition(desktop);
    window = CreateWindowExW(0, windowClass.lpszClassName, nullptr, WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                             at.x, at.y, kWidth, kHeight, nullptr, nullptr, windowClass.hInstance, nullptr);

    bool usable = SUCCEEDED(createDeviceAndSwapChain(createDevice, window, &swapChain, &device, &deviceContext));
    if (usable) {
        ID3D11Texture2D* backBuffer = nullptr;
        usable = SUCCEEDED(swapChain->GetBuffer(0, IID_PPV_ARGS(&backBuffer))) &&
                 SUCCEEDED(device->CreateRenderTargetView(backBuffer, nullptr, &renderTargetView));
        release(backBuffer);
    }
    if (!usable) {
        releaseDevice();
        UnregisterClassW(windowClass.lpszClassName, windowClass.hInstance);
        return -1;
    }
    ShowWindow(window, SW_SHOWDEFAULT);
    UpdateWindow(window);
    return 0;
}

void ProgressWindow::releaseDevice()
{
    release(renderTargetView);
    release(swapChain);
    release(deviceContext);
    release(device);
}

void ProgressWindow::setUpGui()
{
    ImGui::CreateContext();
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    ImGui::StyleColorsDark();
    ImGui_ImplWin32_Init(window);
    ImGui_ImplDX11_Init(device, deviceContext);
}

std::thread startThread(std::function<void()> work)
{
    return std::thread(std::move(work));
}

void ProgressWindow::run(StartThreadCall start)
{
    // Shared, so that the work can be copied into a std::function.
    const auto returned = std::make_shared<std::promise<void>>();
    std::future<void> returnedFuture = returned->get_future();
    // The worker gets the window handle by value: once it has set `returned`, this object may
    // already be gone.
    auto work = [this, windowHandle = window, returned] {
        try {
            updater.run();
        } catch (...) {
            // Nothing will make the status final any more: close the window so that the loop
            // ends and the failure reaches the main thread.
            PostMessageW(windowHandle, WM_CLOSE, 0, 0);
            returned->set_exception(std::current_exception());
            return;
        }
        returned->set_value();
    };
    try {
        updater.thread = start(std::move(work));
    } catch (const std::system_error& error) {
        // No run will remove the temporary folder made for it.
        updater.removeTemporaryFolder();
        throw std::system_error(error.code(), "cannot start the worker thread");
    }
    updater.thread.detach();
    runReturned = std::move(returnedFuture);
    frameLoop();
}

void ProgressWindow::frameLoop()
{
    bool done = false;
    while (!done) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
            if (message.message == WM_QUIT)
                done = true;
        }
        if (done)
            break;
        // A stopped run does not wait for Close once it has returned.
        if (stopControl.stopRequested() && runReturned.valid() &&
            runReturned.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            break;

        if (swapChainOccluded && swapChain->Present(0, DXGI_PRESENT_TEST) == DXGI_STATUS_OCCLUDED) {
            Sleep(10);
            continue;
        }
        swapChainOccluded = false;

        ImGui_ImplDX11_NewFrame();
        ImGui_ImplWin32_NewFrame();
        ImGui::NewFrame();
        done = drawContents();
        ImGui::Render();

        deviceContext->OMSetRenderTargets(1, &renderTargetView, nullptr);
        deviceContext->ClearRenderTargetView(renderTargetView, kClearColour);
        ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
        swapChainOccluded = swapChain->Present(1, 0) == DXGI_STATUS_OCCLUDED;
    }
}

bool ProgressWindow::drawContents()
{
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImGui::GetMainViewport()->Size, ImGuiCond_Always);
    ImGui::Begin("OrvellUpdater", nullptr, kGuiWindowFlags);
    ImGui::SetCursorPos(ImVec2(10, 10));

    UpdaterStatus status;
    std::string text;
    int32_t progress;
    {
        // Held for the copy only: the worker waits at most for one string copy.
        std::lock_guard<std::mutex> lock(updater.mutex);
        status = updater.status;
        text = updater.statusText;
        progress = updater.progress;
    }
    const bool final = isFinal(status);

    if (status == UpdaterStatus::Failed)
        ImGui::Text("Error");
    ImGui::Text("%s", text.c_str());
    ImGui::Dummy(ImVec2(0, 5));
    ImGui::ProgressBar(static_cast<float>(progress) / 100.0f, ImVec2(380, 25));

    ImGui::SetCursorPos(ImVec2(345, 75));
    if (!final) {
        ImGui::PushStyleColor(ImGuiCol_Button, kInertButton);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kInertButton);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, kInertButton);
    }
    const bool pressed = ImGui::Button("Close");
    if (!final)
        ImGui::PopStyleColor(3);

    ImGui::End();
    return final && pressed;
}

void ProgressWindow::shutdown()
{
    ImGui_ImplDX11_Shutdown();
    ImGui_ImplWin32_Shutdown();
    ImGui::DestroyContext();
}

void ProgressWindow::waitForRun()
{
    std::future<void> returned = std::move(runReturned);
    returned.get();
}

LRESULT WINAPI windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Messages of the window's creation and first show come before the GUI context exists.
    if (ImGui::GetCurrentContext() && ImGui_ImplWin32_WndProcHandler(window, message, wParam, lParam))
        return 1;
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_ENDSESSION:
        // The process ends when this returns: not in the middle of the installation.
        if (wParam)
            stopControl.sessionEnding();
        return 0;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_KEYMENU)  // Alt alone opens no window menu
            return 0;
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void runWindowMode(const UpdaterConfig& config, StartThreadCall start)
{
    ProgressWindow progressWindow;
    const wchar_t* const missing = missingDirect3DLibrary();
    if (missing || progressWindow.create() != 0) {
        // The update matters more than its window: run it as console mode does.
        if (missing)
            std::fprintf(stderr, "Updater: %s cannot be loaded for the progress window; the update runs without it\n",
                         narrowUnits(missing).c_str());
        else
            std::fputs("Updater: no usable Direct3D 11 device for the progress window; the update runs without it\n",
                       stderr);
        progressWindow.updater.config = config;
        progressWindow.updater.run();
        return;
    }
    progressWindow.setUpGui();
    progressWindow.updater.config = config;
    progressWindow.run(start);
    ProgressWindow::shutdown();
    // The loop can end while the worker still copies into the application folder or removes
    // the temporary folder: the process ends only after the run has returned.
    progressWindow.waitForRun();
}
