/* The one list of the library's statuses, read by both sides of it: the C interface (its enum
 * check and status names) and the Python module (its exception classes, messages and docstrings)
 * expand this list, so they cannot drift.
 *
 * X(Name, value, "PythonExceptionClass", "message raised by the Python layer",
 *   "docstring of the Python exception class, after its text signature")
 *
 * Success and NullPointer raise no exception class: a null pointer from the wrapper is a
 * bug in the wrapper, not a user error. The rows run in the order of the Python layer's error
 * kinds. Plain C preprocessor only: usable from C and C++.
 */
#ifndef ZEL_COMMON_STATUS_TABLE_H
#define ZEL_COMMON_STATUS_TABLE_H

#define ZEL_STATUS_TABLE(X)                                                                                 \
  X(Success, 0, "", "", "")                                                                                 \
  X(NullPointer, 1, "", "", "")                                                                             \
  X(ParameterOutOfRange, 2, "ParameterOutOfRangeError",                                                     \
    "Parameter value is outside the acceptable range. Check documentation for valid values.",               \
    "Parameter value is outside the acceptable range. Check documentation for valid values.")               \
  X(NotInitialized, 3, "NotInitializedError", "Handle must be initialized before calling this operation.",  \
    "Handle must be initialized before this operation. Call `Processor.initialize`, `Vad.initialize`, or "  \
    "`Collector.initialize` first.")                                                                        \
  X(AudioConfigUnsupported, 4, "AudioConfigUnsupportedError",                                               \
    "Audio configuration (sample_rate, block_size) is not supported by the model",                          \
    "Audio configuration (sample_rate, block_size) is not supported by the model.")                         \
  X(AudioConfigMismatch, 5, "AudioConfigMismatchError",                                                     \
    "Audio block configuration differs from the one provided during initialization",                        \
    "Audio configuration differs from the one provided during initialization.")                             \
  X(ProcessingNotAllowed, 6, "ProcessingNotAllowedError",                                                   \
    "Processing is not allowed because the telemetry session of this handle was terminated.",               \
    "Processing or analysis is refused because the telemetry session of the handle has been terminated.")   \
  X(Internal, 7, "InternalError", "Internal error occurred. Contact support.",                              \
    "Internal error occurred. Contact support.")                                                            \
  X(ModelInvalid, 100, "ModelInvalidError",                                                                 \
    "The model file is invalid or corrupted. Verify the file is correct.",                                  \
    "The model file is invalid or corrupted. Verify the file is correct.")                                  \
  X(ModelVersionUnsupported, 101, "ModelVersionUnsupportedError",                                           \
    "The model file version is not compatible with this SDK version.",                                      \
    "The model file version is not compatible with this SDK version.")                                      \
  X(ModelTypeUnsupported, 105, "ModelTypeUnsupportedError",                                                 \
    "The model type is not supported by the requested API.",                                                \
    "The model type is not supported by this operation.")                                                   \
  X(FilePathInvalid, 102, "FilePathInvalidError", "The file path is invalid.", "The file path is invalid.") \
  X(FileSystem, 103, "FileSystemError",                                                                     \
    "The model file cannot be opened due to a filesystem error. Verify that the file exists.",              \
    "The model file cannot be opened due to a filesystem error. Verify that the file exists.")              \
  X(ModelDataUnaligned, 104, "ModelDataUnalignedError", "The model data is not aligned to 64 bytes.",       \
    "The model data is not aligned to 64 bytes.")

#endif /* ZEL_COMMON_STATUS_TABLE_H */
