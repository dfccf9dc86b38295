/*
 * Resolves the TPM functions at run time into one process-wide table. loadTPMLibrary fills the
 * table under a once flag and keeps the outcome, and tpmLib hands the table out unchecked. A
 * caller must therefore see the load succeed first, because a failed load leaves pointers null.
 */
#include "connector/agentstate/tpm_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "base/format.h"

namespace connector::agentstate {
namespace {

struct loaded {
  std::once_flag once;
  tpmLibrary lib;
  base::Error err;
};

loaded& theLibrary() {
  static loaded l;
  return l;
}

void* symbolOf(const char* file, const char* name, base::Error& err) {
  // Never unloaded: the handle lives as long as the program.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    err = base::Errorf("load the TPM library %s: %s", file, why != nullptr ? why : "not found");
    return nullptr;
  }
  // dlopen gives the same handle for a file that is already loaded, so asking once per function
  // does not load it again.
  void* fn = ::dlsym(handle, name);
  if (fn == nullptr) err = base::Errorf("the TPM library %s lacks %s", file, name);
  return fn;
}

}  // namespace

base::Error loadTPMLibrary() {
  loaded& l = theLibrary();
  // A failure is kept as well: later calls return the same error without another attempt.
  std::call_once(l.once, [&l] {
    base::Error err;
#define ZARN_TPM_LIBRARY_LOAD(file, name)                                            \
  if (!err) {                                                                        \
    l.lib.name = reinterpret_cast<decltype(l.lib.name)>(symbolOf(file, #name, err)); \
  }
    // Becomes one guarded load per listed function, so the first failure stops the rest and is the
    // one reported.
    ZARN_TPM_LIBRARY_FUNCTIONS(ZARN_TPM_LIBRARY_LOAD)
#undef ZARN_TPM_LIBRARY_LOAD
    l.err = err;
  });
  return l.err;
}

const tpmLibrary& tpmLib() { return theLibrary().lib; }

}  // namespace connector::agentstate
