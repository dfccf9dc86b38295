// Functions of a shared library that is opened the first time one of them is called.
//
// A program that links a library for a feature most of its runs never use still pays for it at
// every start: the loader maps it and what it depends on, relocates them and runs their
// constructors. Declaring the functions the program calls with ZARN_LAZY_ENTRY instead (in a .cpp
// file linked into the program, beside ZARN_LAZY_COMMON) makes each one a small entry that opens
// the library on its first call and then jumps to the real function, so the call behaves as a
// direct one: arguments, stack arguments and the return address are untouched. Only functions
// can be reached this way, not variables.
//
// x86-64 only; the build uses these on that machine and links the libraries directly elsewhere.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

// One function: its address once known, its name and its library.
struct ZarnLazySymbol {
  std::atomic<void*> fn;
  const char* name;
  const char* library;
};

extern "C" {

// Opens the library and finds the function; what a first call goes through. A name ending in
// '_' stands for the function without it, for entries whose public name a wrapper keeps.
__attribute__((visibility("hidden"), used)) inline void* zarn_lazy_resolve(
    ZarnLazySymbol* s) {
  auto fail = [s](const char* what) {
    const char* parts[] = {"cannot load ", s->library, ": ", what ? what : s->name, "\n"};
    for (const char* p : parts) (void)!::write(2, p, std::strlen(p));
    // The caller expects the function's result; there is nothing to give it.
    std::abort();
  };
  void* lib = ::dlopen(s->library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) fail(::dlerror());
  char name[128];
  std::size_t n = std::strlen(s->name);
  if (n >= sizeof name) fail(nullptr);
  std::memcpy(name, s->name, n + 1);
  if (name[n - 1] == '_') name[n - 1] = '\0';
  void* fn = ::dlsym(lib, name);
  if (fn == nullptr) fail(::dlerror());
  s->fn.store(fn, std::memory_order_release);
  return fn;
}

}  // extern "C"

// What a first call goes through: saves the argument registers (integer, vector, and %al, which
// counts the vector arguments of a variadic call), resolves the function whose descriptor is in
// %r11, restores them and jumps to it.
#define ZARN_LAZY_COMMON()                                                                        \
  asm(".text\n"                                                                                   \
      ".p2align 4\n"                                                                              \
      ".weak zarn_lazy_common\n"                                                                  \
      ".hidden zarn_lazy_common\n"                                                                \
      ".type zarn_lazy_common, @function\n"                                                       \
      "zarn_lazy_common:\n"                                                                       \
      "  pushq %rbp\n"                                                                            \
      "  movq %rsp, %rbp\n"                                                                       \
      "  pushq %rax\n"                                                                            \
      "  pushq %rdi\n"                                                                            \
      "  pushq %rsi\n"                                                                            \
      "  pushq %rdx\n"                                                                            \
      "  pushq %rcx\n"                                                                            \
      "  pushq %r8\n"                                                                             \
      "  pushq %r9\n"                                                                             \
      "  subq $136, %rsp\n"                                                                       \
      "  movdqu %xmm0, 0(%rsp)\n"                                                                 \
      "  movdqu %xmm1, 16(%rsp)\n"                                                                \
      "  movdqu %xmm2, 32(%rsp)\n"                                                                \
      "  movdqu %xmm3, 48(%rsp)\n"                                                                \
      "  movdqu %xmm4, 64(%rsp)\n"                                                                \
      "  movdqu %xmm5, 80(%rsp)\n"                                                                \
      "  movdqu %xmm6, 96(%rsp)\n"                                                                \
      "  movdqu %xmm7, 112(%rsp)\n"                                                               \
      "  movq %r11, %rdi\n"                                                                       \
      "  call zarn_lazy_resolve\n"                                                                \
      "  movq %rax, %r11\n"                                                                       \
      "  movdqu 0(%rsp), %xmm0\n"                                                                 \
      "  movdqu 16(%rsp), %xmm1\n"                                                                \
      "  movdqu 32(%rsp), %xmm2\n"                                                                \
      "  movdqu 48(%rsp), %xmm3\n"                                                                \
      "  movdqu 64(%rsp), %xmm4\n"                                                                \
      "  movdqu 80(%rsp), %xmm5\n"                                                                \
      "  movdqu 96(%rsp), %xmm6\n"                                                                \
      "  movdqu 112(%rsp), %xmm7\n"                                                               \
      "  addq $136, %rsp\n"                                                                       \
      "  popq %r9\n"                                                                              \
      "  popq %r8\n"                                                                              \
      "  popq %rcx\n"                                                                             \
      "  popq %rdx\n"                                                                             \
      "  popq %rsi\n"                                                                             \
      "  popq %rdi\n"                                                                             \
      "  popq %rax\n"                                                                             \
      "  popq %rbp\n"                                                                             \
      "  jmp *%r11\n"                                                                             \
      "  .size zarn_lazy_common, .-zarn_lazy_common\n")

// The descriptor and the entry of one function (name) of library (a soname constant).
#define ZARN_LAZY_ENTRY(name, library)                                                            \
  extern "C" {                                                                                    \
  __attribute__((visibility("hidden"))) ZarnLazySymbol zarn_lazy_##name{nullptr, #name, library}; \
  }                                                                                               \
  asm(".text\n"                                                                                   \
      ".p2align 4\n"                                                                              \
      ".globl " #name "\n"                                                                        \
      ".type " #name ", @function\n" #name                                                        \
      ":\n"                                                                                       \
      "  movq zarn_lazy_" #name "(%rip), %r11\n"                                                  \
      "  testq %r11, %r11\n"                                                                      \
      "  jz 1f\n"                                                                                 \
      "  jmp *%r11\n"                                                                             \
      "1:\n"                                                                                      \
      "  leaq zarn_lazy_" #name "(%rip), %r11\n"                                                  \
      "  jmp zarn_lazy_common\n"                                                                  \
      "  .size " #name ", .-" #name "\n");
