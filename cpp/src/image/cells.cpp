// Decoding of HDF5 image cells from their own bytes: the filters that HDF5 and h5py build in,
// undone with every size checked, chunks placed into the image, elements brought to the form the
// reader returns.
#include "vmp/image/cells.hpp"

#include <zlib.h>

// libaec's szip header (HDF5's szip constants) declares C functions without C linkage for C++.
extern "C" {
#include <szlib.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

namespace vmp {
namespace image {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every refusal in this file leaves through here as InvalidCell, so a caller sees one exception
// type whichever filter or layout check failed.
[[noreturn]] void invalid(const std::string& why) { throw InvalidCell(why); }

// Stores 1 in two bytes and looks at the lower-addressed byte: it is 0 only on a big-endian
// machine (bytes 00 01 there, 01 00 on a little-endian one).
bool native_big_endian() {
  const std::uint16_t probe = 1;
  std::uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 0;
}

// Product of `dims`, or false when it passes `limit`; an empty axis makes it 0 wherever it is.
bool bounded_product(const std::vector<std::uint64_t>& dims, std::uint64_t limit,
                     std::uint64_t& product) {
  // Set to 0 first, so an empty axis answers true with 0 before any division, and the division
  // below never sees a zero d.
  product = 0;
  if (std::find(dims.begin(), dims.end(), 0) != dims.end()) return true;
  product = 1;
  for (std::uint64_t d : dims) {
    // Tested before multiplying: product > limit / d means product * d would pass limit, so the
    // 64-bit value never wraps. E.g. limit 100 and dims {10, 11}: after 10, 10 > 100 / 11 = 9
    // refuses.
    if (product > limit / d) return false;
    product *= d;
  }
  return product <= limit;
}

// Shifts in one byte at a time, most significant first; for little-endian it walks from the last
// byte back, so bytes 34 12 give 0x1234. Only the low 8 bytes of a longer size survive the shifts.
std::uint64_t load_unsigned(const std::uint8_t* p, std::size_t size, bool big_endian) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t at = big_endian ? i : size - 1 - i;
    v = (v << 8) | p[at];
  }
  return v;
}

// The inverse of load_unsigned: writes the least significant byte first, at the end for big-endian
// and at the start for little-endian. Bits beyond `size` bytes are dropped.
void store_unsigned(std::uint8_t* p, std::size_t size, bool big_endian, std::uint64_t v) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t at = big_endian ? size - 1 - i : i;
    p[at] = static_cast<std::uint8_t>(v & 0xffu);
    v >>= 8;
  }
}

// Reads bit fields most significant bit first, as the N-bit and scale-offset filters pack them.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), bits_(size * 8) {}
  // Compares n with the bits still left instead of adding n to at_, so a huge n cannot wrap the
  // sum.
  bool has(std::uint64_t n) const { return n <= bits_ - at_; }
  // Takes n bits one at a time from the top of each byte down: at_ >> 3 picks the byte, 7 - (at_ &
  // 7) the bit. E.g. byte 0xA0 and n 3 give 0b101 = 5. It checks no bounds, so each caller asks
  // has() for everything it will take first.
  std::uint64_t take(unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++at_)
      v = (v << 1) | ((data_[at_ >> 3] >> (7 - (at_ & 7))) & 1u);
    return v;
  }

 private:
  const std::uint8_t* data_;
  // All readable bits; at_ counts those already taken.
  std::uint64_t bits_;
  std::uint64_t at_ = 0;
};

// ---------------------------------------------------------------------------------------
// Filters, each undone into a new buffer of at most `limit` bytes

Bytes undo_deflate(const Bytes& in, std::size_t limit) {
  // zlib counts in uInt, so sizes beyond UINT_MAX are refused before the casts below could cut
  // them short.
  if (in.size() > UINT_MAX || limit > UINT_MAX) invalid("a deflate chunk beyond the bound");
  // The output is allocated at the bound, and inflate writes no more than avail_out, so the result
  // can never pass limit.
  Bytes out(limit);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) invalid("the inflater could not start");
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(limit);
  // A single call with Z_FINISH: it either ends the stream inside the buffer or stops with the
  // output full or the input used up, and the check below refuses both.
  const int status = inflate(&z, Z_FINISH);
  // Read before inflateEnd releases the inflater.
  const std::size_t produced = z.total_out;
  inflateEnd(&z);
  // Inflating stops at the bound: a stream that would grow past it is refused, not followed.
  if (status != Z_STREAM_END) invalid("a deflate chunk does not inflate to its size");
  // Shrinks to what was actually produced; the caller checks whether that is the exact size.
  out.resize(produced);
  return out;
}

// Shuffle stores byte b of every element together, in planes of `count` bytes; this puts in[b *
// count + e] back at e * width + b. E.g. width 2 and in {a0, a1, b0, b1} give {a0, b0, a1, b1}.
Bytes undo_shuffle(const Bytes& in, const Filter& f) {
  if (f.values.empty() || f.values[0] == 0) invalid("a shuffle filter without an element size");
  const std::size_t width = f.values[0];
  const std::size_t count = in.size() / width;
  // One-byte elements or a single element leave nothing to reorder.
  if (width == 1 || count <= 1) return in;
  Bytes out(in.size());
  for (std::size_t b = 0; b < width; ++b)
    for (std::size_t e = 0; e < count; ++e) out[e * width + b] = in[b * count + e];
  // Bytes past the last whole element were never shuffled and are copied as they are; e.g. 7 bytes
  // at width 2 keep the seventh in place.
  const std::size_t whole = count * width;
  std::copy(in.begin() + static_cast<std::ptrdiff_t>(whole), in.end(),
            out.begin() + static_cast<std::ptrdiff_t>(whole));
  return out;
}

// Fletcher-32 over 16-bit words whose first byte is the high half.
std::uint32_t fletcher32(const std::uint8_t* data, std::size_t n) {
  std::uint32_t sum1 = 0, sum2 = 0;
  std::size_t words = n / 2;
  while (words) {
    // The sums are folded back toward 16 bits after at most 360 words, which keeps the 32-bit sums
    // from overflowing within a run.
    std::size_t run = words > 360 ? 360 : words;
    words -= run;
    do {
      sum1 += static_cast<std::uint32_t>((data[0] << 8) | data[1]);
      data += 2;
      sum2 += sum1;
    } while (--run);
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
  }
  // An odd last byte counts as a word whose low byte is zero.
  if (n % 2) {
    sum1 += static_cast<std::uint32_t>(data[0] << 8);
    sum2 += sum1;
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
  }
  // A second fold, since a single fold can leave a carry into bit 16.
  sum1 = (sum1 & 0xffff) + (sum1 >> 16);
  sum2 = (sum2 & 0xffff) + (sum2 >> 16);
  return (sum2 << 16) | sum1;
}

// The checksum is the last 4 bytes, read little-endian; the data before them is returned once
// either byte arrangement matches.
Bytes undo_fletcher32(const Bytes& in) {
  if (in.size() < 4) invalid("a checksummed chunk shorter than its checksum");
  const std::size_t n = in.size() - 4;
  const std::uint32_t stored = static_cast<std::uint32_t>(load_unsigned(in.data() + n, 4, false));
  const std::uint32_t sum = fletcher32(in.data(), n);
  // Files of HDF5 1.6.0 to 1.6.2 hold the checksum with its bytes swapped pairwise.
  const std::uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum & 0xff00ff00u) >> 8);
  if (stored != sum && stored != swapped) invalid("a chunk fails its fletcher32 checksum");
  return Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
}

// LZF: a control byte below 32 starts a literal run of ctrl + 1 bytes. Any other byte starts a
// back reference: its top 3 bits are the length minus 2, where 7 means a further length byte
// follows, and its low 5 bits are the high bits of the distance.
Bytes undo_lzf(const Bytes& in, std::size_t limit) {
  Bytes out;
  out.reserve(limit);
  std::size_t ip = 0;
  const std::size_t end = in.size();
  while (ip < end) {
    unsigned ctrl = in[ip++];
    if (ctrl < 32) {
      const std::size_t run = ctrl + 1;
      // Both the bound and the input are checked before copying, so neither buffer is overrun.
      if (out.size() + run > limit) invalid("an lzf chunk decodes past its size");
      if (run > end - ip) invalid("an lzf chunk ends inside a literal run");
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(ip),
                 in.begin() + static_cast<std::ptrdiff_t>(ip + run));
      ip += run;
    } else {
      // E.g. ctrl 0x45 followed by 0x10: len 2 + 2 = 4 and back (5 << 8) + 0x10 = 1296, so the
      // copy starts 1297 bytes back.
      std::size_t len = ctrl >> 5;
      std::size_t back = static_cast<std::size_t>(ctrl & 0x1f) << 8;
      if (ip >= end) invalid("an lzf chunk ends inside a back reference");
      if (len == 7) {
        len += in[ip++];
        if (ip >= end) invalid("an lzf chunk ends inside a back reference");
      }
      back += in[ip++];
      len += 2;
      // The distance is back + 1, so a reference must reach no further than the bytes already out.
      if (back + 1 > out.size()) invalid("an lzf back reference before the chunk's start");
      if (out.size() + len > limit) invalid("an lzf chunk decodes past its size");
      std::size_t from = out.size() - back - 1;
      // Copied one byte at a time, so a reference that overlaps its own output repeats a pattern:
      // back 0 and len 5 repeat the last byte five times.
      for (std::size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
    }
  }
  return out;
}

// The szip parameters HDF5 stores with a dataset: bits per pixel from the element's precision
// (whole size for bits at an offset; above 24 bits, 32 or 64), pixels per scanline from the
// chunk's fastest axis (the whole chunk when that axis is shorter than a block, at most 128
// blocks), the byte order in the option mask. A stream under other parameters is not one HDF5
// wrote, and libaec's buffer call leaves parts of its output unwritten for some of them.
unsigned szip_bits(const ElementType& t) {
  // E.g. a 2-byte integer of precision 12 at offset 0 gives 12, the same at offset 4 gives the
  // whole 16, and precision 28 rounds up to 32.
  unsigned bits = static_cast<unsigned>(t.size * 8);
  if (t.kind == ElementType::Kind::Signed || t.kind == ElementType::Kind::Unsigned)
    if (t.offset == 0) bits = t.precision;
  if (bits > 24) bits = bits <= 32 ? 32 : bits <= 64 ? 64 : bits;
  return bits;
}

// E.g. per_block 32, chunk {10, 8}: the fastest axis 8 is shorter than a block, so the scanline is
// the whole chunk of 80 points.
std::uint64_t szip_scanline(const std::vector<std::uint64_t>& chunk, std::uint64_t per_block) {
  const std::uint64_t most = per_block * SZ_MAX_BLOCKS_PER_SCANLINE;
  const std::uint64_t fastest = chunk.empty() ? 0 : chunk.back();
  if (fastest >= per_block)
    return fastest <= SZ_MAX_PIXELS_PER_SCANLINE ? std::min(most, fastest) : most;
  std::uint64_t points = 1;
  // Saturates at most + 1 instead of overflowing; an axis of 0 makes the product 0.
  for (std::uint64_t d : chunk) points = d != 0 && points > most / d ? most + 1 : points * d;
  if (points < per_block) invalid("an szip block larger than the chunk");
  return std::min(most, points);
}

Bytes undo_szip(const Bytes& in, const Filter& f, std::size_t limit,
                const std::vector<std::uint64_t>& chunk, const ElementType& type) {
  if (f.values.size() < 4) invalid("an szip filter without its parameters");
  // The four values in order: option mask, pixels per block, bits per pixel, pixels per scanline.
  const unsigned mask = f.values[0], per_block = f.values[1], bits = f.values[2],
                 per_line = f.values[3];
  if (per_block < 2 || per_block > SZ_MAX_PIXELS_PER_BLOCK || per_block % 2 != 0)
    invalid("an szip block size");
  if (bits != szip_bits(type) || !((bits >= 1 && bits <= 24) || bits == 32 || bits == 64))
    invalid("an szip sample size other than the element's");
  if (per_line != szip_scanline(chunk, per_block))
    invalid("an szip scanline other than the chunk's");
  const unsigned order = (mask & (SZ_LSB_OPTION_MASK | SZ_MSB_OPTION_MASK));
  // One-byte elements have no byte order, so either flag alone is accepted; wider elements must
  // name their own order.
  const bool order_agrees =
      type.size == 1 ? (order == SZ_LSB_OPTION_MASK || order == SZ_MSB_OPTION_MASK)
                     : order == (type.big_endian ? SZ_MSB_OPTION_MASK : SZ_LSB_OPTION_MASK);
  if (!order_agrees || !(mask & SZ_ALLOW_K13_OPTION_MASK) || !(mask & SZ_RAW_OPTION_MASK) ||
      (mask & SZ_CHIP_OPTION_MASK))
    invalid("an szip option mask other than the element's");
  if (in.size() < 4) invalid("an szip chunk without its size");
  // The decoded size leads the stream as 4 little-endian bytes; the compressed data follows.
  const std::uint64_t declared = load_unsigned(in.data(), 4, false);
  if (declared > limit) invalid("an szip chunk decodes past its size");
  // As libaec's szip interface decodes: 32- and 64-bit pixels as planes of bytes, each scanline
  // padded to whole blocks.
  const bool planes = bits == 32 || bits == 64;
  const unsigned sample_bits = planes ? 8 : bits;
  // Bytes per sample in the decoder's output: e.g. 12-bit samples take 2, 20-bit take 4, and byte
  // planes 1.
  const std::size_t sample = sample_bits > 16 ? 4 : sample_bits > 8 ? 2 : 1;
  const std::size_t word = planes ? bits / 8 : sample;
  if (declared % word != 0) invalid("an szip chunk of part pixels");
  Bytes out(static_cast<std::size_t>(declared));
  // An empty chunk returns here, before last = size - 1 below could wrap.
  if (out.empty()) return out;
  // E.g. per_line 100 and per_block 32 give 4 blocks, so each line of 100 samples decodes into
  // 128; `lines` covers the declared bytes, the last line possibly partial.
  const std::size_t blocks = (per_line + per_block - 1) / per_block;
  const std::size_t line = per_line * sample, padded_line = blocks * per_block * sample;
  const std::size_t lines = (out.size() + line - 1) / line;
  // Zeroed, and every byte taken from it must be one the decoder wrote.
  Bytes decoded(lines * padded_line);
  aec_stream stream{};
  stream.next_in = in.data() + 4;
  stream.avail_in = in.size() - 4;
  stream.next_out = decoded.data();
  stream.avail_out = decoded.size();
  stream.bits_per_sample = sample_bits;
  stream.block_size = per_block;
  stream.rsi = static_cast<unsigned>(blocks);
  // The MSB option selects big-endian samples and the NN option the decoder's preprocessing.
  stream.flags = AEC_NOT_ENFORCE | ((mask & SZ_MSB_OPTION_MASK) ? AEC_DATA_MSB : 0) |
                 ((mask & SZ_NN_OPTION_MASK) ? AEC_DATA_PREPROCESS : 0);
  const int status = aec_buffer_decode(&stream);
  const std::size_t last = out.size() - 1;
  if (status != AEC_OK || stream.total_out <= (last / line) * padded_line + last % line)
    invalid("an szip chunk does not decode to its size");
  Bytes lined;
  const Bytes* source = &decoded;
  // Drops each line's block padding, so the lines lie back to back.
  if (padded_line != line) {
    lined.resize(out.size());
    for (std::size_t at = 0; at < out.size(); at += line)
      std::memcpy(lined.data() + at, decoded.data() + (at / line) * padded_line,
                  std::min(line, out.size() - at));
    source = &lined;
  }
  if (!planes) {
    std::memcpy(out.data(), source->data(), out.size());
    return out;
  }
  // The planes hold byte j of every word together: byte j of word i is source[j * words + i], as
  // in unshuffling.
  const std::size_t words = out.size() / word;
  for (std::size_t i = 0; i < words; ++i)
    for (std::size_t j = 0; j < word; ++j) out[i * word + j] = (*source)[j * words + i];
  return out;
}

// N-bit: each element's significant bits, most significant first, without gaps.
Bytes undo_nbit(const Bytes& in, const Filter& f, std::size_t limit) {
  const auto& v = f.values;
  if (v.size() < 8) invalid("an n-bit filter without its parameters");
  // Nonzero v[1] marks data stored unpacked.
  if (v[1] != 0) return in;  // stored as it was: nothing to pack
  if (v[3] != 1) invalid("an n-bit filter for other than a plain number");
  // Parameters by index: element count, size in bytes, byte order (1 is big-endian), precision and
  // bit offset.
  const std::uint64_t count = v[2], size = v[4];
  const unsigned order = v[5], precision = v[6], offset = v[7];
  // The field must fit its element: size 2 with precision 12 allows an offset of at most 4.
  if (size == 0 || size > 8 || order > 1 || precision == 0 || precision > size * 8 ||
      offset > size * 8 - precision)
    invalid("an n-bit element");
  // Dividing instead of multiplying keeps count * size from overflowing.
  if (count > limit / size) invalid("an n-bit chunk decodes past its size");
  BitReader bits(in.data(), in.size());
  if (!bits.has(count * precision)) invalid("an n-bit chunk shorter than its elements");
  Bytes out(static_cast<std::size_t>(count * size));
  // Each packed value returns to its offset with every other bit zero: precision 4, offset 2 and
  // packed 1011 give 0b101100 = 44.
  for (std::uint64_t i = 0; i < count; ++i)
    store_unsigned(out.data() + i * size, static_cast<std::size_t>(size), order == 1,
                   bits.take(precision) << offset);
  return out;
}

// Scale-offset: a header (minimum bit count, minimum value), then each element's offset from the
// minimum in that many bits; all ones is the fill value when one is defined.
Bytes undo_scale_offset(const Bytes& in, const Filter& f, std::size_t limit) {
  const auto& v = f.values;
  if (v.size() < 8) invalid("a scale-offset filter without its parameters");
  // Parameters by index: scale type, decimal scale, count, type class (1 is float), size, sign,
  // byte order (1 is big-endian) and whether a fill value is given.
  const unsigned scale_type = v[0], type_class = v[3], sign = v[5], order = v[6], fill_given = v[7];
  const std::uint64_t count = v[2], size = v[4];
  const int decimal = static_cast<int>(v[1]);
  const bool is_float = type_class == 1;
  if (type_class > 1 || order > 1 || sign > 1) invalid("a scale-offset element");
  // Floats must carry scale type 0 at 4 or 8 bytes, integers scale type 2 at 1, 2, 4 or 8.
  if (is_float ? (scale_type != 0 || (size != 4 && size != 8))
               : (scale_type != 2 || (size != 1 && size != 2 && size != 4 && size != 8)))
    invalid("a scale-offset method");
  if (count > limit / size) invalid("a scale-offset chunk decodes past its size");
  // The header takes 21 bytes whatever the minimum's size; the packed offsets start after it.
  constexpr std::size_t kHeader = 21;
  if (in.size() < kHeader) invalid("a scale-offset chunk without its header");
  const std::uint64_t min_bits = load_unsigned(in.data(), 4, false);
  if (min_bits > size * 8) invalid("a scale-offset bit count");
  // The minimum takes the number of bytes named at the fifth header byte, capped at 8.
  const std::size_t min_size = std::min<std::size_t>(in[4], 8);
  const std::uint64_t minimum = load_unsigned(in.data() + 5, min_size, false);
  const bool big = order == 1;
  const std::size_t width = static_cast<std::size_t>(size);
  Bytes out(static_cast<std::size_t>(count * size));
  const std::uint8_t* body = in.data() + kHeader;
  const std::size_t body_size = in.size() - kHeader;
  if (min_bits == size * 8) {
    // Stored in full, in the writer's byte order (little-endian machines wrote these files).
    if (body_size < out.size()) invalid("a scale-offset chunk shorter than its elements");
    for (std::uint64_t i = 0; i < count; ++i)
      store_unsigned(out.data() + i * width, width, big,
                     load_unsigned(body + i * width, width, native_big_endian()));
    return out;
  }
  BitReader bits(body, body_size);
  if (!bits.has(count * min_bits)) invalid("a scale-offset chunk shorter than its elements");
  // The fill value sits in the parameters from the ninth on, least significant byte first.
  std::uint64_t fill = 0;
  if (fill_given == 1) {
    for (std::size_t b = 0; b < width; ++b) {
      // Each parameter holds four fill bytes, so byte b sits in v[8 + b / 4] at bits 8 * (b % 4);
      // e.g. byte 5 is bits 8 to 15 of v[9].
      const std::size_t word = 8 + b / 4;
      if (word >= v.size()) invalid("a scale-offset fill value");
      fill |= static_cast<std::uint64_t>((v[word] >> (8 * (b % 4))) & 0xffu) << (8 * b);
    }
  }
  // min_bits of 0 gives 0, so the shift by 64 never happens; min_bits 3 gives 0b111.
  const std::uint64_t all_ones = min_bits == 0 ? 0 : (~0ULL >> (64 - min_bits));
  const std::uint64_t type_mask = width == 8 ? ~0ULL : ((1ULL << (8 * width)) - 1);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset_value =
        min_bits == 0 ? 0 : bits.take(static_cast<unsigned>(min_bits));
    // As HDF5 reads it: with no bits at all every element is the fill value.
    const bool is_fill = fill_given == 1 && offset_value == all_ones;
    std::uint64_t word;
    if (!is_float) {
      // The sum is taken in 64 bits and cut to the element's width: minimum 100 and offset 27 give
      // 127.
      word = is_fill ? fill : ((offset_value + minimum) & type_mask);
    } else if (width == 4) {
      float lowest, value;
      const auto low = static_cast<std::uint32_t>(minimum);
      std::memcpy(&lowest, &low, 4);
      if (is_fill) {
        const auto f32 = static_cast<std::uint32_t>(fill);
        std::memcpy(&value, &f32, 4);
      } else {
        // In single precision throughout, as the writer's library computes it.
        const auto as_int = static_cast<std::int32_t>(static_cast<std::uint32_t>(offset_value));
        value = static_cast<float>(as_int) / std::pow(10.0f, static_cast<float>(decimal)) + lowest;
      }
      std::uint32_t out_bits;
      std::memcpy(&out_bits, &value, 4);
      word = out_bits;
    } else {
      double lowest, value;
      std::memcpy(&lowest, &minimum, 8);
      if (is_fill) {
        std::memcpy(&value, &fill, 8);
      } else {
        // As for single precision, with a signed 64-bit offset and double arithmetic.
        const auto as_int = static_cast<std::int64_t>(offset_value);
        value = static_cast<double>(as_int) / std::pow(10.0, static_cast<double>(decimal)) + lowest;
      }
      std::memcpy(&word, &value, 8);
    }
    // Written in the element's own byte order, whatever the machine's.
    store_unsigned(out.data() + i * width, width, big, word);
  }
  return out;
}

// Only shuffle leaves the byte count unchanged; decode_chunk relies on this to tell when a
// filter's output must be exactly the chunk's size.
bool keeps_size(unsigned id) { return id == kShuffle; }

}  // namespace

// Two bounds: all elements, and the first two axes alone as the pixel plane. E.g. extent {4000,
// 3000, 3} checks 36,000,000 elements and 12,000,000 pixels.
bool within_image_bound(const std::vector<std::uint64_t>& extent) {
  std::uint64_t elements = 0, pixels = 0;
  if (!bounded_product(extent, kMaxImageElements, elements)) return false;
  std::vector<std::uint64_t> plane(extent.begin(),
                                   extent.begin() + std::min<std::size_t>(2, extent.size()));
  return bounded_product(plane, kMaxImagePixels, pixels);
}

// Undoes the filters from last to first; bit k of `skipped` set means filter k was not applied to
// this chunk and is passed over.
std::vector<std::uint8_t> decode_chunk(const std::uint8_t* stored, std::size_t size,
                                       const std::vector<Filter>& pipeline, std::uint32_t skipped,
                                       const std::vector<std::uint64_t>& chunk,
                                       const ElementType& type) {
  // The skip mask has 32 bits, one per filter.
  if (pipeline.size() > 32) invalid("more filters than a chunk can mark");
  std::uint64_t count = 0;
  if (type.size == 0 || !bounded_product(chunk, kMaxImageElements, count))
    invalid("a chunk extent");
  const std::size_t chunk_bytes = static_cast<std::size_t>(count) * type.size;
  // Between two filters that change sizes nothing tells the size; this bound only keeps the work
  // finite, the final size is checked exactly.
  const std::size_t loose = chunk_bytes + chunk_bytes / 2 + 4096;
  Bytes data(stored, stored + size);
  for (std::size_t k = pipeline.size(); k-- > 0;) {
    if ((skipped >> k) & 1u) continue;
    // Exact only when every filter applied before k keeps size, since then filter k's input was
    // the whole chunk. E.g. for shuffle then deflate, undoing deflate gets chunk_bytes; with
    // fletcher32 before deflate, it gets the loose bound.
    bool exact = true;
    for (std::size_t j = 0; j < k; ++j)
      if (!((skipped >> j) & 1u) && !keeps_size(pipeline[j].id)) exact = false;
    const std::size_t limit = exact ? chunk_bytes : loose;
    const Filter& f = pipeline[k];
    switch (f.id) {
      case kDeflate:
        data = undo_deflate(data, limit);
        break;
      case kShuffle:
        data = undo_shuffle(data, f);
        break;
      case kFletcher32:
        data = undo_fletcher32(data);
        break;
      case kSzip:
        data = undo_szip(data, f, limit, chunk, type);
        break;
      case kNbit:
        data = undo_nbit(data, f, limit);
        break;
      case kScaleOffset:
        data = undo_scale_offset(data, f, limit);
        break;
      case kLzf:
        data = undo_lzf(data, limit);
        break;
      default:
        invalid("a filter that is not built in");
    }
    // Also covers shuffle and fletcher32, which take no limit.
    if (data.size() > limit) invalid("a chunk decodes past its size");
  }
  if (data.size() != chunk_bytes) invalid("a chunk does not decode to its size");
  return data;
}

namespace {

// Brings `count` stored elements to the form the reader returns, in place.
void to_read_form(std::uint8_t* data, std::size_t count, const ElementType& t) {
  using Kind = ElementType::Kind;
  // Floats are returned as stored.
  if (t.kind == Kind::Float) return;
  if (t.kind == Kind::Bool) {
    for (std::size_t i = 0; i < count; ++i)
      if (data[i] > 1) invalid("a boolean that is neither 0 nor 1");
    return;
  }
  // A full-width integer at offset 0 is already in read form.
  if (t.precision == t.size * 8 && t.offset == 0) return;
  // Each integer is shifted down past its offset, masked to its precision and, if signed,
  // sign-extended: a 2-byte signed field of precision 12 at offset 4 holding 0xFFF0 becomes 0xFFF,
  // whose top bit makes it 0xFFFF, that is -1.
  const std::uint64_t mask = t.precision == 64 ? ~0ULL : ((1ULL << t.precision) - 1);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* p = data + i * t.size;
    std::uint64_t v = (load_unsigned(p, t.size, t.big_endian) >> t.offset) & mask;
    if (t.kind == Kind::Signed && t.precision < 64 && ((v >> (t.precision - 1)) & 1u)) v |= ~mask;
    store_unsigned(p, t.size, t.big_endian, v);
  }
}

// Sizes of 1, 2, 4 or 8 bytes, or 16 for floats; an integer's precision and offset must fit its
// element, which the shifts in to_read_form and fill_with rely on.
void check_type(const ElementType& t) {
  using Kind = ElementType::Kind;
  const std::size_t s = t.size;
  if (s != 1 && s != 2 && s != 4 && s != 8 && !(t.kind == Kind::Float && s == 16))
    invalid("an element size");
  if (t.kind == Kind::Bool && s != 1) invalid("a boolean size");
  if (t.kind == Kind::Signed || t.kind == Kind::Unsigned) {
    if (t.precision == 0 || t.precision > s * 8 || t.offset > s * 8 - t.precision)
      invalid("an integer's bits");
  }
}

// Copies the part of a decoded chunk that lies inside the extent into the image.
void place(const Bytes& chunk, const std::vector<std::uint64_t>& dims,
           const std::vector<std::uint64_t>& origin, const std::vector<std::uint64_t>& extent,
           std::size_t width, std::uint8_t* out) {
  const std::size_t rank = extent.size();
  std::vector<std::uint64_t> take(rank), image_stride(rank, 1), chunk_stride(rank, 1);
  // The chunk is clipped at the image's edge: extent 100, chunk 64 at origin 64 takes 36.
  for (std::size_t a = 0; a < rank; ++a) take[a] = std::min(dims[a], extent[a] - origin[a]);
  // Row-major strides, with the last axis fastest; e.g. extent {10, 20, 3} gives image strides
  // {60, 3, 1}.
  for (std::size_t a = rank - 1; a-- > 0;) {
    image_stride[a] = image_stride[a + 1] * extent[a + 1];
    chunk_stride[a] = chunk_stride[a + 1] * dims[a + 1];
  }
  for (std::uint64_t t : take)
    if (t == 0) return;
  // Walks the rows of the last axis.
  std::vector<std::uint64_t> at(rank, 0);
  // Each copy moves one whole clipped row of the last axis.
  const std::size_t row = static_cast<std::size_t>(take[rank - 1]) * width;
  while (true) {
    std::uint64_t from = 0, to = 0;
    for (std::size_t a = 0; a < rank; ++a) {
      from += at[a] * chunk_stride[a];
      to += (origin[a] + at[a]) * image_stride[a];
    }
    std::memcpy(out + to * width, chunk.data() + from * width, row);
    // Steps through every axis but the last like an odometer: an axis that reaches its take resets
    // and the next slower one steps; once the slowest wraps, every row is done.
    std::size_t a = rank - 1;
    bool more = false;
    while (a > 0 && !more) {
      --a;
      more = ++at[a] < take[a];
      if (!more) at[a] = 0;
    }
    if (!more) return;
  }
}

bool cell_holds(const std::uint8_t* cell, std::size_t cell_size, const Bytes& bytes) {
  const std::boyer_moore_searcher<Bytes::const_iterator> holds(bytes.begin(), bytes.end());
  return std::search(cell, cell + cell_size, holds) != cell + cell_size;
}

// The reader's fill value counts only when the cell holds it, as read or as stored (integers
// of fewer bits keep them at their offset).
void fill_with(std::uint8_t* out, std::size_t count, const Bytes& fill, const ElementType& t,
               const std::uint8_t* cell, std::size_t cell_size) {
  const std::size_t width = t.size;
  // With no fill value the image is zeroed.
  if (fill.empty()) {
    std::memset(out, 0, count * width);
    return;
  }
  if (fill.size() != width) invalid("a fill value of another size");
  // If the fill is not found as read, the stored form is tried: the value masked to its precision
  // and moved to its offset, so a fill of 0x0123 at precision 12, offset 4 is looked for as
  // 0x1230.
  if (!cell_holds(cell, cell_size, fill)) {
    Bytes stored = fill;
    const bool integer =
        t.kind == ElementType::Kind::Signed || t.kind == ElementType::Kind::Unsigned;
    if (integer && width <= 8) {
      const std::uint64_t mask = t.precision == 64 ? ~0ULL : ((1ULL << t.precision) - 1);
      store_unsigned(stored.data(), width, t.big_endian,
                     (load_unsigned(fill.data(), width, t.big_endian) & mask) << t.offset);
    }
    if (stored == fill || !cell_holds(cell, cell_size, stored))
      invalid("a fill value that the cell does not hold");
  }
  // The fill is written in read form whichever form the cell held.
  for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * width, fill.data(), width);
}

}  // namespace

// Checks the type and extent, then writes count * size bytes into `out` according to the storage
// kind.
void decode_cell(const std::uint8_t* cell, std::size_t cell_size, const CellLayout& layout,
                 std::uint8_t* out) {
  using Storage = CellLayout::Storage;
  check_type(layout.type);
  const auto& extent = layout.extent;
  const std::size_t rank = extent.size();
  std::uint64_t count = 0;
  // Only images of two or three axes are decoded.
  if (rank < 2 || rank > 3 || !within_image_bound(extent) ||
      !bounded_product(extent, kMaxImageElements, count))
    invalid("an image beyond the bound");
  if (count == 0) invalid("an image with an empty axis");
  const std::size_t width = layout.type.size;
  const std::size_t total = static_cast<std::size_t>(count) * width;

  switch (layout.storage) {
    case Storage::Unallocated:
      fill_with(out, static_cast<std::size_t>(count), layout.fill, layout.type, cell, cell_size);
      return;
    case Storage::Contiguous: {
      // Tested as a difference so that address + total cannot wrap.
      if (layout.address > cell_size || total > cell_size - layout.address)
        invalid("contiguous data beyond the cell");
      std::memcpy(out, cell + layout.address, total);
      to_read_form(out, static_cast<std::size_t>(count), layout.type);
      return;
    }
    case Storage::Compact: {
      // HDF5 keeps compact data in one object header message, under 64 KiB.
      if (layout.compact.size() != total || total >= (1u << 16))
        invalid("compact data of another size");
      // The reader's copy counts only when the cell itself holds these bytes.
      if (!cell_holds(cell, cell_size, layout.compact))
        invalid("compact data that the cell does not hold");
      std::memcpy(out, layout.compact.data(), total);
      to_read_form(out, static_cast<std::size_t>(count), layout.type);
      return;
    }
    case Storage::Chunked:
      break;
  }

  const auto& dims = layout.chunk;
  std::uint64_t chunk_count = 0;
  if (dims.size() != rank || std::find(dims.begin(), dims.end(), 0) != dims.end() ||
      !bounded_product(dims, kMaxImageElements, chunk_count))
    invalid("a chunk extent");
  const std::size_t chunk_bytes = static_cast<std::size_t>(chunk_count) * width;
  std::uint64_t grid = 1;
  // Chunks per axis, rounded up: extent {100, 50} with chunks {64, 64} gives 2 * 1 = 2.
  for (std::size_t a = 0; a < rank; ++a) grid *= (extent[a] + dims[a] - 1) / dims[a];
  if (layout.chunks.size() > grid) invalid("more chunks than the image holds");
  // The work of decoding follows the chunks, not the image: it is bounded before any starts.
  const std::uint64_t decodable = kMaxDecodedPerImageByte * total + chunk_bytes;
  // Compared by dividing, so the count of chunks times chunk_bytes is never formed.
  if (layout.chunks.size() > decodable / chunk_bytes)
    invalid("chunks that decode to more than the bound of the image");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::set<std::vector<std::uint64_t>> seen;
  // Each chunk must start on the chunk grid inside the extent, appear once, and lie wholly inside
  // the cell.
  for (const StoredChunk& c : layout.chunks) {
    if (c.origin.size() != rank) invalid("a chunk position");
    for (std::size_t a = 0; a < rank; ++a)
      if (c.origin[a] % dims[a] != 0 || c.origin[a] >= extent[a]) invalid("a chunk position");
    if (!seen.insert(c.origin).second) invalid("a chunk stored twice");
    if (c.address > cell_size || c.size > cell_size - c.address) invalid("a chunk beyond the cell");
    // Empty chunks take no bytes and have no range to overlap.
    if (c.size > 0) ranges.emplace_back(c.address, c.address + c.size);
  }
  // HDF5 gives every chunk bytes of its own.
  std::sort(ranges.begin(), ranges.end());
  // Once sorted, comparing neighbours is enough to find any overlap.
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) invalid("stored chunks that overlap");

  // Stored chunks are unique and on the grid, so when their number equals the grid every pixel is
  // overwritten and no fill is needed.
  if (layout.chunks.size() < grid)
    fill_with(out, static_cast<std::size_t>(count), layout.fill, layout.type, cell, cell_size);
  for (const StoredChunk& c : layout.chunks) {
    Bytes chunk = decode_chunk(cell + c.address, static_cast<std::size_t>(c.size), layout.pipeline,
                               c.skipped, dims, layout.type);
    to_read_form(chunk.data(), static_cast<std::size_t>(chunk_count), layout.type);
    // Chunks are placed after the fill, so stored data overwrites it.
    place(chunk, dims, c.origin, extent, width, out);
  }
}

}  // namespace image
}  // namespace vmp
