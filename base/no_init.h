// An allocator for buffers whose bytes are always written before they are read: sizing a
// container (a count constructor, resize) leaves what it gains uninitialised instead of zeroing
// it, so the pages of a large buffer become resident only as reads write into them.
//
//   std::vector<uint8_t, base::NoInitAllocator<uint8_t>> in(64 * 1024);  // nothing touched yet
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace base {

template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace base
