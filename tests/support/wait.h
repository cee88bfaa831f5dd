// Waiting for what a test checks: another thread, process or peer makes a
// condition true at a time of its own, so a test polls the condition until a
// generous deadline instead of sleeping and then comparing. CI machines are
// busy; the deadline only bounds a failing run.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// Long enough that only a real fault runs into it.
constexpr int kGenerousWaitMs = 30000;

// Polls `condition` about once a millisecond; true as soon as it holds, false
// once `ms` passed without it.
bool WaitFor(const std::function<bool()>& condition, int ms = kGenerousWaitMs);

// Until a file, socket or link exists at `path`.
bool WaitForPath(const std::string& path, int ms = kGenerousWaitMs);

// Until every platform thread is idle (blocked with nothing due, no DPC or
// work item queued): what the units under test do in answer to what already
// happened has been done. For a check that something did not happen.
bool WaitUntilIdle(int ms = kGenerousWaitMs);

}  // namespace testsupport
