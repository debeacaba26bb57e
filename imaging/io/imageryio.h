// TImageryIO, the image library's input/output component: loads its bitmap from, and saves it to,
// files and streams through the codecs, chosen by extension, by file type or by content. With
// Asynchronous on and a bitmap it does not own, each load or save reruns itself on an I/O thread,
// which reads and encodes while everything that touches the attached view or image control runs on
// the thread that started the job. Such threads never call the component's handlers: they post the
// private messages below, which reach the handlers on the starting thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "iebitmap.h"
#include "ieformatmembers.h"
#include "iefreenotifier.h"
#include "ieimagecontrollink.h"
#include "ieformats.h"
#include "iestreams.h"
#include "iewords.h"
#include "ioparams.h"

// Messages posted from I/O threads to NotifyWindow.
constexpr UINT IEM_UPDATEVIEW = 8024;  // a load finished: update and repaint
constexpr UINT IEM_DSHOWNEWFRAME = 8025;   // DirectShow: a new frame
constexpr UINT IEM_DSHOWGRAPHEVENT = 8026; // DirectShow: a graph event
constexpr UINT IEM_PROGRESS = 8027;    // wParam: percentage
constexpr UINT IEM_FINISHWORK = 8028;  // the operation ended
// Messages of the video object to the view's window; lParam: the video object.

struct IAVIFile;
struct IAVIStream;
struct IGetFrame;
class TIEDirectShow;
class TIEIOThread;
class TIEKeptParams;
class TIETWainParams;
class TIEWriterSource;
class TIEWia;
namespace ui {
class TBitmap;
class TFont;
class TForm;
class TImage;
class TMetafile;
}  // namespace ui
class TIEView;
struct TIEViewHandlerRecord;

enum : uint8_t { ioppDefaultLockPreview = 1, ioppApplyButton = 2 };
// Page set bits of the parameters preview dialog (DoPreviews; also TIEFileFormatInfo::DialogPages).
enum : uint16_t {
  ieppAll = 1, ieppFileType = 2, ieppJPEG = 4, ieppTIFF = 8, ieppGIF = 16, ieppBMP = 32, ieppPCX = 64,
  ieppPNG = 128, ieppTGA = 256, ieppJ2000 = 512
};

// Unit of the measures shown by the dialogs.
enum TIEDialogsMeasureUnit : uint8_t { ieduInches, ieduCm, ieduSelectedUnit };

// The state of a print preview dialog, kept between its uses.
struct TIOPrintPreviewParams {
  double MarginLeft = 1.0, MarginTop = 1.0, MarginRight = 1.0, MarginBottom = 1.0;
  // 0 top-left, 1 top-centre, 2 top-right, 3 centre-left, 4 centre, 5 centre-right, 6 bottom-left,
  // 7 bottom-centre, 8 bottom-right
  uint8_t Position = 4;
  uint8_t Size = 1;  // 0 normal, 1 fit to page, 2 stretch to page, 3 the specified size
  double SpecWidth = -1, SpecHeight = -1;
  double GammaCorrection = 1.0;
};
using TIEDoPreviewsEvent = std::function<void(void* sender, bool& handled)>;
// An acquired bitmap arrives: a handler that sets handled takes it, and the component's image stays.
using TIEAcquireBitmapEvent = std::function<void(void* sender, TIEBitmap* bitmap, bool& handled)>;
using TIEIOPreviewEvent = std::function<void(void* sender, ui::TForm* dialog)>;

struct TIEFinishWorkGuard;

class TImageryIO {
 public:
  TImageryIO();                             // with a bitmap of its own (always synchronous)
  explicit TImageryIO(TIEBitmap* bitmap);   // CreateForBitmap: works on the caller's bitmap
  virtual ~TImageryIO();                    // waits for running I/O threads, serving messages meanwhile
  TImageryIO(const TImageryIO&) = delete;
  TImageryIO& operator=(const TImageryIO&) = delete;

  // Works on `bitmap` (not owned) from now on; nullptr changes nothing.
  void AttachBitmap(TIEBitmap* bitmap);
  TIEBitmap* GetIEBitmap() const { return IEBitmap; }
  // Takes `bitmap` (not owned, nullptr allowed) as the bitmap, freeing an own one; an image control's
  // link ends, a view's registration stays. The present bitmap itself is kept, owned when it was, and
  // keeps a linked control's pixels as its own (still linked when no memory could hold them).
  void ReplaceBitmap(TIEBitmap* bitmap);
  // The platform bitmap of the present attachment: the attached image control's picture, or the one
  // the bitmap lives in (nullptr without either).
  ui::TBitmap* GetBitmap();

  // ---- attached image control ----
  // Works on the control's picture bitmap from now on (a view attachment ends); loads show in it.
  // nullptr frees the bitmap's storage. A control that is freed while attached detaches itself
  // (HandleFreeNotification).
  void SetAttachedTImageValue(ui::TImage* image);
  ui::TImage* GetAttachedTImage() const { return TImageLink.GetImage(); }

  // ---- attached view ----
  // Works on the view's pixel buffer from now on and follows it through the view's bitmap-change
  // handler; nullptr returns to a bitmap of the component's own. Threads report to the view's window.
  void SetAttachedImageryValue(TIEView* view);
  TIEView* GetAttachedImagery() const { return AttachedImagery; }
  // The view's callback: its image object changed (take it again, with its resolution), or the view
  // goes (forget it).
  void ViewBitmapChanged(bool destroying);
  // An attached view or image control is being freed: the component forgets it and falls back to a
  // bitmap of its own, which is empty after an image control.
  void HandleFreeNotification(ui::TComponent* component, ui::TOperation operation);

  // ---- dispatch ----
  void SaveByExtension(const std::wstring& fileName);
  void LoadByExtension(const std::wstring& fileName);
  void LoadByContent(const std::wstring& fileName);
  void LoadAsFileType(const std::wstring& fileName, TIEFileFormatCode fileType);
  void LoadStreamByContent(TIEStream& stream);
  void LoadStreamAsFileType(TIEStream& stream, TIEFileFormatCode fileType);
  void SaveStreamAsFileType(TIEStream& stream, TIEFileFormatCode fileType);
  void ReadStreamParamsAsFileType(TIEStream& stream, TIEFileFormatCode fileType);
  void ReadStreamParams(TIEStream& stream);  // by content
  // Parameters of a file without loading it; any failure leaves Params.FileType 0.
  void ReadParamsAsFileType(const std::wstring& fileName, TIEFileFormatCode fileType);
  void ReadParamsByExtension(const std::wstring& fileName);
  // A block in memory, read in place (not copied); file type 0 detects it. A null block or size 0
  // sets Aborting and does nothing else.
  void LoadFromMemoryBlock(const void* block, int64_t size, TIEFileFormatCode fileType);
  void ReadParamsFromMemoryBlock(const void* block, int64_t size, TIEFileFormatCode fileType);
  // Writes the image as source text: mode 0 a Pascal byte array, 1 a C byte list, 2 Base64 of the
  // image encoded as fileType; mode 3 a text picture of an ie24RGB image. Raises (with Aborting set)
  // when the text file cannot be created or written. Asynchronous: the whole of it on an I/O thread.
  void SaveAsSourceCode(const std::wstring& fileName, TIEFileFormatCode fileType, uint8_t mode);
  // The image at an http, https or ftp address, fetched whole into memory and loaded by content. Any
  // failure of the transfer (see IEDownload) or content no reader knows sets Aborting.
  void DownloadAndLoad(const std::wstring& url);

  // ---- AVI frames ----
  // Opens the first video stream of an AVI file (an open one is closed first); returns its frame
  // count and sets Params.AVIFrameCount and AVIFrameDelay, or 0 with Aborting set.
  int OpenAVIFile(const std::wstring& fileName);
  void CloseAVIFile();
  // Frame n of the open AVI: 1-bit frames stay ie1g, others become ie24RGB. No AVI open or n out of
  // range leave the bitmap and Aborting as they are.
  void LoadAVIFrame(int n);

  // ---- acquisition ----
  // The acquisition code hands over what it acquired: unless OnAcquireBitmap takes it, the image
  // becomes a copy of `bitmap` (resampled when AutoAdjustDPI is set) and `params` receives Params,
  // for the acquisition code to describe it. Nothing without a bitmap of the component's.
  virtual void DoAcquireBitmap(TIEBitmap* bitmap, TIOParamsVals*& params);
  // Fires OnAcquireBitmap when it is set.
  void DoOnAcquireBitmap(TIEBitmap* bitmap, bool& handled);
  TIEAcquireBitmapEvent OnAcquireBitmap;
  // Created on first use (its progress going to WiaProgress) and kept until the component goes.
  virtual TIEWia* GetWia();
  // A WIA transfer's progress, reported through DoProgress; True while Aborting is False.
  bool WiaProgress(int percentage);
  // With an attached view, the view's window receives the graph's notifications.
  virtual TIEDirectShow* GetDirectShow();

  // ---- metafiles ----
  // The attached view's background colour, else the component's own (black at creation).
  TColor GetBackground() const;
  // The component's own colour; with a view attached nothing changes.
  void SetBackground(TColor c);
  // Plays the metafile into the bitmap over Background at (width, height): -1 for a side keeps the
  // aspect ratio from the other, both -1 the metafile's own size, 0 does nothing; a side above
  // IEMetafileMaxSize scales both down. withAlpha: alpha 0 where the metafile drew nothing. An empty
  // metafile sets Aborting.
  void ImportMetafile(ui::TMetafile& mf, int width, int height, bool withAlpha);
  // Both raise what the platform metafile reader raises for data that is no metafile (after the
  // finish notification).
  void LoadMetafileFile(const std::wstring& fileName, int width, int height, bool withAlpha);
  void LoadMetafileStream(TIEStream& stream, int width, int height, bool withAlpha);
  void ReadMetafileParams(TIEStream& stream);

  // ---- per-format members: thin entries over the common wrappers (tables in ieformatmembers.h) ----
  // Load<F>Stream / Load<F>File
  void LoadJPEGStream(TIEStream& stream);
  void LoadJPEGFile(const std::wstring& fileName);
  void LoadPCXStream(TIEStream& stream);
  void LoadPCXFile(const std::wstring& fileName);
  void LoadBMPStream(TIEStream& stream);
  void LoadBMPFile(const std::wstring& fileName);
  void LoadICOStream(TIEStream& stream);
  void LoadICOFile(const std::wstring& fileName);
  void LoadCURStream(TIEStream& stream);
  void LoadCURFile(const std::wstring& fileName);
  void LoadPNGStream(TIEStream& stream);
  void LoadPNGFile(const std::wstring& fileName);
  void LoadTGAStream(TIEStream& stream);
  void LoadTGAFile(const std::wstring& fileName);
  void LoadPXMStream(TIEStream& stream);
  void LoadPXMFile(const std::wstring& fileName);
  void LoadJP2Stream(TIEStream& stream);
  void LoadJP2File(const std::wstring& fileName);
  void LoadJ2KStream(TIEStream& stream);
  void LoadJ2KFile(const std::wstring& fileName);
  void LoadWBMPStream(TIEStream& stream);
  void LoadWBMPFile(const std::wstring& fileName);
  void LoadDCXStream(TIEStream& stream);
  void LoadDCXFile(const std::wstring& fileName);
  void LoadCameraRAWStream(TIEStream& stream);
  void LoadCameraRAWFile(const std::wstring& fileName);
  void LoadRawBitmapStream(TIEStream& stream);
  void LoadRawBitmapFile(const std::wstring& fileName);
  void LoadPSDStream(TIEStream& stream);
  void LoadPSDFile(const std::wstring& fileName);
  void LoadDICOMStream(TIEStream& stream);
  void LoadDICOMFile(const std::wstring& fileName);
  void LoadHDPStream(TIEStream& stream);
  void LoadHDPFile(const std::wstring& fileName);
  // multi-image formats: the file's image count, -1 when the load went to an I/O thread
  int LoadTIFFStream(TIEStream& stream);
  int LoadTIFFFile(const std::wstring& fileName);
  int LoadGIFStream(TIEStream& stream);
  int LoadGIFFile(const std::wstring& fileName);
  // Save<F>Stream / Save<F>File
  void SaveTIFFStream(TIEStream& stream);
  void SaveTIFFFile(const std::wstring& fileName);
  void SaveGIFStream(TIEStream& stream);
  void SaveGIFFile(const std::wstring& fileName);
  void SaveJPEGStream(TIEStream& stream);
  void SaveJPEGFile(const std::wstring& fileName);
  void SavePCXStream(TIEStream& stream);
  void SavePCXFile(const std::wstring& fileName);
  void SaveBMPStream(TIEStream& stream);
  void SaveBMPFile(const std::wstring& fileName);
  void SaveICOStream(TIEStream& stream);
  void SaveICOFile(const std::wstring& fileName);
  void SavePNGStream(TIEStream& stream);
  void SavePNGFile(const std::wstring& fileName);
  void SaveTGAStream(TIEStream& stream);
  void SaveTGAFile(const std::wstring& fileName);
  void SavePXMStream(TIEStream& stream);
  void SavePXMFile(const std::wstring& fileName);
  void SaveJP2Stream(TIEStream& stream);
  void SaveJP2File(const std::wstring& fileName);
  void SaveJ2KStream(TIEStream& stream);
  void SaveJ2KFile(const std::wstring& fileName);
  void SaveWBMPStream(TIEStream& stream);
  void SaveWBMPFile(const std::wstring& fileName);
  void SavePSStream(TIEStream& stream);
  void SavePSFile(const std::wstring& fileName);
  void SavePDFStream(TIEStream& stream);
  void SavePDFFile(const std::wstring& fileName);
  void SaveDCXStream(TIEStream& stream);
  void SaveDCXFile(const std::wstring& fileName);
  void SavePSDStream(TIEStream& stream);
  void SavePSDFile(const std::wstring& fileName);
  void SaveHDPStream(TIEStream& stream);
  void SaveHDPFile(const std::wstring& fileName);
  // workers: the stream loader's or saver's work on the calling thread
  void ReadPCX(TIEStream& stream);
  void ReadBMP(TIEStream& stream);
  void ReadICO(TIEStream& stream);
  void ReadCUR(TIEStream& stream);
  void ReadDCX(TIEStream& stream);
  void ReadRawBitmap(TIEStream& stream);
  void ReadHDP(TIEStream& stream);
  void WriteBMP(TIEStream& stream);
  void WritePS(TIEStream& stream);
  void WritePDF(TIEStream& stream);
  void WriteDCX(TIEStream& stream);
  void WriteHDP(TIEStream& stream);
  int ReadTIFF(TIEStream& stream);  // the page count
  int ReadGIF(TIEStream& stream);   // the frame count
  void ReadJ2000(TIEStream& stream);  // JP2 files and code streams alike
  void ReadPSD(TIEStream& stream);
  // A format an application registered for the "raw" extension takes camera RAW data in its place.
  void ReadCameraRAW(TIEStream& stream);
  void WriteJ2000(TIEStream& stream, int codeStream);  // 0 a JP2 file, 1 a code stream
  void WritePSD(TIEStream& stream);
  // The image view's own files (iffIEV objects, iffLYR layers, iffALL both), loaded by the view's
  // services (ieviewservices.h). Without an attached view of the kind they need, a temporary one loads
  // them and the image becomes its merged picture; without the view in the program, they fail.
  void LoadViewFile(const std::wstring& fileName, TIEFileFormatCode fileType, TIEFinishWorkGuard& finish);
  // LoadByExtension's AVI road: frame Params.ImageIndex of the file, its finish notice sent.
  void LoadAVIFile(const std::wstring& fileName);
  // Streams load into an attached view of the kind they need only.
  void LoadViewStream(TIEStream& stream, TIEFileFormatCode fileType);
  bool GetNativePixelFormatValue() const { return Params.IsNativePixelFormat; }
  void SetNativePixelFormatValue(bool v) { Params.IsNativePixelFormat = v; }
  // Before a JPEG save: the resolution resource of the first APP13 marker takes DpiX and DpiY.
  void PatchAPP13Resolution();

  // ---- detection ----
  // The stream's format from its content, tests in a fixed order; the position is restored.
  TIEFileFormatCode DetectStreamType(TIEStream& stream);
  // The same; `failed` tells a detection that could not run to its end (no memory, a stream that
  // raised) from a stream of no format known.
  TIEFileFormatCode DetectStreamType(TIEStream& stream, bool& failed);
  // 0 for a missing file; strict: the content must agree with the name's extension.
  TIEFileFormatCode DetectFileType(const std::wstring& fileName, bool strict);

  // ---- video ----
  bool HasDirectShow() const { return DirectShow != nullptr; }
  // The attached view's window was re-created: the video object reports to the new one.
  void UpdateDShowNotifyWindow();

  // ---- threads ----
  // Waits until every I/O thread of this component has ended, serving the calling thread's messages
  // meanwhile. abort: the running job is cancelled (Aborting set) unless it already made its result
  // the component's; a load cancelled so commits nothing, a file save leaves no file.
  void WaitForIOThreads(bool abort);
  bool InsideIOThread();

  void DoProgress(void* sender, int per);
  void DoFinishWork();

  // ---- parameters preview dialog ----
  // Opens the dialog (the view's: iopreviews.h) on the pages of `pages` (bits of ieppAll..) to edit
  // Params; True when the user closed it with OK, False at once in a program without the view. The
  // bitmap becomes ie24RGB first unless it is ie24RGB or ie1g.
  bool DoPreviews(uint16_t pages);
  uint8_t GetBlackWhiteMethod() const { return BlackWhiteMethod; }
  // Also the bitmap's conversions to ie1g: 0 ordered dither, 1 threshold at the mean grey.
  void SetBlackWhiteMethod(uint8_t method);
  TMsgLanguage MsgLanguage = msSystem;
  uint8_t PreviewsParams = 0;  // ioppDefaultLockPreview, ioppApplyButton
  bool SimplifiedParamsDialogs = true;
  ui::TFont* GetPreviewFont() const { return PreviewFont; }  // the dialog's font, the component's own
  void SetPreviewFontValue(ui::TFont* font);                   // copies the font (Assign)
  // Replaces the dialog: a handler that sets Handled makes DoPreviews return True at once.
  TIEDoPreviewsEvent OnDoPreviews;
  // Fired with the dialog just before it is shown.
  TIEIOPreviewEvent OnIOPreview;

  TIOParamsVals Params;
  std::unique_ptr<TIETWainParams> TWainParams;
  std::atomic<bool> Aborting{false};  // outcome of the last operation; codecs set it through the progress record
  bool Asynchronous = false;
  // The JPEG, PCX and TIFF stream savers write, and the PCX and TIFF stream loaders expect, a 12-byte
  // header: "JFIF", "PCX2" or "TIFF", a NUL, three bytes of padding and the 32-bit length of the image
  // that follows. The JPEG stream loader takes a stream with or without it.
  bool StreamHeaders = false;
  TIEDialogsMeasureUnit DialogsMeasureUnit = ieduInches;
  TIOPrintPreviewParams PrintPreviewParams;
  // After each load, resample the image so that both resolutions are equal (the lower one rises to
  // the other's); FilteredAdjustDPI resamples through the filtered 24-bit resampler.
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  void AdjustDPI();
  void FixDefaultDpi();  // a loaded resolution below 2 becomes the library's default one
  // Where an I/O thread posts progress and finish messages (IEM_PROGRESS, IEM_FINISHWORK) for the
  // application to handle. Without it they reach the attached view's window (whose own events fire)
  // or, without such a view, OnProgress and OnFinishWork on the thread that started the job.
  // A window of that thread hears them at once, and its progress handler is the running job's: work
  // it starts on the component is refused. A window of another thread gets them posted, and nothing
  // waits for it: its handler runs on its own time and is not counted as the running job's, so work
  // it starts on the component while the job runs is not refused; it starts the next work from the
  // finish notice.
  HWND NotifyWindow = nullptr;
  TIEProgressEvent OnProgress;
  std::function<void(void* sender)> OnFinishWork;

 private:
  ui::TFont* PreviewFont = nullptr;  // owned
  friend class TIEIOThread;
  friend class TIEKeptParams;
  // When the component works asynchronously, starts the job that `make` returns (a callable that
  // holds copies of the call's arguments) on an I/O thread; true: the caller returns. The job is made
  // only then, so that a synchronous call makes no copies; a job that cannot be made (no memory for
  // the copies) or a thread that cannot start ends the operation as failed, with its finish notice.
  template <class MakeJob>
  bool RestartAsync(MakeJob&& make) {
    if (!Restarts()) return false;
    std::function<void()> job;
    try {
      job = make();
    } catch (...) {  // StartJob fails the operation
    }
    return StartJob(std::move(job));
  }
  // RestartAsync's start: false when the job must run on the calling thread (no job window); an
  // empty job (it could not be made) fails the operation.
  bool StartJob(std::function<void()> job);
  // Runs `fn` on the thread that started the running job (at once when called on any other thread):
  // what touches the attached view or image control. What `fn` raises reaches the caller.
  void OnStartingThread(const std::function<void()>& fn);
  static LRESULT CALLBACK JobWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // A new job begins: no cancel asked for, nothing committed yet, no outcome of its own.
  void BeginJob();
  // The user asked to stop (WaitForIOThreads(true), a progress handler that set Aborting): honoured
  // while the job has not committed its result. False when it was not: the result is already the
  // component's and there is nothing to stop.
  bool RequestCancel();
  // The job may now make its result the component's, and from then on cannot be cancelled; false
  // when a cancel came first.
  bool CommitAllowed();
  // A save's commit: as CommitAllowed, and false as well when Aborting is set (the writer failed, or
  // stopped at a stop not yet registered as a cancel); Aborting is then set for good.
  bool CommitWhole();
  // A job on an I/O thread has made its whole result the component's (a file put in place): that is
  // its own outcome, whatever stop comes after.
  void SettleWhole();
  // The job's own outcome is known: `aborted` becomes it and Aborting. Under ThreadLock.
  void SettleOutcome(bool aborted);
  // A failure of the job's own once it committed: Aborting, kept through a late stop's clearing.
  void FailAfterCommit();
  // The job committed and starts its own work afresh: Aborting and its own outcome become false (a
  // placeholder failure set before the commit is not the job's).
  void ClearAfterCommit();
  // Whether the job has failed so far: once it committed, its own outcome, not a stop that came too
  // late to be honoured; before, Aborting.
  bool JobFailed();
  // Aborting := false, unless a cancel was asked for before the job got so far.
  void ClearAborting();
  bool Restarts();  // whether RestartAsync would hand its job to a thread
  // False without a bitmap; an attached image control's picture is taken again first (it may have
  // been changed outside the component), false with Aborting set when it could not be.
  bool PrepareBitmap();
  // Before a JPEG save: IPTCInfo into APP13; false, the markers left as they were, when the records
  // cannot be written (more than one marker holds, numbers beyond a byte).
  bool StoreIPTCMarker();
  // How a load reads what it is given: the file type it is read as and the branch that reads it.
  struct TLoadRoute {
    enum TKind {
      kNothing,     // no entry for the type: the load does nothing at all
      kRefused,     // no reader: Aborting and the finish notice, nothing read
      kCodec,       // a reader of this library (or the view's own files and streams)
      kRegistered,  // the read procedure of a format an application registered
      kMetafile,    // the platform's metafile import
    } Kind = kNothing;
    TIEFileFormatCode Type = 0;
    const TIEFileFormatInfo* Format = nullptr;  // kRegistered, and a refused registered format
  };
  // The route of a load of `type`. byRegistry: the type as the registry knows it (LoadAsFileType,
  // LoadStreamAsFileType); else a format member's own type, read by its reader whatever the
  // registry says. Either way camera RAW goes to the format an application put in its place.
  TLoadRoute RouteLoad(TIEFileFormatCode type, bool byRegistry) const;
  // The one road of every load: a file (stream nullptr) or a caller's stream, read on the route
  // given. The asynchronous restart, then LoadWork. The image count of multi-image formats (-1:
  // handed to an I/O thread).
  int Load(const std::wstring& fileName, TIEStream* stream, const TLoadRoute& route);
  // The road after the restart: the file opened, the read into a picture of the load's own, the
  // steps after it, the picture committed, and the finish notice on every way out.
  int LoadWork(const std::wstring& fileName, TIEStream* stream, const TLoadRoute& route);
  // The one road of every save: to a file (stream nullptr; a replacing file, which takes the place
  // of the old one only once written whole) or to a caller's stream. The restart, then SaveWork.
  void Save(const std::wstring& fileName, TIEStream* stream, TIEFileFormatCode type);
  void SaveWork(const std::wstring& fileName, TIEStream* stream, TIEFileFormatCode type);
  // The one road of every load once its stream is open: the stream header where the format has one
  // (JPEG always, TIFF and PCX on streams with StreamHeaders), the read, and the steps that make the
  // picture the component's. fileName: the file's (nullptr for a caller's stream).
  int ReadLoad(TIEStream& stream, TIEFileFormatCode type, const std::wstring* fileName);
  // ReadLoad's read once the old picture's parameters are kept aside (tiff: a TIFF read from behind
  // its stream header, else nullptr); true when the load stands.
  bool ReadLoadKept(TIEStream& stream, TIEFileFormatCode type, const std::wstring* fileName, TIEStream* tiff,
                    int64_t dataStart, int64_t dataSize);
  // A save's encoding, without its checks and its finish notice. toFile: a file of its own, which
  // takes no stream header and keeps 48-bit PXM samples.
  void EncodeStream(TIEStream& stream, TIEFileFormatCode type, bool toFile = false);
  // The file type an application registered for camera RAW data in place of the library's reader
  // (0 when the library's own serves it).
  TIEFileFormatCode RawHandOverType() const;
  TIECodecProgress MakeProgress();
  // Runs a reader or a writer. Whatever it throws (memory refused, a length the library cannot
  // hold, any other failure) ends the operation as a failed one, with Aborting set, and never
  // leaves the component. False when the call threw.
  bool RunCodec(const std::function<void()>& codec);
  // A picture of a load's own, to read into: it takes the caller's bitmap's memory threshold and
  // conversion settings, never its pixels.
  void PrepareAside(TIEBitmap& aside);
  // A picture a load produced becomes the component's bitmap (its storage moved, not copied); an
  // empty one changes nothing, and one whose alpha channel found no memory sets Aborting and changes
  // nothing either. False when nothing was taken.
  bool CommitLoad(TIEBitmap& loaded);
  bool CommitLoadHere(TIEBitmap& loaded);  // CommitLoad on the thread that owns the attachment
  // `read` fills a picture of the load's own (RunCodec), which CommitLoad makes the component's.
  bool ReadAside(const std::function<void(TIEBitmap&)>& read);
  // A format an application registered, read from `stream` (fileName: the file's, or nullptr for a
  // caller's stream, which records no name and type 0) and written to it. A read that gives no
  // picture keeps the old picture's parameters.
  void ReadRegistered(TIEStream& stream, const TIEFileFormatInfo& format, const std::wstring* fileName);
  void WriteRegistered(TIEStream& stream, const TIEFileFormatInfo& format);
  // The pixel format a writer that takes 24-bit or bilevel pixels gets (keeps48: 48-bit RGB stays).
  TIEPixelFormat WriterSourceFormat(bool keeps48);
  // True when `source` has pixels but `src`, its copy for a writer, found no memory.
  static bool ConversionFailed(const TIEBitmap& source, const TIEWriterSource& src);
  void UpdateAfterIO();
  // dataSize: bytes of the image from the stream's position (-1: to the end of the stream)
  bool ReadFormat(TIEFileFormatCode type, TIEStream& stream, bool paramsOnly, int64_t dataSize = -1);
  // `toFile`: a file save, which keeps 48-bit samples for PXM (a stream save writes them in 24 bits).
  bool WriteFormat(TIEFileFormatCode type, TIEStream& stream, bool toFile);
  // The merged image (nullptr: parameters only); a single layer's transparency goes to its alpha.
  // True when the file's layers went into the attached view instead.
  bool ReadPSD(TIEStream& stream, TIEBitmap* bitmap, TIECodecProgress& progress);
  // True when a PSD read now puts its layers into the attached view rather than into the bitmap.
  bool PSDLayersIntoView();
  void WritePSD(TIEStream& stream, TIECodecProgress& progress);
  // After a PNG or GIF load: Background takes the file's background (GIF: its transparent colour),
  // which leaves an attached view's as it is.
  void TakeLoadedBackground(TIEFileFormatCode type);

  // ImportMetafile, the picture recorded under `fileName` once it is the component's; a play that
  // fails keeps the old picture's parameters.
  void ImportMetafileAs(ui::TMetafile& mf, int width, int height, bool withAlpha, std::wstring fileName);

  void SetAVIFrameParams();
  // Frame n of the open AVI into the picture, its parameters set before the picture is committed
  // (the caller keeps the old ones aside); finish.Done once the frame is the component's.
  void ReadAVIFrame(int n, TIEFinishWorkGuard& finish);
  // GIF load worker: frame Params.GIFImageIndex as shown (composited over the frames before it);
  // returns the file's frame count.
  int ReadGIF(TIEStream& stream, TIEBitmap& into, TIECodecProgress& progress);

  void RemoveViewHandler();
  void ApplyParamsDpiToView();  // a loaded image's resolution becomes the attached view's
  HWND ViewWindow() const;  // the attached view's window, when it has one
  TIEBitmap* IEBitmap = nullptr;
  bool OwnsBitmap = true;
  TIEView* AttachedImagery = nullptr;
  TIEViewHandlerRecord* ViewHandler = nullptr;  // registration with AttachedImagery
  TIEImageControlLink TImageLink;  // the attached image control
  std::unique_ptr<TIEFreeNotifier> FreeNotifier;  // watches the attached view and image control
  std::vector<TIEIOThread*> Threads;
  // The job's state as far as a cancel goes (guarded by ThreadLock).
  std::atomic<bool> CancelRequested{false};
  bool PastCommit = false;
  // How many progress handlers of the job the starting thread is running (one inside another when a
  // handler serves messages): a stop one asks for is set in Aborting before it can be registered as a
  // cancel, so a commit meanwhile that finds Aborting set takes it as one (the reader may have
  // stopped at it part-way).
  int ProgressHandling = 0;
  bool ProgressStopTaken = false;  // a commit took such a stop as the cancel: it stays a failure
  // How many progress handlers of the running job are at work on the thread that runs or started it
  // (a notice window of another thread has the notice posted: its handler runs later, uncounted):
  // while one is, no other work of the component can begin (guarded by ThreadLock).
  int JobHandlerDepth = 0;
  int HandledPercent = 0;  // the report the innermost of them handles
  // Counts the jobs begun (guarded by ThreadLock): a handler's scope that outlived its job (a finish
  // handler that started the next one, heard inside a progress handler) leaves the counts above to the
  // new job.
  unsigned JobsBegun = 0;
  // Raises EIEError when a progress handler of the running job is at work (on any thread but the
  // job's own I/O thread): every entry that starts work calls it before it touches anything.
  void RefuseNestedWork();
  // The scope of a handler the job window runs. A progress handler (`progress`) is counted as one of
  // the running job's, at report `percent`. A finish handler is none: its job is over, and the
  // progress handlers it was heard inside (one that serves messages) count for nothing until it
  // returns, so that it can start the next work.
  class TJobHandlerScope {
   public:
    TJobHandlerScope(TImageryIO* io, bool progress, int percent);
    ~TJobHandlerScope();
    TJobHandlerScope(const TJobHandlerScope&) = delete;
    TJobHandlerScope& operator=(const TJobHandlerScope&) = delete;
    // Another job began since the scope opened: the handler's job is over, and the counts and the
    // stop state are the new job's (call under ThreadLock).
    bool JobChanged() const { return io_->JobsBegun != jobAtStart_; }

   private:
    TImageryIO* io_;
    bool progress_;
    unsigned jobAtStart_ = 0;
    int outerPercent_ = 0;
    int outerDepth_ = 0;
    int outerHandling_ = 0;
  };
  // The job's own outcome, once known (at its end, or when a save put its whole file in place): what
  // Aborting is given back when a stop comes too late to be honoured (guarded by ThreadLock).
  bool OutcomeSettled = false;
  bool OwnAborting = false;
  // The running load made its picture (or layers) the component's. Set on the starting thread inside
  // a call the job's thread waits for (OnStartingThread), read by the job after it: the call orders
  // them, no lock needed.
  bool LoadCommitted = false;
  // A message-only window of the thread that starts jobs: I/O threads run the view's part of a job
  // through it and, without a view's window or NotifyWindow, post their notices to it.
  HWND JobWindow = nullptr;
  // Where the running job's thread posts its notices, and where the job window passes them on
  // (nullptr: the handlers). Set by the starting thread before the job's thread is created, which
  // orders them before its reads; no lock.
  HWND PostTarget = nullptr;
  HWND NoticeWindow = nullptr;
  HANDLE ThreadEvent = nullptr;  // auto-reset; set when the thread list becomes empty
  CRITICAL_SECTION ThreadLock;
  // last percentage posted from an I/O thread: a codec may report every row, the window's queue gets
  // one message per change
  volatile LONG LastPostedPercent = -1;
  // the open AVI, all nil while closed, and its video stream's scale, rate and length
  IAVIFile* AVIFile = nullptr;
  IAVIStream* AVIStream = nullptr;
  IGetFrame* AVIGetFrame = nullptr;
  uint32_t AVIScale = 0, AVIRate = 0, AVILength = 0;
  TColor OwnBackground = 0;  // Background while no view is attached
  uint8_t BlackWhiteMethod = 1;
  std::unique_ptr<TIEWia> Wia;
  std::unique_ptr<TIEDirectShow> DirectShow;
};

// Ends an operation with DoFinishWork on every way out. An exception passing through (a writer that
// raises, a final move that fails) is a failure: Aborting is set before OnFinishWork hears of it.
// A handler (OnProgress, OnFinishWork) that raises reaches the caller like any failure of the call;
// while another exception is already on its way out, that one goes on and the handler's is dropped.
struct TIEFinishWorkGuard {
  TImageryIO* io;
  int exceptionsBefore = std::uncaught_exceptions();
  bool Done = false;  // the work was done: what raises now leaves Aborting as it is
  ~TIEFinishWorkGuard() noexcept(false) {
    if (std::uncaught_exceptions() <= exceptionsBefore) {
      io->DoFinishWork();
      return;
    }
    if (!Done) io->Aborting = true;
    try {
      io->DoFinishWork();
    } catch (...) {
    }
  }
};

// Pixels per side of an imported metafile.
extern int IEMetafileMaxSize;

// A RIFF file of form "AVI " at the stream's position; the position is restored.
bool IEAVITest(TIEStream& Stream);

// True when this library has a reader (or a writer) for the file type.
bool IECanReadFileType(TIEFileFormatCode type);
bool IECanWriteFileType(TIEFileFormatCode type);
