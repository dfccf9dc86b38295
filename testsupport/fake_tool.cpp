/*
 * Writes a shell script into a temporary directory and talks to it only through files there. The
 * script raises a call number in "count", appends its arguments to "log", and looks for "N.out"
 * and "N.rc" under that number; Answer writes those files ahead of the calls. If neither exists
 * and "units" does, it acts on the named unit and keeps the process id in a ".pid" file, which
 * UnitPid and the destructor read. State thus carries over from one run of the script to the next.
 */
#include "testsupport/fake_tool.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace testsupport {
namespace {

// The call counter and log first; a scripted answer wins; then, when serving units, the verb.
// A process counts as running until it is gone or a zombie. Shell built-ins where they serve:
// tests call the tool often.
constexpr std::string_view kScript = R"SH(#!/bin/sh
d=${0%/*}
n=0; [ -f "$d/count" ] && read n < "$d/count"; n=$((n+1)); echo $n > "$d/count"
echo "$*" >> "$d/log"
if [ -f "$d/$n.out" ] || [ -f "$d/$n.rc" ]; then
  [ -f "$d/$n.out" ] && cat "$d/$n.out"
  rc=0; [ -f "$d/$n.rc" ] && read rc < "$d/$n.rc"
  exit $rc
fi
[ -f "$d/units" ] || exit 0
read units < "$d/units"
[ "$1" = "--user" ] && shift
verb=$1
unit=
for a in "$@"; do unit=$a; done
pidf="$d/$unit.pid"
alive() {
  [ -f "$pidf" ] || return 1
  read p < "$pidf"
  kill -0 "$p" 2>/dev/null || return 1
  [ "$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$p/status" 2>/dev/null)" != "Z" ]
}
stop() {
  if alive; then
    kill "$p" 2>/dev/null
    i=0
    while alive && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
    alive && kill -9 "$p" 2>/dev/null
  fi
  rm -f "$pidf"
}
start() {
  f="$units/$unit"
  [ -f "$f" ] || { echo "Unit $unit not found." >&2; exit 5; }
  words=$(sed -n 's/^ExecStart=//p' "$f" | sed -e 's/`/\\`/g' -e 's/\$\$/\\$/g' -e 's/%%/%/g')
  out=$(sed -n 's/^StandardOutput=append://p' "$f" | sed 's/%%/%/g')
  err=$(sed -n 's/^StandardError=append://p' "$f" | sed 's/%%/%/g')
  eval "set -- $words"
  "$@" </dev/null >>"${out:-/dev/null}" 2>>"${err:-/dev/null}" &
  echo $! > "$pidf"
}
case "$verb" in
  start) alive || start ;;
  restart) stop; start ;;
  stop) stop ;;
  enable) [ "$2" = "--now" ] && { alive || start; } ;;
  disable) [ "$2" = "--now" ] && stop ;;
  show)
    if alive; then
      printf 'ActiveState=active\nSubState=running\nMainPID=%s\nExecMainStatus=0\n' "$p"
    else
      printf 'ActiveState=inactive\nSubState=dead\nMainPID=0\nExecMainStatus=0\n'
    fi ;;
esac
exit 0
)SH";

}  // namespace

// The script finds its directory from the path it was called by, so it must be run by this full
// path.
FakeTool::FakeTool(std::string_view name) : dir_("fake-tool") { path_ = dir_.WriteFile(name, kScript, 0700); }

FakeTool::~FakeTool() {
  DIR* d = ::opendir(dir_.path().c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.ends_with(".pid")) {
      // Drops the four characters of ".pid": "x.service.pid" gives "x.service".
      int pid = UnitPid(name.substr(0, name.size() - 4));
      // Zero and negative ids would address process groups, so they are kept from kill. Signal 0
      // only asks whether the process exists.
      if (pid > 0 && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  }
  ::closedir(d);
}

void FakeTool::Answer(std::initializer_list<std::pair<std::string, int>> answers) {
  // Numbering goes on after the last scripted or the last made call, whichever is later. After two
  // unscripted calls the next answer is number 3; with four scripted and two made it is number 5.
  scripted_ = std::max<int>(scripted_, static_cast<int>(Calls().size()));
  for (const auto& [out, rc] : answers) {
    ++scripted_;
    dir_.WriteFile(std::to_string(scripted_) + ".out", out);
    dir_.WriteFile(std::to_string(scripted_) + ".rc", std::to_string(rc));
  }
}

std::vector<std::string> FakeTool::Calls() const {
  // Before the first call there is no log, and the result is empty.
  std::ifstream in(dir_.Join("log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The script looks for this file on each run, so it takes effect from the next call.
void FakeTool::ServeUnits(std::string_view unit_dir) { dir_.WriteFile("units", unit_dir); }

int FakeTool::UnitPid(std::string_view unit) const {
  std::ifstream in(dir_.Join(std::string(unit) + ".pid"));
  int pid = 0;
  // Covers a unit never started and one stopped, whose file the script removes. A recorded id is
  // returned without asking whether the process still runs.
  if (!(in >> pid)) return 0;
  return pid;
}

}  // namespace testsupport
