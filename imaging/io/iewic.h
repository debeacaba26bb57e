// HD Photo through the platform's imaging component: a reader and a writer over its factory, decoder,
// frame and encoder interfaces (they also know the BMP, PNG, JPEG, TIFF and GIF containers, the reader
// ICO as well), the process-wide availability tests and the HD Photo codec entries.
#pragma once
#include <windows.h>
#include <wincodec.h>

#include <atomic>
#include <cstdint>

#include "iebitmap.h"
#include "ieformats.h"
#include "ieheldraise.h"
#include "iestreams.h"
#include "ioparams.h"

// An IStream over a TIEStream that it does not own. Offsets count from the library stream's position
// when the wrapper was made, so a container inside a larger stream reads as a file of its own. What
// the library stream raises cannot cross into the platform's code: the call fails with a storage
// status and the first such error is kept, for the caller to raise once the platform has returned.
// Made with new, freed by its last Release.
class TIEWICStream : public IStream {
 public:
  explicit TIEWICStream(TIEStream& s);
  TIEWICStream(const TIEWICStream&) = delete;
  TIEWICStream& operator=(const TIEWICStream&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* done) override;
  HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* done) override;
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override;
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD) override;
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  // Raises the first error a call of the library stream met, if any.
  void RaiseKept();
  // A call of the library stream raised: every later call fails without calling it again.
  bool Faulted() const { return faulted_; }

 private:
  virtual ~TIEWICStream() = default;
  TIEStream& s_;
  const int64_t base_;
  LONG refs_ = 1;
  TIEHeldRaise kept_;
  bool faulted_ = false;
};

// True when the imaging component can decode HD Photo (computed once per process).
bool IEWICAvailable();
// True when it can also encode HD Photo (computed once per process).
bool IEWICHDPEncoderAvailable();

class TIEWICReader {
 public:
  TIEWICReader();
  ~TIEWICReader();
  TIEWICReader(const TIEWICReader&) = delete;
  TIEWICReader& operator=(const TIEWICReader&) = delete;

  bool IsAvailable() const;
  // A decoder for the stream from its position; false for other file types or content no decoder
  // takes.
  bool Open(TIEStream& stream, TIEFileFormatCode fileType);
  // Decodes frame `index` into the bitmap (native pixel format when params is null or asks for it).
  // Sets *aborting (when given) and leaves the bitmap as it was when there is no decoder, no such
  // frame, or the frame cannot be decoded. What the caller's stream raised while the platform read
  // it (here or in Open) is raised again once the platform has returned, the bitmap as it was.
  void ReadFrame(int index, TIEBitmap& bitmap, std::atomic<bool>* aborting, TIOParamsVals* params);
  int FrameWidth() const;
  int FrameHeight() const;
  void Close();

  double DpiX, DpiY;  // of the current frame

 private:
  bool DecodeSource(IWICBitmapSource* source, TIEBitmap& bitmap, bool native);
  // The source's rows converted to `target`, held as `format`; false leaves the bitmap as it was.
  bool DecodeAs(IWICBitmapSource* source, const GUID& src, const GUID& target, TIEPixelFormat format,
                TIEBitmap& bitmap);
  // Raises what the caller's stream raised in the platform's calls so far, if anything.
  void RaiseStreamFault();
  void ReadFrameOf(int index, TIEBitmap& bitmap, std::atomic<bool>* aborting, TIOParamsVals* params);
  bool OleInitialized_ = false;
  IWICImagingFactory* Factory_ = nullptr;
  IWICBitmapDecoder* Decoder_ = nullptr;
  TIEWICStream* Wrapper_ = nullptr;  // the decoder's stream, one reference ours
  IWICBitmapFrameDecode* Frame_ = nullptr;
  TIEStream* Stream_ = nullptr;
  int64_t StreamPos_ = 0;
};

class TIEWICWriter {
 public:
  TIEWICWriter();
  ~TIEWICWriter();  // closes, which commits the file
  TIEWICWriter(const TIEWICWriter&) = delete;
  TIEWICWriter& operator=(const TIEWICWriter&) = delete;

  bool IsAvailable() const { return Factory_ != nullptr; }
  // An encoder of the file type's container writing from the stream's position; false for types
  // without one (ICO included) or when the component has no such encoder. In these three calls, what
  // the caller's stream raised while the platform wrote is raised again once the platform returned.
  bool Open(TIEStream& stream, TIEFileFormatCode fileType);
  // Writes the bitmap as one frame; false when nothing could be written (no encoder, no frame, a
  // pixel format the encoder does not take as it is).
  bool WriteFrame(TIEBitmap& bitmap, const TIOParamsVals* params);
  // Commits and releases the encoder; false when the commit failed.
  bool Close();

  double DpiX, DpiY;
  // encoder options; a quality below 0 is not sent
  double ImageQuality = -1;
  double CompressionQuality = -1;
  bool Lossless = false;
  bool UseCodecOptions = false;
  uint8_t Quality = 1;
  uint8_t Overlap = 1;
  uint8_t Subsampling = 3;
  uint16_t HorizontalTileSlices = 0;
  uint16_t VerticalTileSlices = 0;
  bool FrequencyOrder = true;
  uint8_t TiffCompressionMethod = 1;  // the platform's TIFF compression option: 1 none

 private:
  bool WriteFrameRows(TIEBitmap& bitmap, const TIOParamsVals* params);
  // Commits and releases the encoder and its stream, raising nothing; false when the commit failed.
  bool Commit();
  // Releases the encoder and its stream uncommitted.
  void Drop();
  // As TIEWICReader's.
  void RaiseStreamFault();
  bool OleInitialized_ = false;
  IWICImagingFactory* Factory_ = nullptr;
  IWICBitmapEncoder* Encoder_ = nullptr;
  TIEWICStream* Wrapper_ = nullptr;  // the encoder's stream, one reference ours
};

// The HD Photo codec entries (the parameters-only flag is not read: the frame is decoded).
void IEHDPRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
               TIECodecProgress& progress);
// Sets the abort flag and writes nothing when the component cannot encode HD Photo. The written file
// then takes the metadata of the parameters (IEHDPUpdateTags).
void IEHDPWrite(TIEStream& stream, TIEBitmap& bitmap, const TIOParamsVals& params, TIECodecProgress& progress);
// Rewrites the metadata tags of the HD Photo file at the stream's position (offsets counting from
// the stream's start) from the parameters' EXIF fields, in place; false when the file cannot be read
// or rewritten.
bool IEHDPUpdateTags(TIEStream& stream, const TIOParamsVals& params);
