// Checks of the image explanation kernels: segment counts, outcome images, the byte test and the
// unique arg-max.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"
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

}  // namespace

int main() {
  image_segments();
  image_whole_bytes();
  image_unique_arg_max();
  return vmp_check::report("image");
}
