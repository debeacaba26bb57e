// Headerless raw pixel data: the caller sizes the bitmap and gives it the pixel format that
// describes the data; Params.RawBitmap* say how the rows are stored (header bytes to skip, row
// alignment, binary or ASCII numbers, interleaved or planar, channel order). Failures set the
// abort flag; hexadecimal text for an ie32f bitmap raises EIEError "Format unsupported". False when
// no sample reached the bitmap (it then holds nothing of the data: a caller reading into a bitmap
// sized for the purpose has no picture).
#pragma once
#include "iebitmap.h"
#include "iestreams.h"
#include "ioparams.h"

bool IERawBitmapRead(TIEStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIECodecProgress& Progress);
