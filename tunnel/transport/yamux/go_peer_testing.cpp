/*
 * Launches a helper program as a child process and turns what it prints into events that a test
 * can wait for. Start hands the output pipe to a reader thread, which parses each full line and
 * appends the event to a State shared with the GoPeer. The mutex in State guards the events, the
 * per-name counts and the end-of-output flag. Stop closes the child's input and then collects the
 * exit status, which is kept so that a second call returns the same value.
 */
#include "tunnel/transport/yamux/go_peer_testing.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/sync.h"

namespace tunnel::transport::yamux::peer {

// An xorshift generator seeded from the stream number. The multiplier is odd, so the seed is zero
// only for stream -1, where every byte would be zero. For one stream, a shorter pattern is a
// prefix of a longer one.
std::vector<uint8_t> Pattern(size_t n, int stream) {
  std::vector<uint8_t> b(n);
  uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(stream + 1);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

std::string Sha(std::span<const uint8_t> data) { return base::EncodeHex(base::Sha256(data)); }

std::string BinDir() {
  if (const char* dir = std::getenv("ZARN_PEERS_BIN"); dir != nullptr && *dir != '\0') return dir;
#ifdef ZARN_PEERS_BIN
  return ZARN_PEERS_BIN;
#else
  return "";
#endif
}

struct GoPeer::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::map<std::string, size_t, std::less<>> taken;  // per event name: how many Wait returned
  bool eof = false;
  std::optional<base::exec::Process> proc;
  base::CancelFunc cancel;
  std::optional<int> status;
};

namespace {

// A line that is not a JSON object still becomes an event, with its text in line and an empty
// event name. Null and nested members are left out of fields.
Event ParseLine(std::string line) {
  Event e;
  e.line = std::move(line);
  auto v = base::json::Parse(std::string_view(e.line));
  if (!v || !v->IsObject()) return e;
  for (const auto& m : v->Members()) {
    const base::json::Value& val = m.value;
    if (val.IsString() || val.IsNumber()) {
      e.fields[std::string(m.key)] = std::string(val.Text());
    } else if (val.IsBool()) {
      e.fields[std::string(m.key)] = val.Bool() ? "true" : "false";
    }
  }
  e.event = e.Get("event");
  return e;
}

}  // namespace

base::Result<std::unique_ptr<GoPeer>> GoPeer::Start(const std::vector<std::string>& args, std::string_view name) {
  const std::string program = BinDir() + "/" + std::string(name);
  if (BinDir().empty() || ::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(
        base::Errorf("the Go peer %q is missing: build it with the peers "
                     "fixture (ctest) or set ZARN_PEERS_BIN",
                     program));
  }
  auto s = std::make_shared<State>();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMinute * 5);
  s->cancel = cancel;
  base::exec::Cmd cmd{.path = program};
  cmd.args = {program};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.std_in = base::exec::Stdio::Pipe();
  cmd.std_out = base::exec::Stdio::Pipe();
  auto proc = base::exec::Start(ctx, cmd);
  if (!proc) return std::unexpected(proc.error());
  // Read before proc is moved from. The thread's own copy of s keeps the process object alive
  // while it reads from this descriptor.
  const int out = proc->Stdout().Get();
  s->proc.emplace(std::move(*proc));
  base::Go("peer-stdout", [s, out] {
    std::string pending;
    char buf[4096];
    for (;;) {
      // End of output and a read error both end the loop; an unfinished last line is dropped.
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        Event e = ParseLine(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        std::lock_guard<std::mutex> lock(s->mu);
        s->events.push_back(std::move(e));
        s->cv.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(s->mu);
    // Set after the last event is stored, so a waiter that sees eof can already find every event.
    s->eof = true;
    s->cv.notify_all();
  });
  return std::unique_ptr<GoPeer>(new GoPeer(s));
}

GoPeer::~GoPeer() {
  if (!s_->status) (void)Stop(base::kSecond * 10);
}

std::optional<Event> GoPeer::Wait(std::string_view event, base::Duration limit) {
  std::unique_lock<std::mutex> lock(s_->mu);
  std::optional<Event> found;
  s_->cv.wait_for(lock, limit.Chrono(), [&] {
    // With taken at 1 for "stream", the first match is skipped and the second returned. At end of
    // output the wait stops early and found stays empty.
    size_t& taken = s_->taken[std::string(event)];
    size_t seen = 0;
    for (const Event& e : s_->events) {
      if (e.event != event) continue;
      if (seen++ == taken) {
        ++taken;
        found = e;
        return true;
      }
    }
    return s_->eof;
  });
  return found;
}

int GoPeer::Stop(base::Duration limit) {
  if (s_->proc) s_->proc->Stdin() = base::fs::Fd();  // EOF on its standard input
  return Wait(limit);
}

int GoPeer::Wait(base::Duration limit) {
  if (s_->status) return *s_->status;
  {
    std::unique_lock<std::mutex> lock(s_->mu);
    // End of output stands for the coming exit. If it is late, cancel is called so that the wait
    // for the process below can finish.
    if (!s_->cv.wait_for(lock, limit.Chrono(), [&] { return s_->eof; })) {
      lock.unlock();
      s_->cancel();
    }
  }
  auto st = s_->proc->Wait();
  s_->cancel();
  s_->status = st && !st->signal ? st->code : -1;
  return *s_->status;
}

int GoPeer::Pid() const { return s_->proc->Pid(); }

std::vector<Event> GoPeer::Events() {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->events;
}

std::vector<Event> GoPeer::Events(std::string_view event) {
  std::vector<Event> out;
  for (Event& e : Events()) {
    if (e.event == event) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tunnel::transport::yamux::peer
