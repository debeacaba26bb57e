/*
 * Defines the pixel format tables and the process-wide grey weights and preview style, which
 * start-up resets to their defaults.
 */
#include "iedefs.h"

// Both tables are indexed by TIEPixelFormat: ieCMYK has 32 bits and 4 channels, and ie24RGB has 24
// bits and 3 channels.
const int IEPixelFormatBitCount[kIEPixelFormatCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
const int IEPixelFormatChannelCount[kIEPixelFormatCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

// The weights add up to 100, so white maps to grey 255.
int IEGrayWeightRed = 21;
int IEGrayWeightGreen = 71;
int IEGrayWeightBlue = 8;
uint8_t IEPreviewBackgroundStyle = 0;
std::string IELibraryVersion = "3.1.1";

void IEDefsStaticInit() {
  // These reset the same defaults as the initialisers above.
  IEGrayWeightRed = 21;
  IEGrayWeightGreen = 71;
  IEGrayWeightBlue = 8;
  IEPreviewBackgroundStyle = 0;
}

void IEDefsStaticFini() {}
