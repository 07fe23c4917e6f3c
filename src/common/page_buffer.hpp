#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

// Raw storage for large scratch and result arrays. From kMappedBytes up the storage is mapped on
// its own (Linux), so it goes back to the system when freed, and kept in ordinary 4 KiB pages
// (see keep_small_pages). Smaller sizes use operator new.
class PageStorage {
  public:
    static constexpr std::size_t kMappedBytes = std::size_t{4} << 20;

    // Throws std::length_error("vector too long") for an impossible size, std::bad_alloc when
    // the memory is not there.
    PageStorage(std::size_t count, std::size_t element_size);
    ~PageStorage();
    PageStorage(PageStorage&& other) noexcept;
    PageStorage& operator=(PageStorage&&) = delete;
    PageStorage(const PageStorage&) = delete;
    PageStorage& operator=(const PageStorage&) = delete;

    void* get() const { return ptr_; }

  private:
    void* ptr_ = nullptr;
    void* base_ = nullptr;    // start of the mapping, or nullptr for operator new
    std::size_t mapped_ = 0;  // length of the mapping
};

// Advises the system to back [data, data + bytes) with ordinary pages rather than transparent
// huge pages, for buffers of kMappedBytes and more (Linux; elsewhere, and for smaller buffers,
// nothing). NumPy asks for huge pages on every large array; where the system must first
// compact memory to find one, or a virtual machine must first back it, touching a fresh
// huge-page range stalls for seconds per GiB, while 4 KiB faults cost a steady fraction of a
// second per GiB. Call before the buffer is first written.
void keep_small_pages(void* data, std::size_t bytes);

// `count` uninitialised elements of a trivial type T.
template <class T>
class PageBuffer {
  public:
    explicit PageBuffer(std::size_t count) : storage_(count, sizeof(T)), size_(count) {}

    T* data() { return static_cast<T*>(storage_.get()); }
    const T* data() const { return static_cast<const T*>(storage_.get()); }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }

  private:
    PageStorage storage_;
    std::size_t size_;
};

}  // namespace corvane
