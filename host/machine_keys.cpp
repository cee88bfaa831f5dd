// The machine's own keys that the driver reads.
#include "host/machine_keys.h"

#include "platform/reg/host.h"

namespace {

constexpr char kMachineKeys[] = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\CSSerial]

[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Terminal Server]
"TSAppCompat"=dword:00000000

[HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP]

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion]
"SystemRoot"="C:\\Windows"
"CSDVersion"=""

[HKEY_LOCAL_MACHINE\Software\WOW6432Node\Zorvane\Comstrand\4.0]

[HKEY_LOCAL_MACHINE\Software\WOW6432Node\Zorvane\Comstrand\Ports]
)";

}  // namespace

bool LoadMachineKeys(std::string* error) { return platform::reg::LoadText(kMachineKeys, "(machine keys)", error); }
