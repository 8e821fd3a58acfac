// PoolArray<T>: a zeroed array of T in the non-paged pool, owned and freed by
// one object, so every bus table shows up in the pool's books under its tag.
//
// Any level up to DISPATCH_LEVEL (non-paged memory only). Never throws: an
// allocation failure leaves the array empty and says so; the elements are
// default-constructed in zeroed memory and destroyed before the block is freed.
#pragma once

#include <new>
#include <utility>

#include "platform/km/pool.h"
#include "platform/km/rtl.h"

namespace usb {

template <class T>
class PoolArray {
public:
    PoolArray() = default;
    ~PoolArray() { reset(); }
    PoolArray(const PoolArray&) = delete;
    PoolArray& operator=(const PoolArray&) = delete;
    PoolArray(PoolArray&& other) noexcept { swap(other); }
    PoolArray& operator=(PoolArray&& other) noexcept {
        PoolArray(std::move(other)).swap(*this);
        return *this;
    }

    // Replaces the contents with `count` fresh elements. Zero elements need no
    // memory and always succeed; false (and empty) when the pool refuses.
    bool allocate(size_t count, ULONG tag) {
        reset();
        if (count == 0) return true;
        if (count > SIZE_T(-1) / sizeof(T)) return false;
        void* block = ExAllocatePoolWithTag(NonPagedPool, count * sizeof(T), tag);
        if (!block) return false;
        RtlZeroMemory(block, count * sizeof(T));
        items_ = static_cast<T*>(block);
        for (size_t i = 0; i < count; ++i) new (&items_[i]) T();
        count_ = count;
        tag_ = tag;
        return true;
    }

    void reset() {
        if (!items_) return;
        for (size_t i = 0; i < count_; ++i) items_[i].~T();
        ExFreePoolWithTag(items_, tag_);
        items_ = nullptr;
        count_ = 0;
    }

    void swap(PoolArray& other) noexcept {
        std::swap(items_, other.items_);
        std::swap(count_, other.count_);
        std::swap(tag_, other.tag_);
    }

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    T* data() { return items_; }
    const T* data() const { return items_; }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    T* begin() { return items_; }
    T* end() { return items_ + count_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + count_; }

private:
    T* items_ = nullptr;
    size_t count_ = 0;
    ULONG tag_ = 0;
};

}  // namespace usb
