// Reading a command's standard input on a task of its own, waited for under the command's
// context, so that an interrupt ends the command while its input stays open.
#pragma once

#include <functional>
#include <istream>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace cli::cmd {

// One read of at most buf.size() bytes from in; 0 at the end of the input. The process's own
// standard input (std::cin) is read from descriptor 0 with read(2), never through stdio: a task
// left blocked in that read then holds no stdio lock that the exit path's flush would wait for.
// Any other stream (a test's) is read as a stream.
base::Result<size_t> readInput(std::istream* in, std::span<char> buf);

// Runs read on a task of its own and waits for its result until ctx ends (then ctx's error). The
// task is then left to finish by itself, so read must own, or outlive the process with, all it
// uses; its result is dropped with the task, so a T that holds a secret wipes itself.
template <class T>
base::Result<T> awaitRead(const base::Context& ctx, std::string_view name,
                          std::function<base::Result<T>()> read) {
  base::Chan<base::Result<T>> done(1);
  base::Go(name, [read = std::move(read), done] { (void)done.TrySend(read()); });
  base::Result<base::Result<T>> got = done.Recv(ctx);
  if (!got) return std::unexpected(ctx.Err() ? ctx.Err() : got.error());
  return std::move(*got);
}

}  // namespace cli::cmd
