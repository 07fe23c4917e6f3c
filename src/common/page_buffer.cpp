#include "common/page_buffer.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace corvane {

void keep_small_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
    constexpr std::uintptr_t kPage = 4096;
    if (bytes < PageStorage::kMappedBytes) return;
    // The advice applies to whole pages: those lying entirely within the buffer.
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (start + bytes) & ~(kPage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_NOHUGEPAGE);
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

PageStorage::PageStorage(std::size_t count, std::size_t element_size) {
    if (element_size != 0 && count > std::numeric_limits<std::size_t>::max() / 2 / element_size)
        throw std::length_error("vector too long");
    const std::size_t bytes = count * element_size;
#if defined(__linux__)
    if (bytes >= kMappedBytes) {
        void* base =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        keep_small_pages(base, bytes);
        base_ = base;
        mapped_ = bytes;
        ptr_ = base;
        return;
    }
#endif
    ptr_ = ::operator new(bytes == 0 ? 1 : bytes);
}

PageStorage::~PageStorage() {
#if defined(__linux__)
    if (base_ != nullptr) {
        munmap(base_, mapped_);
        return;
    }
#endif
    ::operator delete(ptr_);
}

PageStorage::PageStorage(PageStorage&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)),
      base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

}  // namespace corvane
