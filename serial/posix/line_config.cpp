#include "serial/posix/line_config.h"

#include <sys/ioctl.h>

#include "serial/com.h"

namespace kenelec::posix {
namespace {

struct BaudEntry {
    uint32_t rate;
    speed_t constant;
};

// Every termios rate a 16-bit baud word can name.
constexpr BaudEntry kBaudTable[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},   {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200}, {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
    {38400, B38400}, {57600, B57600},
};

enum : uint8_t { kOneStopBit = 0, kOneAndHalfStopBits = 1, kTwoStopBits = 2 };
enum : uint8_t { kNoParity = 0, kOddParity = 1, kEvenParity = 2, kMarkParity = 3, kSpaceParity = 4 };

bool CharacterSize(uint8_t data_bits, tcflag_t* size) {
    switch (data_bits) {
        case 5: *size = CS5; return true;
        case 6: *size = CS6; return true;
        case 7: *size = CS7; return true;
        case 8: *size = CS8; return true;
        default: return false;
    }
}

// 1.5 stop bits exist only with 5 data bits (CSTOPB gives them there), and 5
// data bits take no 2 stop bits: the combinations a UART refuses.
bool StopBitFlags(uint8_t stop_bits, uint8_t data_bits, tcflag_t* flags) {
    switch (stop_bits) {
        case kOneStopBit: *flags = 0; return true;
        case kOneAndHalfStopBits: *flags = CSTOPB; return data_bits == 5;
        case kTwoStopBits: *flags = CSTOPB; return data_bits != 5;
        default: return false;
    }
}

bool ParityFlags(uint8_t parity, tcflag_t* flags) {
    switch (parity) {
        case kNoParity: *flags = 0; return true;
        case kOddParity: *flags = PARENB | PARODD; return true;
        case kEvenParity: *flags = PARENB; return true;
#ifdef CMSPAR
        case kMarkParity: *flags = PARENB | CMSPAR | PARODD; return true;
        case kSpaceParity: *flags = PARENB | CMSPAR; return true;
#endif
        default: return false;
    }
}

}  // namespace

bool BaudConstant(uint32_t baud, speed_t* speed) {
    for (const BaudEntry& entry : kBaudTable) {
        if (entry.rate == baud) {
            *speed = entry.constant;
            return true;
        }
    }
    return false;
}

bool ApplyLineParams(const LineParams& params, uint16_t line_flags, termios* tio) {
    const auto data_bits = static_cast<uint8_t>(params.data_bits & 0xFF);
    const auto stop_bits = static_cast<uint8_t>(params.stop_bits & 0xFF);
    const auto parity = static_cast<uint8_t>(params.parity & 0xFF);
    speed_t speed{};
    tcflag_t size = 0, stop = 0, parity_flags = 0;
    if (!BaudConstant(params.baud, &speed) || !CharacterSize(data_bits, &size) ||
        !StopBitFlags(stop_bits, data_bits, &stop) || !ParityFlags(parity, &parity_flags)) {
        return false;
    }

    // Binary and raw: no echo, no line editing, no translation, no XON/XOFF.
    cfmakeraw(tio);
    tio->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
    if (parity_flags != 0) tio->c_iflag |= INPCK;
    tio->c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | HUPCL);
#ifdef CMSPAR
    tio->c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    tio->c_cflag |= CREAD | CLOCAL | size | stop | parity_flags;
#ifdef CRTSCTS
    tio->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (RtsControlFromFlags(line_flags) == RtsControl::kHandshake) tio->c_cflag |= CRTSCTS;
#else
    (void)line_flags;
#endif
    // One byte wakes a read; the descriptor is non-blocking, so an empty
    // line answers EAGAIN rather than a zero-byte read that looks like EOF.
    tio->c_cc[VMIN] = 1;
    tio->c_cc[VTIME] = 0;
    cfsetispeed(tio, speed);
    cfsetospeed(tio, speed);
    return true;
}

void ApplyModemLines(int fd, uint16_t line_flags) {
    // Handshake and toggle have no termios counterpart for DTR; they leave
    // the line asserted, as a handshake starts out ready.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    ioctl(fd, DtrControlFromFlags(line_flags) == DtrControl::kDisable ? TIOCMBIC : TIOCMBIS, &dtr);
    ioctl(fd, RtsControlFromFlags(line_flags) == RtsControl::kDisable ? TIOCMBIC : TIOCMBIS, &rts);
}

}  // namespace kenelec::posix
