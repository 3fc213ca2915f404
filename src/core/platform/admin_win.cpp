// Administrator test on Windows: the shell's IsUserAnAdmin, looked up at run time so that a
// system without it answers false instead of failing to start. Asked afresh on every call.
#include "core/platform/admin.h"

#include <windows.h>

namespace corvane {

bool is_admin() {
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (!shell)
        return false;
    using IsUserAnAdminFn = BOOL(WINAPI*)();
    auto fn = reinterpret_cast<IsUserAnAdminFn>(reinterpret_cast<void*>(GetProcAddress(shell, "IsUserAnAdmin")));
    const bool admin = fn && fn() != FALSE;
    FreeLibrary(shell);
    return admin;
}

} // namespace corvane
