// The zarn program.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "apps/cli/cmd/root.h"
#include "tunnel/config/template.h"

#ifndef ZARN_VERSION
#error "ZARN_VERSION is stamped by the build"
#endif

namespace {

// Puts the heap a command grows to in its first requests (start-up, OpenSSL's set-up and two TLS
// connections come to about 0.9 MiB) on one transparent huge page where the system offers them.
// Grown a page at a time, each first touch of a 4 KiB page is a page fault of its own, about 250
// of them for a small get; on a virtual machine a fault costs tens of microseconds, while the one
// fault of a huge page costs about as much as ten.
//
// This relies on glibc's malloc as it behaves with its default tunables:
//   - Freeing a block that malloc mapped on its own (above its mmap threshold, 128 KiB at first)
//     raises that threshold to the block's size and the trim threshold to twice that, as the first
//     such free in any program would. Blocks of up to 2 MiB then come from the main arena's top,
//     which grows the break, and a free top of up to 4 MiB is kept.
//   - A block carved from the top starts where the top starts. A probe shows where that is; a
//     filler that is never freed (and never touched) takes the space up to the next 2 MiB
//     boundary, so that the block taken next, and after it everything the command allocates,
//     starts on that boundary. The filler costs address space only.
//   - Once the break lies past the block, the block's range may be a huge page: it is asked for
//     (MADV_HUGEPAGE) and brought in by one touch. Freed, the block joins the top again, which
//     stays under the trim threshold, so the page serves the allocations that follow.
// Where a step finds the heap otherwise (another allocator, other tunables, no huge pages), the
// range keeps 4 KiB pages and nothing else changes.
void hugeStartHeap() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = 2 << 20;
  // Through a volatile pointer: the compiler may drop a block that is freed unused.
  void* volatile mapped = std::malloc(kHuge + (64 << 10));
  std::free(mapped);
  void* probe = std::malloc(256 << 10);
  if (probe == nullptr) return;
  constexpr uintptr_t kHeader = 2 * sizeof(size_t);  // a chunk's header before its data
  const uintptr_t top = reinterpret_cast<uintptr_t>(probe) - kHeader;
  std::free(probe);
  // The filler's chunk runs from the top's start to the block's header.
  const uintptr_t boundary = (top + 2 * kHeader + kHuge - 1) & ~(kHuge - 1);
  void* filler = std::malloc(boundary - kHeader - top - kHeader);
  void* block = std::malloc(kHuge);
  if (filler == nullptr || block == nullptr || reinterpret_cast<uintptr_t>(block) != boundary ||
      reinterpret_cast<uintptr_t>(sbrk(0)) < boundary + kHuge) {
    std::free(block);
    std::free(filler);
    return;
  }
  if (madvise(block, kHuge, MADV_HUGEPAGE) == 0) *static_cast<volatile char*>(block) = 0;
  std::free(block);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  hugeStartHeap();
  // Configuration templates see the environment as it was at start-up. Only the snapshot is
  // taken here: the file loaders and their TOML and YAML readers stay out of every command.
  (void)tunnel::config::tmpl::EnvironmentSnapshot();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = cli::cmd::Main(ZARN_VERSION, args);
  // Detached tasks may still run: end without static destructors, after flushing the streams.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
