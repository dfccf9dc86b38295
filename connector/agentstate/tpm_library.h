// The TPM command libraries (ESYS, marshalling, response codes), loaded when the first TPM
// conversation needs them and not with the program: most commands never talk to a TPM, and
// mapping and relocating these libraries and theirs was a large part of every start.
#pragma once

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>

#include "base/error.h"

namespace connector::agentstate {

// Each function taken from the libraries: the library's file and the function's name.
#define ZARN_TPM_LIBRARY_FUNCTIONS(X)                   \
  X("libtss2-esys.so.0", Esys_Initialize)               \
  X("libtss2-esys.so.0", Esys_Finalize)                 \
  X("libtss2-esys.so.0", Esys_Free)                     \
  X("libtss2-esys.so.0", Esys_GetCapability)            \
  X("libtss2-esys.so.0", Esys_FlushContext)             \
  X("libtss2-esys.so.0", Esys_CreatePrimary)            \
  X("libtss2-esys.so.0", Esys_TR_GetName)               \
  X("libtss2-esys.so.0", Esys_TR_FromTPMPublic)         \
  X("libtss2-esys.so.0", Esys_TR_GetTpmHandle)          \
  X("libtss2-esys.so.0", Esys_TR_Close)                 \
  X("libtss2-esys.so.0", Esys_ReadPublic)               \
  X("libtss2-esys.so.0", Esys_StartAuthSession)         \
  X("libtss2-esys.so.0", Esys_TRSess_SetAttributes)     \
  X("libtss2-esys.so.0", Esys_Create)                   \
  X("libtss2-esys.so.0", Esys_Load)                     \
  X("libtss2-esys.so.0", Esys_Unseal)                   \
  X("libtss2-mu.so.0", Tss2_MU_TPM2B_PUBLIC_Marshal)    \
  X("libtss2-mu.so.0", Tss2_MU_TPM2B_PRIVATE_Marshal)   \
  X("libtss2-mu.so.0", Tss2_MU_TPM2B_PUBLIC_Unmarshal)  \
  X("libtss2-mu.so.0", Tss2_MU_TPM2B_PRIVATE_Unmarshal) \
  X("libtss2-rc.so.0", Tss2_RC_Decode)

struct tpmLibrary {
#define ZARN_TPM_LIBRARY_POINTER(file, name) decltype(&::name) name = nullptr;
  ZARN_TPM_LIBRARY_FUNCTIONS(ZARN_TPM_LIBRARY_POINTER)
#undef ZARN_TPM_LIBRARY_POINTER
};

// Loads the libraries on the first call; every call returns that outcome. The error names the
// library that could not be loaded or the function it lacks.
base::Error loadTPMLibrary();

// The loaded functions: only after loadTPMLibrary succeeded.
const tpmLibrary& tpmLib();

}  // namespace connector::agentstate
