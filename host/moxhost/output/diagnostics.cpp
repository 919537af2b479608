#include "host/moxhost/output/diagnostics.h"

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
std::string Blanking() {
    std::string text;
    if (g_progress_width == 0) return text;
    text += '\r';
    text.append(g_progress_width, ' ');
    text += '\r';
    return text;
}

}  // namespace

void Tell(std::string_view line) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::string text = Blanking();
    text.append(line);
    text += '\n';
    Put(text);
    g_progress_width = 0;
}

void ShowProgress(std::string_view progress) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::string text = Blanking();
    text.append(progress);
    Put(text);
    g_progress_width = progress.size();
}

void ClearProgress() {
    std::lock_guard<std::mutex> hold(g_lock);
    Put(Blanking());
    g_progress_width = 0;
}

}  // namespace moxhost
