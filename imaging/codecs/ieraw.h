// Camera raw files: the sensor data decoded by LibRaw and turned into a 24- or 48-bit bitmap through
// a gamma curve whose white point comes from a brightness histogram; the embedded preview; the CIFF
// heap metadata of Canon CRW files.
#pragma once
#include "iebitmap.h"
#include "ioparams.h"

// True when the decoder identifies the stream; the position is restored.
bool IECameraRAWTest(TIEStream& Stream);

void IECameraRAWRead(TIEStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIECodecProgress& Progress,
                     bool ParamsOnly);

// The camera metadata of a TIFF-structured raw file whose TIFF header is at the stream's position,
// and the narrower of the images of its first two directories (those of thumbnail size, up to 400
// pixels either way) as Params.ExifThumbnail when it is not all zero; emptied when neither gives one
// (two of one width give none). The position is restored. Raises std::bad_alloc when memory for the
// metadata or the preview is refused, rather than give the file without them.
void IELoadExifFromRawStream(TIEStream& Stream, TIOParamsVals& Params);

// Turns a bitmap (ie24RGB or ieRGB48) that holds a sensor's 45-degree layout upright. A first row
// without the layout's black lead-in (nothing to measure the diamond by) leaves the bitmap as it is.
// False when there was no memory for the upright image (the bitmap is then not whole).
bool IERAWFujiUnrotate(TIEBitmap& Bitmap);

// The curve and white point of the conversion, per 16-bit linear pixel: brightness value of a pixel
// (the root of the mean square of its three samples) and the white point of an 8192-bin histogram of
// those values (bins of 8) with `fraction` of the pixels above it; 1 when the histogram is empty.
int IERAWBrightness(int r, int g, int b);
int IERAWWhitePoint(const std::vector<uint32_t>& histogram, double fraction, int64_t pixels);

// The numbers the decoder scans out of text headers: one decimal number at the start of `s`, white
// space before it skipped, into *val (an int, or with `real` a float); the characters taken, 0 when
// none is there. The number is what the run-time's "%d" or "%f" would give, but for the forms no
// camera writes: hexadecimal ("0x10" gives 0 and leaves "x10"), and "inf" or "nan", which are not
// numbers here. An exponent without digits ("2e", "2e+") is left behind, as the C library's strtod
// leaves it; an int beyond range takes the nearest end; a real beyond a float's range takes the
// largest float of its sign, so that a colour matrix read from text stays finite.
int IERAWScanNumber(const char* s, bool real, void* val);
