// The platform bitmap behind a pixel buffer at the ieTBitmap location: the few operations of the
// user-interface library's bitmap that the pixel buffer needs (pixel format, size, scan lines, colour
// table, a device context to draw with). TIETBitmapAdapter puts the user-interface library's TBitmap
// behind this interface and is the storage of that location; TIEDIBSectionBitmap is a plain DIB
// section for drawing helpers that need nothing more.
#pragma once
#include <windows.h>

#include <cstdint>
#include <vector>

namespace ui {
class TBitmap;
class TCanvas;
}  // namespace ui

enum TIEPlatformPixelFormat : uint8_t {
  iepfDevice, iepf1bit, iepf4bit, iepf8bit, iepf15bit, iepf16bit, iepf24bit, iepf32bit
};

class TIEPlatformBitmap {
 public:
  virtual ~TIEPlatformBitmap() = default;
  virtual TIEPlatformPixelFormat GetPixelFormat() const = 0;
  // Changing the format or size keeps the pixels that still fit (as the user-interface bitmap does).
  virtual bool SetPixelFormat(TIEPlatformPixelFormat pf) = 0;
  virtual int GetWidth() const = 0;
  virtual int GetHeight() const = 0;
  virtual bool SetSize(int width, int height) = 0;
  // The size and format at once, for pixels that are all to be overwritten. A bitmap that can make its
  // new pixels before the old ones go keeps them whole when refused; by default the two changes are
  // made one after the other.
  virtual bool Reshape(int width, int height, TIEPlatformPixelFormat pf) {
    return SetPixelFormat(pf) && SetSize(width, height);
  }
  virtual uint8_t* ScanLine(int y) = 0;  // y = 0 is the top row
  // Colour table of the 1-, 4- and 8-bit formats; the number of entries read or written.
  virtual int GetColorTable(RGBQUAD* entries, int count) const = 0;
  virtual void SetColorTable(const RGBQUAD* entries, int count) = 0;
  virtual HDC GetDC() = 0;  // a memory device context with this bitmap selected
  // Exchanges the pixels (size, format, colour table, rows) with `other` whole, which cannot fail
  // half-way; false, both unchanged, where the two kinds of bitmap cannot exchange them.
  virtual bool SwapPixels(TIEPlatformBitmap& /*other*/) { return false; }
  // Whether SwapPixels works with a bitmap of this kind at all.
  virtual bool ExchangesPixels() const { return false; }
};

// Bits per pixel of a platform pixel format (0 for the device format).
int IEPlatformFormatBitCount(TIEPlatformPixelFormat pf);

// Row decoders shared by the copies out of platform bitmaps: n pixels of 4-bit indices into 8-bit
// ones, and of 16-bit colours (5-5-5, or 5-6-5 when `green6`) into bytes B, G, R.
void IEExpand4BitRow(const uint8_t* src, uint8_t* dst, int n);
void IEExpand16BitRow(const uint8_t* src, uint8_t* dst, int n, bool green6);

// Brings a bitmap whose rows the pixel buffer does not address (4, 15 and 16 bits, the device
// format) to one it does, keeping every pixel: 4 bits become 8 with the same colour table, 15 and
// 16 bits become 24, the device format (32-bit rows) becomes 32 bits. The 1-, 8-, 24- and 32-bit
// formats are left alone. False when the bitmap would not take the new format.
bool IEMakeAddressablePlatformBitmap(TIEPlatformBitmap* pb);

// Gives an 8-bit bitmap the grey colour table; false when the bitmap does not keep it.
bool IESetGrayColorTable(TIEPlatformBitmap* pb);

class TIEDIBSectionBitmap : public TIEPlatformBitmap {
 public:
  TIEDIBSectionBitmap() = default;
  ~TIEDIBSectionBitmap() override;
  TIEDIBSectionBitmap(const TIEDIBSectionBitmap&) = delete;
  TIEDIBSectionBitmap& operator=(const TIEDIBSectionBitmap&) = delete;
  TIEPlatformPixelFormat GetPixelFormat() const override { return Format; }
  bool SetPixelFormat(TIEPlatformPixelFormat pf) override;
  int GetWidth() const override { return Width; }
  int GetHeight() const override { return Height; }
  bool SetSize(int width, int height) override;
  bool Reshape(int width, int height, TIEPlatformPixelFormat pf) override;  // refused: left as it was
  uint8_t* ScanLine(int y) override;
  int GetColorTable(RGBQUAD* entries, int count) const override;
  void SetColorTable(const RGBQUAD* entries, int count) override;
  HDC GetDC() override;
  // Exchanges the whole bitmap (section, device context, size, format, colour table) with `other`.
  void Swap(TIEDIBSectionBitmap& other) noexcept;

 private:
  bool Rebuild(int width, int height, TIEPlatformPixelFormat pf);
  void Release();
  TIEPlatformPixelFormat Format = iepfDevice;
  int Width = 0, Height = 0, Stride = 0;
  HBITMAP Section = nullptr;
  HDC DC = nullptr;
  HGDIOBJ OldBitmap = nullptr;
  uint8_t* Bits = nullptr;
  RGBQUAD Table[256] = {};
  int TableCount = 0;
};

// A TBitmap of the user-interface library behind the platform-bitmap interface, owned or borrowed.
// Indexed bitmaps (1, 4 and 8 bits) keep their indices and colour table across size changes, and a
// new colour table reaches the TBitmap's own description of its pixels, so that it draws and saves
// with the colours the pixel buffer set. Either changes the address of the rows.
class TIETBitmapAdapter : public TIEPlatformBitmap {
 public:
  TIETBitmapAdapter();                          // a new, empty TBitmap of its own
  explicit TIETBitmapAdapter(ui::TBitmap* bitmap);  // the caller's bitmap, which it keeps
  ~TIETBitmapAdapter() override;
  TIETBitmapAdapter(const TIETBitmapAdapter&) = delete;
  TIETBitmapAdapter& operator=(const TIETBitmapAdapter&) = delete;

  ui::TBitmap* GetBitmap() const { return Bitmap; }
  ui::TCanvas* GetCanvas();

  TIEPlatformPixelFormat GetPixelFormat() const override;
  bool SetPixelFormat(TIEPlatformPixelFormat pf) override;
  int GetWidth() const override;
  int GetHeight() const override;
  bool SetSize(int width, int height) override;
  uint8_t* ScanLine(int y) override;  // nullptr outside the bitmap
  int GetColorTable(RGBQUAD* entries, int count) const override;
  void SetColorTable(const RGBQUAD* entries, int count) override;
  HDC GetDC() override;  // the canvas's device context
  bool SwapPixels(TIEPlatformBitmap& other) override;  // with another adapter
  bool ExchangesPixels() const override { return true; }

 private:
  int IndexedBitCount() const;  // 1, 4 or 8; 0 for the other formats
  std::vector<RGBQUAD> CurrentTable() const;
  // Reloads the TBitmap at its present size and format with `table` and the top-left part of
  // `oldRows` (oldHeight rows of oldStride bytes, top row first); the rest is 0.
  bool ReloadIndexed(const std::vector<RGBQUAD>& table, const std::vector<uint8_t>& oldRows, int oldStride,
                     int oldHeight);
  ui::TBitmap* Bitmap;
  bool Owned;
};
