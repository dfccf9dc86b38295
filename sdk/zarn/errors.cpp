#include "sdk/zarn/errors.h"

namespace sdk::zarn {

const base::Error& errWireSignatureLength() {
  static const base::Error err =
      base::Errorf("%w: wire signature must be exactly %d bytes (raw r||s)", ErrIssuerSignature, 64);
  return err;
}

const base::Error& errSignatureNotLowS() {
  static const base::Error err =
      base::Errorf("%w: signature is not low-S normalized", ErrIssuerSignature);
  return err;
}

const base::Error& errSignatureScalarRange() {
  static const base::Error err =
      base::Errorf("%w: signature scalar out of range [1, N-1]", ErrIssuerSignature);
  return err;
}

}  // namespace sdk::zarn
