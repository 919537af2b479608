// moxhost's exit codes, as --help and the README list them.
#pragma once

namespace moxhost {

enum ExitCode : int {
    kExitOk = 0,            // every read good
    kExitReadFailed = 1,    // a read failed, or check refused an address
    kExitUsage = 2,         // bad arguments, or a port that does not open
    kExitNoDriver = 3,      // the driver library cannot be loaded
    kExitOutputFailed = 4,  // standard output could not be written (disk full, pipe closed), or poll rows dropped
    kExitInternal = 5,      // an unexpected error inside moxhost
    kExitStoppedNow = 130,  // a second Ctrl-C: stopped at once
};

}  // namespace moxhost
