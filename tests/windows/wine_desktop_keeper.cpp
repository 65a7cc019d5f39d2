// Holds Wine's desktop open for a whole test run. Wine closes a desktop once
// its last process has gone and starts it again for the next one; a test
// process that arrives while it is closing can't create its message-only
// window. tools/windows-test.sh starts this before the tests and ends it with
// the Wine server.
#include <windows.h>

int main()
{
    const HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr)
        return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}
