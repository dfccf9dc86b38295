/*
 * Reads one chunk, from the descriptor for std::cin and otherwise through the stream.
 */
#include "apps/cli/cmd/stdin_read.h"

#include <unistd.h>

#include <iostream>

#include "base/fs.h"

namespace cli::cmd {

base::Result<size_t> readInput(std::istream* in, std::span<char> buf) {
  if (in == &std::cin) {
    return base::fs::Read(STDIN_FILENO,
                          std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  }
  in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
  size_t n = static_cast<size_t>(in->gcount());
  // Reaching the end sets failbit, not badbit, so 3 bytes left give 3, then 0.
  if (n == 0 && in->bad())
    return std::unexpected(base::NewError("read standard input: input/output error"));
  return n;
}

}  // namespace cli::cmd
