// Checks of the image explanation kernels: segment counts, outcome images, the byte test and the
// unique arg-max, and the bounded chunk decoding of image cells.
#include <cmath>
#include <cstdint>
#include <limits>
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

bool refused(const std::vector<std::uint8_t>& stored,
             const std::vector<vmp::image::Filter>& pipeline, std::size_t chunk_bytes) {
  try {
    vmp::image::decode_chunk(stored.data(), stored.size(), pipeline, 0, chunk_bytes);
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
  auto out = vmp::image::decode_chunk(abc.data(), abc.size(), {lzf}, 0, 7);
  CHECK((out == std::vector<std::uint8_t>{'a', 'b', 'c', 'c', 'c', 'c', 'c'}));
  // Shuffled 2-byte elements, with an odd byte left over at the end.
  const std::vector<std::uint8_t> planes = {1, 3, 2, 4, 9};
  out = vmp::image::decode_chunk(planes.data(), planes.size(), {shuffle}, 0, 5);
  CHECK((out == std::vector<std::uint8_t>{1, 2, 3, 4, 9}));
  // The filter marked as skipped is not undone.
  out = vmp::image::decode_chunk(planes.data(), 4, {shuffle}, 1u, 4);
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
}

}  // namespace

int main() {
  image_segments();
  image_whole_bytes();
  image_unique_arg_max();
  image_chunks();
  return vmp_check::report("image");
}
