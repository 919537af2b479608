// poll's PORT[,PORT...] argument.
#include <gtest/gtest.h>

#include "host/moxhost/commands/port_list.h"

namespace moxhost {
namespace {

struct ListCase {
    const char* list;
    // The error is checked as a substring of what SplitPortList reports.
    std::vector<std::string> ports;  // empty: refused
    const char* error;
};

TEST(PortList, SplitsOrSaysWhyNot) {
    // Names of 11 and 12 characters and a long by-id path are all accepted whole. An empty name
    // anywhere in the list, or the same name twice, refuses the whole list.
    const ListCase cases[] = {
        {"COM1", {"COM1"}, ""},
        {"ttyUSB0,ttyUSB1,pts/3", {"ttyUSB0", "ttyUSB1", "pts/3"}, ""},
        {"/dev/ttyS0", {"/dev/ttyS0"}, ""},
        {"ABCDEFGHIJK", {"ABCDEFGHIJK"}, ""},
        // Longer than the channel record holds: the driver gets a link of a short name.
        {"ABCDEFGHIJKL,/dev/serial/by-id/usb-Adapter_USB_UART_A1B2C3-if00-port0",
         {"ABCDEFGHIJKL", "/dev/serial/by-id/usb-Adapter_USB_UART_A1B2C3-if00-port0"}, ""},
        {"", {}, "empty port name"},
        {",", {}, "empty port name in ','"},
        {"COM1,", {}, "empty port name in 'COM1,'"},
        {",COM1", {}, "empty port name"},
        {"COM1,,COM2", {}, "empty port name in 'COM1,,COM2'"},
        {"COM1,COM1", {}, "port 'COM1' is named twice"},
    };
    for (const ListCase& c : cases) {
        std::vector<std::string> ports;
        std::string error;
        const bool split = SplitPortList(c.list, &ports, &error);
        // Success is expected exactly when the case lists ports.
        EXPECT_EQ(split, !c.ports.empty()) << c.list;
        if (split) {
            EXPECT_EQ(ports, c.ports) << c.list;
            // On success the error must stay empty.
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.list << ": " << error;
        }
    }
}

}  // namespace
}  // namespace moxhost
