/*
 * Test helpers that turn files and memory streams into byte vectors, decode TIFF bytes with an
 * abort flag that reports failure, check for host conversion tools under Wine, cap stream writes
 * at a limit, and damage a valid file by truncation or byte overwrites. Mutate loads each damaged
 * copy through TImageryIO by file type. It then checks that cuts abort or report a dropped tag,
 * and that any decoded image stays small.
 */
#include "misc_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "hostenv.h"
#include "imageryio.h"
#include "tifdecode.h"

namespace misctest {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::vector<uint8_t> FileBytes(const std::string& winPath) {
  std::vector<unsigned char> b;
  tq::ReadFileBytes(winPath, b);
  return std::vector<uint8_t>(b.begin(), b.end());
}

std::vector<uint8_t> StreamBytes(TIEMemoryStream& s) {
  const uint8_t* p = static_cast<const uint8_t*>(s.Memory());
  return std::vector<uint8_t>(p, p + s.GetSize());
}

// Returns true when the decoder set the abort flag, meaning the read failed; the flag starts
// false.
bool ReadTIFFBytes(const std::vector<uint8_t>& file, TIEBitmap& bitmap, TIOParamsVals& params) {
  TIEMemStream s(file.data(), int64_t(file.size()));
  std::atomic<bool> aborting{false};
  TIECodecProgress progress;
  progress.Aborting = &aborting;
  IETIFFRead(s, bitmap, params, progress, false);
  return aborting;
}

bool HostToolsHere() {
  return tq::UnderWine() && tq::RunHost("test -x /usr/bin/pnmtoplainpnm && test -x /usr/bin/icotool") == 0;
}

int32_t LimitedStream::Write(const void* b, int32_t count) {
  // Clips each write to the room left before limit_: with limit 100, position 90 and count 20, 10
  // bytes go through; at or past the limit nothing is written and 0 is returned.
  const int64_t room = std::max<int64_t>(0, limit_ - GetPosition());
  const int32_t n = int32_t(std::min<int64_t>(count, room));
  return n > 0 ? TIEMemoryStream::Write(b, n) : 0;
}

void Mutate(const std::vector<uint8_t>& valid, int rounds, TIEFileFormatCode type) {
  ASSERT_GT(valid.size(), 2u);
  // Seeding from the size and type makes each run replay the same damage for a given input.
  uint32_t seed = 0x9E3779B9u ^ uint32_t(valid.size() * 7919 + type);
  auto rnd = [&seed] { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8_t> f = valid;
    const bool truncate = i % 2 == 0;
    if (truncate) {
      // Even rounds cut to a length from 0 to size-2, so the copy is always shorter; odd rounds
      // overwrite 1 to 8 random bytes.
      f.resize(rnd() % (valid.size() - 1));
    } else {
      for (int k = 1 + int(rnd() % 8); k > 0; --k) f[rnd() % f.size()] = uint8_t(rnd());
    }
    TIEMemStream m(f.data(), int64_t(f.size()));
    TIEBitmap back;
    TImageryIO io(&back);
    io.LoadStreamAsFileType(m, type);
    // a cut that takes away only a descriptive tag's values leaves a page that reads, with a warning
    const bool tagDropped = io.Params.TIFFWarning.find("lies outside the file") != std::string::npos;
    if (truncate) {
      EXPECT_TRUE(io.Aborting || tagDropped) << "type " << type << " cut at " << f.size();
    }
    if (tagDropped && !io.Aborting) std::printf("[ cut  ] %u bytes: %s\n", unsigned(f.size()), io.Params.TIFFWarning.c_str());
    // Whatever the damage, the decoded image must stay within 2^22 pixels.
    EXPECT_LE(uint64_t(back.GetImageWidth()) * back.GetImageHeight(), uint64_t(1) << 22);
  }
}

}  // namespace misctest
