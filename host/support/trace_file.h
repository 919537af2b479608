// The file a trace goes to when it is given one (moxhost --trace FILE,
// moxsim --trace FILE), opened without ever waiting: a named pipe that no
// one reads yet would otherwise hold the program before it starts, saying
// nothing, until a reader comes.
#pragma once

#include <cstdio>
#include <string>

namespace kenelec::host {

// `path` written anew (a regular file, a terminal, a named pipe whose
// reader is already there); writes then wait for a slow reader as usual.
// Null with the reason otherwise: a named pipe with no reader is refused
// at once.
std::FILE* OpenTraceFile(const std::string& path, std::string* error);

}  // namespace kenelec::host
