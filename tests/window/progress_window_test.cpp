// The progress window's own rules: its place on the desktop, its window, and the creation of
// its device with the WARP fallback, through the creation call that create() takes.
#include "ProgressWindow.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The position is half the desktop's right and bottom, truncated, minus 200 and 55. For example,
// 1920x1080 gives 960-200=760 and 540-55=485. An odd size such as 1281x1025 gives the same
// position as 1280x1024. Nothing is clamped, so a desktop smaller than the 400x110 window gives
// negative coordinates.
TEST(ProgressWindowPosition, CentredByTheHalvesOfTheDesktop)
{
    struct Case {
        LONG right, bottom;
        LONG x, y;
    };
    const std::vector<Case> cases = {
        {1920, 1080, 760, 485}, {1366, 768, 483, 329}, {1280, 1024, 440, 457},
        {1281, 1025, 440, 457},  // each half truncated
        {300, 100, -50, -5},     // smaller than the window
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.right) + "x" + std::to_string(c.bottom));
        const POINT at = centredWindowPosition(RECT{0, 0, c.right, c.bottom});
        EXPECT_EQ(at.x, c.x);
        EXPECT_EQ(at.y, c.y);
    }
}

// One call of the creation function, as the fake below saw it.
struct Attempt {
    D3D_DRIVER_TYPE driverType;
    IDXGIAdapter* adapter;
    HMODULE software;
    UINT flags;
    // The feature levels are copied out because the pointer passed in is only read during the
    // call.
    std::vector<D3D_FEATURE_LEVEL> levels;
    UINT sdkVersion;
    DXGI_SWAP_CHAIN_DESC desc;
};
// Shared by the fake and the tests, so each case must clear it and set both answers before calling
// create().
std::vector<Attempt> attempts;
HRESULT hardwareAnswer = S_OK;  // S_OK: the real device is created
// Used for every driver type other than hardware, which in these cases means WARP.
HRESULT warpAnswer = S_OK;

// Has the signature of D3D11CreateDeviceAndSwapChain so create() can take it in its place. It
// records the call, then either returns the chosen failure without creating anything or forwards
// to the real function, so a successful case ends with real interfaces.
HRESULT WINAPI recordingCreate(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                               const D3D_FEATURE_LEVEL* levels, UINT levelCount, UINT sdkVersion,
                               const DXGI_SWAP_CHAIN_DESC* desc, IDXGISwapChain** swapChain, ID3D11Device** device,
                               D3D_FEATURE_LEVEL* obtained, ID3D11DeviceContext** deviceContext)
{
    attempts.push_back(
        {driverType, adapter, software, flags, std::vector<D3D_FEATURE_LEVEL>(levels, levels + levelCount), sdkVersion,
         *desc});
    // Picking the answer by driver type lets one case fail hardware and succeed on WARP.
    const HRESULT answer = driverType == D3D_DRIVER_TYPE_HARDWARE ? hardwareAnswer : warpAnswer;
    if (answer != S_OK)
        return answer;
    return D3D11CreateDeviceAndSwapChain(adapter, driverType, software, flags, levels, levelCount, sdkVersion, desc,
                                         swapChain, device, obtained, deviceContext);
}

// Checks that every attempt, the WARP retry included, asks for no adapter or software module, no
// flags, feature levels 11_0 then 10_0, and a windowed two-buffer discard chain for this window.
// The chain's width and height are zero, which DXGI takes to mean the window's client size.
void expectSwapChainAsSpecified(const Attempt& attempt, HWND window)
{
    EXPECT_EQ(attempt.adapter, nullptr);
    EXPECT_EQ(attempt.software, nullptr);
    EXPECT_EQ(attempt.flags, 0u);
    EXPECT_EQ(attempt.levels, (std::vector<D3D_FEATURE_LEVEL>{D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0}));
    EXPECT_EQ(attempt.sdkVersion, 7u);
    const DXGI_SWAP_CHAIN_DESC& d = attempt.desc;
    EXPECT_EQ(d.BufferCount, 2u);
    EXPECT_EQ(d.BufferDesc.Width, 0u);
    EXPECT_EQ(d.BufferDesc.Height, 0u);
    EXPECT_EQ(d.BufferDesc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(d.BufferDesc.RefreshRate.Numerator, 60u);
    EXPECT_EQ(d.BufferDesc.RefreshRate.Denominator, 1u);
    EXPECT_EQ(d.BufferDesc.ScanlineOrdering, DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED);
    EXPECT_EQ(d.BufferDesc.Scaling, DXGI_MODE_SCALING_UNSPECIFIED);
    EXPECT_EQ(d.SampleDesc.Count, 1u);
    EXPECT_EQ(d.SampleDesc.Quality, 0u);
    EXPECT_EQ(d.BufferUsage, static_cast<DXGI_USAGE>(DXGI_USAGE_RENDER_TARGET_OUTPUT));
    EXPECT_EQ(d.OutputWindow, window);
    EXPECT_TRUE(d.Windowed);
    EXPECT_EQ(d.SwapEffect, DXGI_SWAP_EFFECT_DISCARD);
    EXPECT_EQ(d.Flags, static_cast<UINT>(DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH));
}

// The hardware driver is asked first; only DXGI_ERROR_UNSUPPORTED leads to one WARP attempt
// with otherwise the same arguments. Without a device every interface is released again.
TEST(ProgressWindowCreate, DeviceFromHardwareOrWarp)
{
    struct Case {
        const char* label;
        HRESULT hardware, warp;
        std::vector<D3D_DRIVER_TYPE> asked;
        int result;
    };
    const std::vector<Case> cases = {
        {"hardware device", S_OK, S_OK, {D3D_DRIVER_TYPE_HARDWARE}, 0},
        {"hardware unsupported: WARP", DXGI_ERROR_UNSUPPORTED, S_OK,
         {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}, 0},
        {"another hardware failure is not retried", E_FAIL, S_OK, {D3D_DRIVER_TYPE_HARDWARE}, -1},
        {"WARP unsupported too", DXGI_ERROR_UNSUPPORTED, DXGI_ERROR_UNSUPPORTED,
         {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Globals persist between cases, so the log and both answers are reset first.
        attempts.clear();
        hardwareAnswer = c.hardware;
        warpAnswer = c.warp;
        ProgressWindow window;
        EXPECT_EQ(window.create(recordingCreate), c.result);

        std::vector<D3D_DRIVER_TYPE> asked;
        for (const Attempt& attempt : attempts) {
            asked.push_back(attempt.driverType);
            // OutputWindow is compared with this case's window, so each attempt must target the
            // window create() just made.
            expectSwapChainAsSpecified(attempt, window.window);
        }
        EXPECT_EQ(asked, c.asked);
        // All four interfaces exist together or none do, and the window is visible only when they
        // exist.
        const bool made = c.result == 0;
        EXPECT_EQ(window.device != nullptr, made);
        EXPECT_EQ(window.deviceContext != nullptr, made);
        EXPECT_EQ(window.swapChain != nullptr, made);
        EXPECT_EQ(window.renderTargetView != nullptr, made);
        EXPECT_EQ(IsWindowVisible(window.window) != FALSE, made);  // shown only with a device
        // The window is destroyed per case so later cases and tests start without leftover
        // windows.
        DestroyWindow(window.window);
    }
}

// Uses create()'s own creation call and a real device, so the window must end up shown at the
// centred position, 400 by 110, as a visible popup with no caption, no extended style and no
// title.
TEST(ProgressWindowCreate, BorderlessPopupCentredOnTheDesktop)
{
    ProgressWindow window;
    ASSERT_EQ(window.create(), 0);

    RECT desktop;
    GetWindowRect(GetDesktopWindow(), &desktop);
    const POINT at = centredWindowPosition(desktop);
    RECT rect;
    GetWindowRect(window.window, &rect);
    EXPECT_EQ(rect.left, at.x);
    EXPECT_EQ(rect.top, at.y);
    EXPECT_EQ(rect.right - rect.left, 400);
    EXPECT_EQ(rect.bottom - rect.top, 110);
    EXPECT_EQ(GetWindowLongW(window.window, GWL_STYLE),
              static_cast<LONG>(WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_VISIBLE));
    EXPECT_EQ(GetWindowLongW(window.window, GWL_EXSTYLE), 0);
    EXPECT_EQ(GetWindowTextLengthW(window.window), 0);

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    // The window class is looked up in this module by name; it must use CS_CLASSDC and windowProc.
    ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), L"ImGui Example", &windowClass));
    EXPECT_EQ(windowClass.style, static_cast<UINT>(CS_CLASSDC));
    EXPECT_EQ(windowClass.lpfnWndProc, windowProc);
    DestroyWindow(window.window);
}

// Set by the fake thread starter to prove window mode reached the point of starting its worker.
bool startAsked = false;

// Throws as a std::thread constructor does when a thread cannot be started, so window mode sees a
// real start failure.
std::thread threadThatCannotStart(std::function<void()>)
{
    startAsked = true;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Without its worker no run begins, and none removes the temporary folder: window mode removes
// it itself before it gives up.
TEST(ProgressWindowRun, WorkerThatCannotStartLeavesNoTemporaryFolder)
{
    // The folder holds a file, so its removal must include its contents.
    const fs::path temp = testing_support::testWorkDir() / "OrLens";
    testing_support::writeFile(temp / "left.txt", "made for the run");
    UpdaterConfig config;
    config.tempFolder = temp.wstring();
    // Window mode must not return here. The system_error has to reach the caller with its code
    // unchanged and a message naming the worker thread.
    try {
        runWindowMode(config, threadThatCannotStart);
        ADD_FAILURE() << "window mode returned without its worker";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
        EXPECT_NE(std::string(error.what()).find("cannot start the worker thread"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(startAsked) << "the window was not set up";
    // Nothing else removes the folder in this run, so its absence shows window mode deleted it
    // before throwing.
    EXPECT_FALSE(fs::exists(temp));
    ProgressWindow::shutdown();  // the program ends here; the test goes on
}

}  // namespace
