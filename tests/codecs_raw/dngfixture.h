// A small DNG of a smooth scene, written field by field for the camera raw tests: the raw reader's
// own tests decode it against the host's raw tool, the fault sweeps load it.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace rawtest {

// A little-endian TIFF built from directories of tags; values longer than 4 bytes and image data
// go after the directories.
class TiffBuilder {
 public:
  struct Tag {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> value;
    int dir = -1;  // a directory pointer: the value becomes the offset of directory `dir`
  };
  static std::vector<uint8_t> Ints(std::initializer_list<uint32_t> v, int size) {
    std::vector<uint8_t> o;
    for (uint32_t x : v)
      for (int i = 0; i < size; ++i) o.push_back(uint8_t(x >> (8 * i)));
    return o;
  }
  static Tag Short(uint16_t t, std::initializer_list<uint32_t> v) { return {t, 3, uint32_t(v.size()), Ints(v, 2)}; }
  static Tag Long(uint16_t t, std::initializer_list<uint32_t> v) { return {t, 4, uint32_t(v.size()), Ints(v, 4)}; }
  static Tag Pointer(uint16_t t, int dir) { return {t, 4, 1, Ints({0}, 4), dir}; }
  static Tag Rational(uint16_t t, uint32_t num, uint32_t den) { return {t, 5, 1, Ints({num, den}, 4)}; }
  static Tag Ascii(uint16_t t, const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return {t, 2, uint32_t(v.size()), v};
  }
  // Directories in order; in each, tag 273 (strip offset) points at `data[i]` and tag 330 (when
  // present, value 0) at the directory after it.
  static std::vector<uint8_t> Build(std::vector<std::vector<Tag>> dirs, const std::vector<std::vector<uint8_t>>& data) {
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::vector<size_t> dirAt, stripField, subField;
    std::vector<std::pair<size_t, int>> pointers;  // field position, directory
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
    };
    for (auto& d : dirs) {
      dirAt.push_back(f.size());
      f.push_back(uint8_t(d.size()));
      f.push_back(0);
      stripField.push_back(0);
      subField.push_back(0);
      std::vector<std::pair<size_t, size_t>> later;
      for (size_t i = 0; i < d.size(); ++i) {
        const Tag& t = d[i];
        for (uint8_t b : Ints({t.tag, t.type}, 2)) f.push_back(b);
        for (uint8_t b : Ints({t.count}, 4)) f.push_back(b);
        if (t.tag == 273) stripField.back() = f.size();
        if (t.tag == 330) subField.back() = f.size();
        if (t.dir >= 0) pointers.push_back({f.size(), t.dir});
        std::vector<uint8_t> v = t.value;
        if (v.size() > 4) later.push_back({f.size(), i});
        v.resize(4, 0);
        f.insert(f.end(), v.begin(), v.begin() + 4);
      }
      f.insert(f.end(), 4, 0);  // no next directory
      for (auto& l : later) {
        put32(l.first, uint32_t(f.size()));
        f.insert(f.end(), d[l.second].value.begin(), d[l.second].value.end());
        if (f.size() & 1) f.push_back(0);
      }
    }
    for (auto& p : pointers) put32(p.first, uint32_t(dirAt[size_t(p.second)]));
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (subField[i] && i + 1 < dirs.size()) put32(subField[i], uint32_t(dirAt[i + 1]));
      if (stripField[i]) {
        put32(stripField[i], uint32_t(f.size()));
        f.insert(f.end(), data[i].begin(), data[i].end());
      }
    }
    return f;
  }
};

constexpr int kPreviewW = 16, kPreviewH = 12;

// A DNG of a smooth scene: IFD 0 a 16 x 12 RGB preview, its sub-directory the sensor data, either a
// colour-filter (RGGB) mosaic or linear RGB.
inline std::vector<uint8_t> MakeDNG(bool cfa, int w, int h) {
  using T = TiffBuilder;
  std::vector<uint8_t> preview;
  for (int y = 0; y < kPreviewH; ++y)
    for (int x = 0; x < kPreviewW; ++x) {
      preview.push_back(uint8_t(x * 15));
      preview.push_back(uint8_t(y * 20));
      preview.push_back(100);
    }
  std::vector<uint8_t> sensor;
  auto scene = [&](int x, int y, int c) {  // 12-bit values, a different gradient per colour
    const int v[3] = {200 + 3000 * x / w, 300 + 2500 * y / h, 400 + 1500 * (x + y) / (w + h)};
    return v[c];
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (cfa) {
        const int c = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
        for (uint8_t b : T::Ints({uint32_t(scene(x, y, c))}, 2)) sensor.push_back(b);
      } else {
        for (int c = 0; c < 3; ++c)
          for (uint8_t b : T::Ints({uint32_t(scene(x, y, c))}, 2)) sensor.push_back(b);
      }
    }
  std::vector<uint8_t> matrix;  // XYZ to camera = XYZ to linear sRGB
  const int m[9] = {32406, -15372, -4986, -9689, 18758, 415, 557, -2040, 10570};
  for (int v : m)
    for (uint8_t b : T::Ints({uint32_t(v), 10000u}, 4)) matrix.push_back(b);
  std::vector<T::Tag> ifd0 = {
      T::Long(254, {1}), T::Long(256, {kPreviewW}), T::Long(257, {kPreviewH}), T::Short(258, {8, 8, 8}),
      T::Short(259, {1}), T::Short(262, {2}), T::Ascii(271, "Testmake"), T::Ascii(272, "Testcam"),
      T::Long(273, {0}), T::Short(277, {3}), T::Long(278, {kPreviewH}),
      T::Long(279, {uint32_t(preview.size())}), T::Short(284, {1}), T::Long(330, {0}),
      {50706, 1, 4, {1, 4, 0, 0}}, T::Ascii(50708, "Testmake Testcam"), {50721, 10, 9, matrix},
      {50728, 5, 3, T::Ints({1, 1, 1, 1, 1, 1}, 4)}, T::Short(50778, {21}), T::Pointer(34665, 2),
  };
  std::vector<T::Tag> exif = {
      T::Rational(33434, 1, 125), T::Rational(33437, 28, 10), T::Short(34855, {200}),
      T::Ascii(36867, "2024:05:06 07:08:09"),
  };
  std::vector<T::Tag> raw = {
      T::Long(254, {0}), T::Long(256, {uint32_t(w)}), T::Long(257, {uint32_t(h)}),
      cfa ? T::Short(258, {16}) : T::Short(258, {16, 16, 16}), T::Short(259, {1}),
      T::Short(262, {cfa ? 32803u : 34892u}), T::Long(273, {0}), T::Short(277, {cfa ? 1u : 3u}),
      T::Long(278, {uint32_t(h)}), T::Long(279, {uint32_t(sensor.size())}), T::Short(284, {1}),
      T::Long(50717, {4095}),
  };
  if (cfa) {
    raw.push_back(T::Short(33421, {2, 2}));
    raw.push_back({33422, 1, 4, {0, 1, 1, 2}});
  }
  return T::Build({ifd0, raw, exif}, {preview, sensor, {}});
}

}  // namespace rawtest
