// SPDX-License-Identifier: AGPL-3.0-or-later
// Preloaded into quillon-level by a test (LD_PRELOAD): a gate at the moment a job makes the
// temporary file of a file's levelled audio (mkostemp of a ".quillon-levelled-" name), so that
// the test catches the run at that point however loaded the machine is. The first
// QUILLON_GATE_PASS such calls go through; each later one creates QUILLON_GATE.held and waits
// until the test creates QUILLON_GATE. Every other call goes straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace
{
std::atomic<int> calls { 0 };

void waitAtTheGate(const std::string& gate)
{
    const int held = ::open((gate + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (held >= 0)
        ::close(held);
    const timespec pause { 0, 10'000'000 };
    while (::access(gate.c_str(), F_OK) != 0)
        ::nanosleep(&pause, nullptr);
}
} // namespace

extern "C" int mkostemp(char* pattern, int flags)
{
    using Real = int (*)(char*, int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkostemp"));
    const char* gate = std::getenv("QUILLON_GATE");
    const char* pass = std::getenv("QUILLON_GATE_PASS");
    if (gate != nullptr && std::strstr(pattern, ".quillon-levelled-") != nullptr
        && calls.fetch_add(1) >= (pass != nullptr ? std::atoi(pass) : 0))
        waitAtTheGate(gate);
    return real(pattern, flags);
}
