#include "host/moxhost/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace moxhost {
namespace {

std::mutex g_lock;
size_t g_progress_width = 0;  // characters on the progress line now

void Put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);  // a closed standard error is ignored
    std::fflush(stderr);
}

// Carriage return and spaces: works on any terminal, escape sequences or not.
std::string Blanking() { return g_progress_width == 0 ? "" : "\r" + std::string(g_progress_width, ' ') + "\r"; }

}  // namespace

void Tell(std::string_view line) {
    std::lock_guard<std::mutex> hold(g_lock);
    Put(Blanking() + std::string(line) + "\n");
    g_progress_width = 0;
}

void ShowProgress(std::string_view text) {
    std::lock_guard<std::mutex> hold(g_lock);
    Put(Blanking() + std::string(text));
    g_progress_width = text.size();
}

void ClearProgress() {
    std::lock_guard<std::mutex> hold(g_lock);
    Put(Blanking());
    g_progress_width = 0;
}

}  // namespace moxhost
