/*
 * On Windows there are no embedded simulators: Start always fails with an error pointing to
 * moxsim, and Stop and RemoveFilesNow do nothing.
 */
#include "host/moxhost/platform/embedded_sim.h"

namespace moxhost {

struct EmbeddedSimulators::State {};

EmbeddedSimulators::EmbeddedSimulators() = default;
EmbeddedSimulators::~EmbeddedSimulators() = default;

bool EmbeddedSimulators::Start(int, const std::string&, std::string* error) {
    *error = "--simulate needs a POSIX system; run moxsim beside moxhost instead";
    return false;
}

void EmbeddedSimulators::Stop() {}
void EmbeddedSimulators::RemoveFilesNow() {}

}  // namespace moxhost
