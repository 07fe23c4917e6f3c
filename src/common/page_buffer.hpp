#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

// Raw storage for large scratch and result arrays. Fresh memory costs a page fault per 4 KiB
// page on first touch, which for arrays of several MiB can cost as much as the work done in
// them; from kMappedBytes up the storage is therefore mapped on its own and advised to use
// transparent huge pages where the system offers them (Linux), so it faults in 2 MiB at a time
// and goes back to the system when freed. Smaller sizes use operator new.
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

// Maps in the pages of [start, start + bytes) for writing, in one system call where the system
// offers it (Linux 5.14 on); elsewhere, or when it refuses, the pages fault in on first touch
// as usual. Worth it before scattered writes over memory larger than the caches: each of those
// faults costs far more when taken one store at a time.
void prefault_for_writing(void* start, std::size_t bytes);

}  // namespace corvane
