// The control device as the commands use it: opening it, wording a refused
// request, the little-endian fields of its records and COM port names.
#pragma once

#include <string>
#include <vector>

#include "host/tool/device.h"

namespace tool {

inline constexpr char kControlDevice[] = "CSSerialProxy";

// Connects to the host and opens its control device; prints why not.
bool OpenControl(Device* device);

// Prints why a control request failed and returns kExitFailed. `what` says
// what was asked ("changing the port list"); a request refused for want of
// rights says "permission denied: WHAT is for the host's administrators only".
int ControlFailure(const std::string& what, DWORD error);

ULONG Get32(const UCHAR* p);
ULONG64 Get64(const UCHAR* p);
void Put32(UCHAR* p, ULONG v);
void Put64(UCHAR* p, ULONG64 v);
// Copies text into a fixed field of `size` bytes, NUL-terminated; false when
// it does not fit.
bool PutText(UCHAR* field, size_t size, const std::string& text);
// A NUL-terminated text field of at most `size` bytes.
std::string GetText(const UCHAR* field, size_t size);

// The number of a port name "COMn" (any case), n from 1 to 4096; 0 for
// anything else.
ULONG ComNumber(const std::string& name);
// "COMn" in the form the host writes.
std::string ComName(ULONG number);

}  // namespace tool
