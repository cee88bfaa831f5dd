// Descriptors the host keeps for itself and its administrators: how many
// this process may still open, and how many of those no other user's
// clients may take.
#pragma once

namespace platform::io {

// Descriptors this process may still open under its limit (0 when that
// cannot be told, which is when there are none).
long FreeDescriptors();
// Descriptors kept for the host and its administrators' connections: 128,
// or an eighth of the limit when that is more.
long DescriptorsKept();
// Whether a non-administrator's client may take another descriptor: more
// than DescriptorsKept() are free.
bool DescriptorsToSpare();
// Raises this process's soft limit on descriptors to its hard limit (at
// most 1048576); false when it could not.
bool RaiseDescriptorLimit();

}  // namespace platform::io
