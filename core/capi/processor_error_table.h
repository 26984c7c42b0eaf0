#ifndef ZEL_CAPI_PROCESSOR_ERROR_TABLE_H
#define ZEL_CAPI_PROCESSOR_ERROR_TABLE_H

/* The real-time engine's error kinds (ProcessorError) and the status each becomes; every C
 * function that forwards such an error uses this table. A kind without a row gives Internal.
 *
 * X(ProcessorErrorKind, StatusName)
 */
#define ZEL_PROCESSOR_ERROR_TABLE(X)                \
  X(ParameterOutOfRange, ParameterOutOfRange)       \
  X(NotInitialized, NotInitialized)                 \
  X(AudioConfigUnsupported, AudioConfigUnsupported) \
  X(AudioConfigMismatch, AudioConfigMismatch)       \
  X(ProcessingNotAllowed, ProcessingNotAllowed)     \
  X(Internal, Internal)                             \
  X(ModelTypeUnsupported, ModelTypeUnsupported)     \
  X(VoiceprintMissing, Internal)

#endif /* ZEL_CAPI_PROCESSOR_ERROR_TABLE_H */
