#include "common/page_buffer.hpp"

#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace corvane {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

PageStorage::PageStorage(std::size_t count, std::size_t element_size) {
    if (element_size != 0 && count > std::numeric_limits<std::size_t>::max() / 2 / element_size)
        throw std::length_error("vector too long");
    const std::size_t bytes = count * element_size;
#if defined(__linux__)
    if (bytes >= kMappedBytes) {
        // One huge page of slack lets the start be aligned to a huge-page boundary; the slack
        // is never touched, so it takes no memory.
        const std::size_t length = bytes + kHugePage;
        void* base =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(base);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
#if defined(MADV_HUGEPAGE)
        madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);  // advice only
#endif
        base_ = base;
        mapped_ = length;
        ptr_ = reinterpret_cast<void*>(aligned);
        return;
    }
#endif
    ptr_ = ::operator new(bytes == 0 ? 1 : bytes);
}

void prefault_for_writing(void* start, std::size_t bytes) {
#if defined(__linux__)
    // Whole pages only: the partial pages at either end may be shared with other objects.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(page - 1);
    if (end <= first) return;
    constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, missing from older headers
    madvise(reinterpret_cast<void*>(first), end - first, kPopulateWrite);  // best effort
#else
    (void)start;
    (void)bytes;
#endif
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
