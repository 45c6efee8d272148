// Asks Windows about the program's top-level window the way a user's mouse would find it: its
// title, the client area, whether the frame offers to maximise or to be dragged to another size,
// and what becomes of a larger size asked for from outside (a drag of the frame ends in the same
// request). Run under Wine by tst_windows.

#include <windows.h>

#include <cstdio>

namespace {

void printClientSize(HWND window, const char *label)
{
    RECT client;
    GetClientRect(window, &client);
    std::printf("%s %ldx%ld\n", label, client.right - client.left, client.bottom - client.top);
}

} // namespace

int main()
{
    HWND window = FindWindowW(nullptr, L"Velmora");
    if (!window) {
        std::printf("no top-level window titled Velmora\n");
        return 1;
    }
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    std::printf("title %ls\n", title);
    printClientSize(window, "client");
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    std::printf("maximize-box %d\n", (style & WS_MAXIMIZEBOX) ? 1 : 0);
    // The resizable border: over it the pointer turns into resize arrows.
    std::printf("thick-frame %d\n", (style & WS_THICKFRAME) ? 1 : 0);

    RECT frame;
    GetWindowRect(window, &frame);
    SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left + 100,
                 frame.bottom - frame.top + 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    printClientSize(window, "client-after-resize");
    std::fflush(stdout);
    return 0;
}
