/*
 * Builds the exception that pairs a failure message with a path, an errno and its text.
 */
#include "core/files/file_error.h"

#include <cstring>
#include <utility>

namespace dakro {

// An empty reason with error 0 stays empty.
FileError::FileError(const std::string& message, std::string path, int error, std::string reason)
    : std::runtime_error(message),
      path_(std::move(path)),
      error_(error),
      reason_(reason.empty() && error != 0 ? std::string(std::strerror(error))
                                           : std::move(reason)) {}

}  // namespace dakro
