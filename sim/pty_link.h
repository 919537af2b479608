// The short name (--link) under which the simulator's pseudo-terminal is
// found. It is made only where nothing is, or over the stale link of a
// simulator that has gone (its pty gone, or its pty's number given to a pty
// made since: ours or another program's), and removed only while it is
// still ours: a file, a directory, a plant's own device link or a link to a
// pty in use that is older than the link (a live simulator's, or another
// program's linked on purpose) is never replaced or deleted.
#pragma once

#include <string>

namespace moxsim {

// Whether `path` may become the link; false with the reason otherwise.
bool LinkPathFree(const std::string& path, std::string* error);

// Points `path` at `target`, the pty the caller holds, where LinkPathFree
// allows it or where `path` already names `target`. Leaves no temporary name
// behind.
bool ClaimLink(const std::string& path, const std::string& target, std::string* error);

// Removes `path` if it is still the link to `target`.
void ReleaseLink(const std::string& path, const std::string& target);

}  // namespace moxsim
