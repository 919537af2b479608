// The C library's descriptor 1 rather than WriteFile: in text mode it turns
// each LF into CR LF, as standard output always did here.
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "host/moxhost/output/standard_output.h"

namespace moxhost {

long WriteSomeToStandardOutput(std::string_view bytes) {
    const auto size = static_cast<unsigned>(std::min<size_t>(bytes.size(), INT_MAX));
    const int put = _write(1, bytes.data(), size);
    if (put > 0) return put;
    return put < 0 && errno != 0 ? -errno : -EIO;
}

}  // namespace moxhost
