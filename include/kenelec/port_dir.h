/* Where the POSIX build looks up port names: $KENELEC_PORT_DIR/<name>, or
 * /dev/<name> when the variable is unset. Tools and tests that make a private
 * directory of port links point the driver at it through this variable. */
#ifndef KENELEC_PORT_DIR_H
#define KENELEC_PORT_DIR_H

#define KENELEC_PORT_DIR_VARIABLE "KENELEC_PORT_DIR"
#define KENELEC_DEFAULT_PORT_DIR "/dev"

#endif
