// The zarn program.
#include <linux/mman.h>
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
// This relies on glibc's malloc as it behaves with its default tunables, and changes none of
// them: a block under the mmap threshold (128 KiB) is carved from the main arena's top, right
// where the top starts, growing the break as needed.
//   - A probe shows where the top starts. Fillers, never freed and never touched, take the space
//     up to the next 2 MiB boundary: they cost address space only.
//   - Pieces from that boundary on cover the next 2 MiB, the last of them staying as a fence
//     before the top. The range is asked for as a huge page (MADV_HUGEPAGE) and brought in by one
//     touch. The other pieces, freed, make one free chunk that the fence keeps apart from the
//     top, so that it is never trimmed and serves the allocations that follow.
// Every piece is checked to lie where this expects; where one does not (another allocator, other
// tunables) the pieces are given back and nothing else changes, and where there are no huge
// pages the range keeps 4 KiB pages.
void hugeStartHeap() {
#if defined(__GLIBC__) && defined(MADV_COLLAPSE)
  constexpr uintptr_t kHuge = 2 << 20;
  constexpr uintptr_t kHeader = 2 * sizeof(size_t);  // a chunk's header before its data
  constexpr uintptr_t kPiece = 120 << 10;             // a chunk's size, header included
  constexpr uintptr_t kFence = 4 << 10;
  constexpr int kMaxPieces = 2 * (kHuge / kPiece + 2);
  void* probe = std::malloc(kPiece - kHeader);
  if (probe == nullptr) return;
  const uintptr_t top = reinterpret_cast<uintptr_t>(probe) - kHeader;
  std::free(probe);
  uintptr_t boundary = (top + kHeader + kHuge - 1) & ~(kHuge - 1);
  if (boundary - kHeader - top == kHeader) boundary += kHuge;  // no chunk is that small
  void* pieces[kMaxPieces];
  int n = 0, fillers = 0;
  bool laidOut = true;
  // Chunks from `at` up to `end`, none smaller than the smallest chunk (32 bytes).
  auto carve = [&](uintptr_t at, uintptr_t end) {
    while (laidOut && at < end && n < kMaxPieces) {
      uintptr_t size = end - at;
      if (size > kPiece) size = size - kPiece < 2 * kHeader ? size - 2 * kHeader : kPiece;
      void* p = std::malloc(size - kHeader);
      if (p != nullptr) pieces[n++] = p;
      laidOut = p != nullptr && reinterpret_cast<uintptr_t>(p) == at + kHeader;
      at += size;
    }
    laidOut = laidOut && at == end;
  };
  carve(top, boundary - kHeader);
  fillers = n;
  carve(boundary - kHeader, boundary + kHuge - kHeader - kFence);
  carve(boundary + kHuge - kHeader - kFence, boundary + kHuge - kHeader);
  laidOut = laidOut && reinterpret_cast<uintptr_t>(sbrk(0)) >= boundary + kHuge;
  if (!laidOut) {
    for (int i = 0; i < n; ++i) std::free(pieces[i]);
    return;
  }
  (void)madvise(reinterpret_cast<void*>(boundary), kHuge, MADV_COLLAPSE);
  for (int i = fillers; i < n - 1; ++i) std::free(pieces[i]);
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
