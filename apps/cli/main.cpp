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

// Brings the heap a command grows to in its first requests (OpenSSL's set-up and two TLS
// connections come to about 0.8 MiB) into memory with one call. Grown a page at a time, each
// first touch is a page fault of its own: about 200 of the 680 a small get took, each costing
// far more than the page's share of the one call. The pieces are freed at once and serve the
// allocations that follow.
//
// This relies on glibc's malloc as it behaves with its default tunables: on the main thread a
// request below the mmap threshold (128 KiB) is carved from the main arena, which grows the
// break with sbrk, so the pieces lie between the two sbrk(0) readings; freed chunks that do not
// border the top of the heap are kept and coalesced, not handed back, and the top is trimmed only
// past the trim threshold, so the populated pages stay with the process. With another allocator
// (or other tunables) the call only touches pages that malloc may not reuse: harmless, but no gain.
void populateStartHeap() {
#if defined(__GLIBC__) && defined(MADV_POPULATE_WRITE)
  constexpr size_t kPiece = 96 << 10;  // under malloc's mmap threshold: taken from the heap
  constexpr int kPieces = 10;
  void* pieces[kPieces];
  const auto lo = reinterpret_cast<uintptr_t>(sbrk(0));
  for (void*& p : pieces) p = std::malloc(kPiece);
  // A small block above the pieces keeps them off the heap's top once freed, where free() would
  // hand them back to the system at once.
  static void* volatile fence = nullptr;
  fence = std::malloc(16);
  const auto hi = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (lo + page - 1) & ~(page - 1);
  if (lo != static_cast<uintptr_t>(-1) && hi > from) {
    (void)madvise(reinterpret_cast<void*>(from), hi - from, MADV_POPULATE_WRITE);
  }
  for (void* p : pieces) std::free(p);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  populateStartHeap();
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
