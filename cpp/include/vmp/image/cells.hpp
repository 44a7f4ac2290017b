// Image cells held as HDF5 files: the size bound of an explainable image, and the decoding of the
// stored pixels (raw bytes, the filter pipeline of each chunk, the element representation) from
// a layout that was read elsewhere and is trusted in nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vmp {
namespace image {

// An explanation of a 512 x 512 x 3 image takes about 16 s and 1 GB with LIME's defaults; the
// cost grows with the pixel count (1024 x 1024 x 3: about 110 s and 3 GB).
constexpr std::uint64_t kMaxImageSide = 512;
constexpr std::uint64_t kMaxImagePixels = kMaxImageSide * kMaxImageSide;
constexpr std::uint64_t kMaxImageElements = kMaxImagePixels * 3ULL;

// True when an image of this extent is within the bound: height x width (the first two axes) at
// most kMaxImagePixels and all axes together at most kMaxImageElements. An extent with an empty
// axis holds nothing and is within it, whatever the order of its axes.
bool within_image_bound(const std::vector<std::uint64_t>& extent);

// Stored content that does not decode to the declared image.
class InvalidCell : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Filter identifiers of HDF5's built-in filters and h5py's LZF.
enum FilterId : unsigned {
  kDeflate = 1,
  kShuffle = 2,
  kFletcher32 = 3,
  kSzip = 4,
  kNbit = 5,
  kScaleOffset = 6,
  kLzf = 32000,
};

struct Filter {
  unsigned id = 0;
  std::vector<unsigned> values;  // the filter's client data as stored with the dataset
};

// One element as the file stores it. Integers keep `precision` significant bits from bit
// `offset`; floating point is IEEE (or the platform's long double) and stored as it is read.
struct ElementType {
  enum class Kind { Signed, Unsigned, Float, Bool };
  Kind kind = Kind::Unsigned;
  std::size_t size = 1;
  bool big_endian = false;
  unsigned precision = 8;
  unsigned offset = 0;
};

struct StoredChunk {
  std::vector<std::uint64_t> origin;  // element coordinates of the chunk's first element
  std::uint32_t skipped = 0;          // bit i: filter i was not applied to this chunk
  std::uint64_t address = 0;          // byte position in the cell
  std::uint64_t size = 0;             // stored bytes
};

struct CellLayout {
  enum class Storage { Unallocated, Contiguous, Compact, Chunked };
  std::vector<std::uint64_t> extent;
  ElementType type;
  Storage storage = Storage::Unallocated;
  std::uint64_t address = 0;          // contiguous: byte position of the data in the cell
  std::vector<std::uint8_t> compact;  // compact: the data, found again in the cell
  std::vector<std::uint64_t> chunk;   // chunked: chunk extent
  std::vector<Filter> pipeline;       // chunked: filters in the order they were applied
  std::vector<StoredChunk> chunks;    // chunked: the chunks that are stored
  std::vector<std::uint8_t> fill;     // one element as the reader returns it; empty: zeros
};

// Chunks of a cell decode to at most this many times the image's bytes, plus one chunk: more
// than chunks overhanging the image's edges on every axis can need.
constexpr std::uint64_t kMaxDecodedPerImageByte = 8;

// The image of `layout` from the cell's own bytes into `out` (the extent's element count times
// the element size, row-major, elements as the reader returns them: integers sign- or
// zero-extended to their full size, byte order as stored). Every byte of the result is decoded
// from the cell; throws InvalidCell when the image is empty, the layout does not fit the cell,
// stored chunks overlap or would decode to more than the bound above, or a chunk does not decode
// to exactly its size.
void decode_cell(const std::uint8_t* cell, std::size_t cell_size, const CellLayout& layout,
                 std::uint8_t* out);

// Undoes the pipeline on one stored chunk of extent `chunk` and element type `type` (the szip
// parameters must agree with both); the result holds exactly the chunk's bytes.
std::vector<std::uint8_t> decode_chunk(const std::uint8_t* stored, std::size_t size,
                                       const std::vector<Filter>& pipeline, std::uint32_t skipped,
                                       const std::vector<std::uint64_t>& chunk,
                                       const ElementType& type);

}  // namespace image
}  // namespace vmp
