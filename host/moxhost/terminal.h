// Whether standard error is a terminal someone watches.
#pragma once

namespace moxhost {

bool StandardErrorIsTerminal();

}  // namespace moxhost
