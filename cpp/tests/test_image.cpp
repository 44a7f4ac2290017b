// Checks of the image explanation kernels: segment counts, outcome images, the byte test and the
// unique arg-max, and the bounded chunk decoding of image cells.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "vmp/image/cells.hpp"
#include "vmp/image/kernels.hpp"

namespace {

namespace im = vmp::image;

void image_segments() {
  // Segmentations number their segments from 0: segment 0 is a segment like any other.
  const std::int64_t segments[] = {0, 0, 1, 2, 1, 0};
  CHECK(im::count_distinct(segments, 6) == 3);
  CHECK(im::count_distinct(segments, 0) == 0);
  const std::int64_t far[] = {-5, 1000000, -5};
  CHECK(im::count_distinct(far, 3) == 2);

  // Six pixels of two channels; the outcome keeps the pixels of the chosen segments.
  std::vector<double> image(12);
  for (int i = 0; i < 12; ++i) image[i] = i + 1;
  std::vector<double> out(12, -1.0);
  im::paint_segments(segments, image.data(), 6, 2, {0.0}, out.data());
  CHECK((out == std::vector<double>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 11, 12}));
  im::paint_segments(segments, image.data(), 6, 2, {2.0, 1.0}, out.data());
  CHECK((out == std::vector<double>{0, 0, 0, 0, 5, 6, 7, 8, 9, 10, 0, 0}));
  // No ids, or ids that are no whole number, choose nothing.
  im::paint_segments(segments, image.data(), 6, 2, {}, out.data());
  CHECK((out == std::vector<double>(12, 0.0)));
  im::paint_segments(segments, image.data(), 6, 2, {0.5, std::nan(""), 1e300}, out.data());
  CHECK((out == std::vector<double>(12, 0.0)));
}

void image_whole_bytes() {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    bool whole;
  };
  const Case cases[] = {{0, true},      {255, true},   {-0.0, true},         {7.0, true},
                        {255.5, false}, {256, false},  {-1, false},          {0.25, false},
                        {inf, false},   {-inf, false}, {std::nan(""), false}};
  for (const Case& c : cases) CHECK(im::whole_bytes(&c.value, 1) == c.whole);
  const double mixed[] = {1, 2, 300};
  CHECK(!im::whole_bytes(mixed, 3) && im::whole_bytes(mixed, 2) && im::whole_bytes(mixed, 0));
}

void image_unique_arg_max() {
  const double nan = std::nan("");
  // Rows: one largest value; a tie for the largest; a NaN after the largest; a tie below the
  // largest (still unique); all equal.
  const double values[] = {0.1, 0.7, 0.2,  //
                           0.5, 0.5, 0.0,  //
                           0.9, nan, 0.1,  //
                           0.2, 0.2, 0.6,  //
                           0.3, 0.3, 0.3};
  CHECK((im::unique_arg_max(values, 5, 3) == std::vector<long>{1, -1, -1, 2, -1}));
  CHECK((im::unique_arg_max(values, 2, 0) == std::vector<long>{-1, -1}));
  CHECK(im::unique_arg_max(values, 0, 3).empty());
}

// Chunks of one axis of bytes.
std::vector<std::uint8_t> bytes_chunk(const std::vector<std::uint8_t>& stored,
                                      const std::vector<vmp::image::Filter>& pipeline,
                                      std::uint32_t skipped, std::uint64_t chunk_bytes) {
  return vmp::image::decode_chunk(stored.data(), stored.size(), pipeline, skipped, {chunk_bytes},
                                  vmp::image::ElementType{});
}

bool refused(const std::vector<std::uint8_t>& stored,
             const std::vector<vmp::image::Filter>& pipeline, std::size_t chunk_bytes) {
  try {
    bytes_chunk(stored, pipeline, 0, chunk_bytes);
  } catch (const vmp::image::InvalidCell&) {
    return true;
  }
  return false;
}

void image_chunks() {
  using vmp::image::Filter;
  const Filter lzf{vmp::image::kLzf, {}}, shuffle{vmp::image::kShuffle, {2}};
  // LZF: a literal run of 3, then a back reference repeating the last byte 4 times.
  const std::vector<std::uint8_t> abc = {2, 'a', 'b', 'c', 2 << 5, 0};
  auto out = bytes_chunk(abc, {lzf}, 0, 7);
  CHECK((out == std::vector<std::uint8_t>{'a', 'b', 'c', 'c', 'c', 'c', 'c'}));
  // Shuffled 2-byte elements, with an odd byte left over at the end.
  const std::vector<std::uint8_t> planes = {1, 3, 2, 4, 9};
  out = bytes_chunk(planes, {shuffle}, 0, 5);
  CHECK((out == std::vector<std::uint8_t>{1, 2, 3, 4, 9}));
  // The filter marked as skipped is not undone.
  out = bytes_chunk({1, 3, 2, 4}, {shuffle}, 1u, 4);
  CHECK((out == std::vector<std::uint8_t>{1, 3, 2, 4}));

  CHECK(refused(abc, {lzf}, 8));                                      // decodes short of the chunk
  CHECK(refused(abc, {lzf}, 6));                                      // decodes past the chunk
  CHECK(refused({2 << 5, 5}, {lzf}, 3));                              // reference before the start
  CHECK(refused({5, 'a'}, {lzf}, 6));                                 // literal run past the input
  CHECK(refused({1, 2, 3}, {Filter{vmp::image::kShuffle, {0}}}, 3));  // no element size
  CHECK(refused({1, 2, 3}, {Filter{vmp::image::kFletcher32, {}}}, 0));  // shorter than a checksum
  CHECK(refused({1, 2, 3, 4, 5}, {Filter{vmp::image::kFletcher32, {}}}, 1));  // wrong checksum
  CHECK(refused({0x78, 0x9c, 0x03, 0x00}, {Filter{vmp::image::kDeflate, {6}}}, 4));  // truncated
  CHECK(refused({0}, {Filter{vmp::image::kNbit, {8, 0, 4, 1, 1, 0, 3, 0}}}, 4));     // 12 bits of 8
  CHECK(refused({0, 0, 0, 0}, {Filter{vmp::image::kSzip, {0, 0, 8, 4}}}, 4));        // block size 0
  CHECK(refused({1}, {Filter{307, {}}}, 1));                                         // not built in

  CHECK(vmp::image::within_image_bound({512, 512, 3}) &&
        vmp::image::within_image_bound({1024, 256, 3}));
  CHECK(!vmp::image::within_image_bound({513, 512, 1}) &&
        !vmp::image::within_image_bound({512, 512, 4}));
  CHECK(!vmp::image::within_image_bound({1ULL << 40, 1ULL << 40, 1ULL << 40}));
  // An empty axis holds nothing, wherever it is; the decoder refuses such an image.
  CHECK(vmp::image::within_image_bound({0, 1ULL << 40, 3}) &&
        vmp::image::within_image_bound({1ULL << 40, 0, 3}));
}

// The cause an InvalidCell names, or "" when `f` passes.
std::string cause(const std::function<void()>& f) {
  try {
    f();
  } catch (const vmp::image::InvalidCell& e) {
    return e.what();
  }
  return "";
}

void image_cell_causes() {
  namespace im = vmp::image;
  const std::vector<std::uint8_t> cell(4096, 7);
  std::vector<std::uint8_t> out(4096);
  auto decoded = [&](const im::CellLayout& layout) {
    return cause([&] { im::decode_cell(cell.data(), cell.size(), layout, out.data()); });
  };
  im::CellLayout empty;
  for (auto extent :
       {std::vector<std::uint64_t>{0, 1ULL << 40, 3}, {1ULL << 40, 0, 3}, {0, 0, 3}}) {
    empty.extent = extent;
    CHECK(decoded(empty) == "an image with an empty axis");
  }
  empty.storage = im::CellLayout::Storage::Compact;
  CHECK(decoded(empty) == "an image with an empty axis");

  // A fill value counts only when the cell holds its bytes.
  im::CellLayout unwritten;
  unwritten.extent = {2, 2, 3};
  unwritten.fill = {7};
  CHECK(decoded(unwritten).empty() && out[11] == 7);
  unwritten.fill = {9};
  CHECK(decoded(unwritten) == "a fill value that the cell does not hold");

  // Chunks of 1 x 1 x 64 bytes over a 4 x 4 x 3 image: each decodes to 64 bytes for 3 pixels'
  // worth; 16 of them pass eight times the image (384 bytes) and one chunk.
  im::CellLayout wide;
  wide.extent = {4, 4, 3};
  wide.storage = im::CellLayout::Storage::Chunked;
  wide.chunk = {1, 1, 64};
  for (std::uint64_t i = 0; i < 4; ++i)
    for (std::uint64_t j = 0; j < 4; ++j)
      wide.chunks.push_back({{i, j, 0}, 0, 64 * (4 * i + j), 64});
  CHECK(decoded(wide) == "chunks that decode to more than the bound of the image");
  wide.chunks.resize(6);
  CHECK(decoded(wide).empty());
  // Two chunks in overlapping bytes of the cell.
  wide.chunks[5].address = 64 * 4 + 1;
  CHECK(decoded(wide) == "stored chunks that overlap");
}

void image_szip_parameters() {
  namespace im = vmp::image;
  // An int32 chunk of 8 x 8 x 3: HDF5 stores (169, 8, 32, 192). The stream declares the chunk's
  // size and is empty, so parameters that agree get as far as the decoder.
  im::ElementType int32;
  int32.kind = im::ElementType::Kind::Signed;
  int32.size = 4;
  int32.precision = 32;
  auto szip = [&](std::vector<unsigned> values, const std::vector<std::uint64_t>& chunk) {
    std::uint32_t bytes = 4;
    for (std::uint64_t d : chunk) bytes *= static_cast<std::uint32_t>(d);
    const std::vector<std::uint8_t> stored = {static_cast<std::uint8_t>(bytes),
                                              static_cast<std::uint8_t>(bytes >> 8),
                                              static_cast<std::uint8_t>(bytes >> 16),
                                              0,
                                              0,
                                              0,
                                              0,
                                              0};
    return cause([&] {
      im::decode_chunk(stored.data(), stored.size(), {im::Filter{im::kSzip, values}}, 0, chunk,
                       int32);
    });
  };
  const std::vector<std::uint64_t> chunk = {8, 8, 3};
  CHECK(szip({169, 8, 32, 192}, chunk) == "an szip chunk does not decode to its size");
  CHECK(szip({173, 8, 32, 192}, chunk) == "an szip chunk does not decode to its size");  // ec too
  CHECK(szip({169, 8, 32, 9}, chunk) == "an szip scanline other than the chunk's");
  CHECK(szip({169, 32, 32, 192}, chunk) == "an szip chunk does not decode to its size");
  CHECK(szip({169, 8, 16, 192}, chunk) == "an szip sample size other than the element's");
  CHECK(szip({177, 8, 32, 192}, chunk) == "an szip option mask other than the element's");
  CHECK(szip({41, 8, 32, 192}, chunk) == "an szip option mask other than the element's");
  CHECK(szip({169, 0, 32, 192}, chunk) == "an szip block size");
  // HDF5's scanline: the fastest axis when a block fits in it, at most 128 blocks.
  CHECK(szip({169, 8, 32, 9}, {1, 3, 9}) == "an szip chunk does not decode to its size");
  CHECK(szip({169, 2, 32, 256}, {1, 1, 5000}) == "an szip chunk does not decode to its size");
  CHECK(szip({169, 32, 32, 64}, {1, 8, 8}) == "an szip chunk does not decode to its size");
  CHECK(szip({169, 32, 32, 27}, {1, 3, 9}) == "an szip block larger than the chunk");
}

}  // namespace

int main() {
  image_segments();
  image_whole_bytes();
  image_unique_arg_max();
  image_chunks();
  image_cell_causes();
  image_szip_parameters();
  return vmp_check::report("image");
}
