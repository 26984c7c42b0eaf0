/*
 * Reduces a container error to a C status: three kinds have a status of their own, and the rest
 * share the one for an invalid model.
 */
#include "capi/container_status.h"

namespace zel {

ZelErrorCode container_status(const zelmodel::error::Error& error) noexcept {
  using Kind = zelmodel::error::Error::Kind;
  switch (error.kind) {
    case Kind::UnsupportedVersion:
      return ZelErrorCode_ModelVersionUnsupported;
    case Kind::Misaligned:
      return ZelErrorCode_ModelDataUnaligned;
    case Kind::Io:
      return ZelErrorCode_FileSystem;
    // Listed instead of using a default, so that a compiler can warn when a kind is added.
    case Kind::Encode:
    case Kind::Decode:
    case Kind::InvalidMagic:
    case Kind::LengthMismatch:
    case Kind::HeaderChecksumMismatch:
    case Kind::BodyChecksumMismatch:
      break;
  }
  return ZelErrorCode_ModelInvalid;
}

}  // namespace zel
