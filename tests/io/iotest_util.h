// Fixtures shared by the input/output tests: test pictures, PPM files for the host's tools, pixel
// comparison, and the library's start-up.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "vodevovur.h"

namespace iotest {

// Starts the image library once for the whole test program.
class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { IELibraryStaticInit(); }
  void TearDown() override { IELibraryStaticFini(); }
};

// A 24-bit picture with gradients, flat areas (runs) and noise (literals); `colours` > 0 limits it to
// that many distinct colours.
void MakePicture(TIEBitmap& b, int w, int h, int colours = 0);
// RGB bytes of a 24-bit bitmap (R, G, B order), for comparing with PPM files.
std::vector<uint8_t> RGBOf(TIEBitmap& b);
// The colours of row y as GetPixelRGB gives them, the row read once (per-pixel calls map a view of
// the row each time when the bitmap lies in a temporary file).
std::vector<TIERGB> RowColours(TIEBitmap& b, int y);
// Writes a binary PPM of the bitmap (any format, through GetPixelRGB).
bool WritePPM(TIEBitmap& b, const std::string& winPath);
// Reads a binary PPM (P6, maxval 255) or PGM (P5); PGM grey becomes R = G = B.
bool ReadPPM(const std::string& winPath, int& w, int& h, std::vector<uint8_t>& rgb);
// Runs a host command (Unix paths relative to the work folder), expects success.
void Host(const std::string& command);
// A host command's standard output, trimmed; the command must succeed.
std::string HostOutput(const std::string& command);
// The temporary files of replacing saves ("~ie*.tmp") in the work folder.
int TemporaryFiles();
// The host decoder `command` (with {in} and {out}) turns our file into a PPM: its pixels must equal
// the bitmap's.
void ExpectHostDecodes(TIEBitmap& expected, const std::string& file, const std::string& command);
void ExpectSamePixels(TIEBitmap& a, TIEBitmap& b);
// Pixels and alpha channel (present in both or in neither, the same bytes).
void ExpectSameImage(TIEBitmap& a, TIEBitmap& b);
bool ToolsPresent();
// Loads `rounds` mutations of a valid file as `type`: every second one cut short at a random point
// before its last `tail` bytes (which are not image data), the others with one to eight random bytes
// changed; then the file cut at each of `cuts`. Nothing may crash or hang, every cut must set the
// abort flag, and no load may give more than 2^22 pixels.
void ExpectMutationsFailCleanly(const std::vector<uint8_t>& valid, int type, int rounds, size_t tail = 0,
                                const std::vector<size_t>& cuts = {});

}  // namespace iotest
