// The messages on the pipes between the image explainer and its cell reader process: an 8-byte
// little-endian length, then that many bytes. Both ends frame them from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vmp {
namespace image {

constexpr std::size_t kFrameHeaderBytes = 8;

// The header of a message of `size` bytes.
inline std::string frame_header(std::uint64_t size) {
  std::string header(kFrameHeaderBytes, '\0');
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i)
    header[i] = static_cast<char>((size >> (8 * i)) & 0xffu);
  return header;
}

// The message size a header announces.
inline std::uint64_t frame_size(const unsigned char* header) {
  std::uint64_t size = 0;
  for (std::size_t i = kFrameHeaderBytes; i-- > 0;) size = (size << 8) | header[i];
  return size;
}

}  // namespace image
}  // namespace vmp
