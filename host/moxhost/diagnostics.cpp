#include "host/moxhost/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace moxhost {
namespace {

std::mutex g_lock;

}  // namespace

void Tell(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::lock_guard<std::mutex> hold(g_lock);
    std::fwrite(text.data(), 1, text.size(), stderr);  // a closed standard error is ignored
    std::fflush(stderr);
}

}  // namespace moxhost
