// The driver takes port names of at most 11 characters (the channel
// record's) and looks them up under $KENELEC_PORT_DIR (else /dev) unless they
// start with '/'. moxhost takes any name or device path, such as
// /dev/serial/by-id/usb-...: a name that does not fit gets a link of a short
// name in a private directory (host/support/port_directory.h) that the
// driver is pointed at. Once that directory is in use, every other relative
// name is linked there too, to what it reached before, so the driver finds
// each port where the engineer's name points.
#pragma once

#include <string>
#include <vector>

namespace moxhost {

// Why `port` cannot name a port at all (empty, or on Windows too long for
// the channel record); empty when it can.
std::string PortNameProblem(const std::string& port);

// Before any thread opens a port (the directory changes the driver's
// environment): makes the link directory when one of `ports` needs it, or
// whatever they are with `for_reloads` (a plant file read again may bring a
// long path). False with a message when a port needs the directory and it
// cannot be made; with `for_reloads` that is only told when such a port opens.
bool PreparePortLinks(const std::vector<std::string>& ports, bool for_reloads, std::string* error);

// The name to give the driver for `port`: the name itself, or that of its
// link, made now if need be. False with the reason when there is none.
bool DriverPortName(const std::string& port, std::string* name, std::string* error);

// Why `port` has no link although it needs one; empty otherwise. For the
// diagnosis of a port that did not open.
std::string PortLinkProblem(const std::string& port);

// The device `port` stands for as the engineer named it: "NUL" the null
// device, a path starting with '/' as it stands, any other name under the
// port directory the engineer gave (never the private one).
std::string PortDevicePath(const std::string& port);

// Removes the links and their directory now: before an exit that skips the
// destructors (a second Ctrl-C). Also done at a normal exit.
void RemovePortLinks();

}  // namespace moxhost
