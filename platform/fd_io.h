// Whole writes and reads on file descriptors, retried on interruption.
#pragma once

#include <string>

namespace qvt {

// Writes all of `data` (retrying partial writes and EINTR). Returns false with errno
// set when the descriptor refuses.
bool write_all(int fd, const char* data, size_t size);
inline bool write_all(int fd, const std::string& data) { return write_all(fd, data.data(), data.size()); }

// Appends everything up to end of file to `out`. Returns false with errno set on a
// read error.
bool read_all(int fd, std::string& out);

}  // namespace qvt
