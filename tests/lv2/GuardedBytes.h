// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Bytes that end where a page the process may not touch begins: reading or writing even one byte
// past the end faults at once, in every build, also in code that no sanitizer instruments (the
// framework's LV2 client is built without AddressSanitizer).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace quillon::lv2test
{

class GuardedBytes
{
public:
    // `size` must keep LV2's 8-byte alignment, so that the bytes start on a boundary an atom may use.
    explicit GuardedBytes(std::size_t size) : bytes(size)
    {
        if (size % 8 != 0)
            throw std::invalid_argument("GuardedBytes: the size must be a multiple of 8");
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const auto dataPages = (size + page - 1) / page;
        mapped = (dataPages + 1) * page;
        void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            throw std::runtime_error("GuardedBytes: mmap failed");
        start = static_cast<std::uint8_t*>(base);
        if (mprotect(start + dataPages * page, page, PROT_NONE) != 0)
        {
            munmap(start, mapped);
            throw std::runtime_error("GuardedBytes: mprotect failed");
        }
        data = start + dataPages * page - size;
    }

    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    ~GuardedBytes() { munmap(start, mapped); }

    std::uint8_t* get() const { return data; }
    std::size_t size() const { return bytes; }

private:
    std::size_t bytes;
    std::size_t mapped = 0;
    std::uint8_t* start = nullptr;
    std::uint8_t* data = nullptr;
};

} // namespace quillon::lv2test
