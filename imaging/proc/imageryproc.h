// TImageryProc, the image library's processing component: every operation works on one TIEBitmap, the
// working bitmap (the component's own or one a caller hands in), passes a pixel-format gate first,
// pushes an undo snapshot when AutoUndo is on, and ends with ImageChanged and FinishWork. The undo and
// redo stacks keep image snapshots in delete-on-close temporary files.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ieareaops.h"
#include "ieheldraise.h"
#include "iebitmap.h"
#include "iefreenotifier.h"
#include "iemsglanguage.h"
#include "ieimagecontrollink.h"
#include "ieresample.h"
#include "iestreams.h"
#include "ieutils.h"

// A set of pixel formats: bit n stands for format n. The empty set means any format.
using TIEPixelFormatSet = uint16_t;
TIEPixelFormatSet IEFormatSet(std::initializer_list<TIEPixelFormat> formats);

// The gate's conversion table: for each current format, the formats tried in order (ieNoFormat ends).
extern const TIEPixelFormat IEFormatCandidates[kIEPixelFormatCount][7];

// Kinds of undo snapshots. The view kinds are made by an attached view only.
enum TIEUndoSource : uint8_t {
  ieuUnknown = 0,
  ieuImage = 1,
  ieuSelection = 2,
  ieuObject = 3,
  ieuLayer = 4,
  ieuFullLayer = 5,
  ieuObjectsAndLayers = 6,
};

class TIEMask;
class TIEView;
namespace ui {
class TFont;
class TForm;
class TImage;
}
struct TIEViewHandlerRecord;

using TNotifyEvent = std::function<void(void* Sender)>;
using TIESaveUndoEvent = std::function<void(void* Sender, TIEUndoSource source)>;

// A 3x3 convolution filter: coefficients in row order (top row first), then the divisor (0 acts as 1).
struct TIEFilter3x3 {
  int32_t Values[3][3];
  int32_t Divisor;
};
static_assert(sizeof(TIEFilter3x3) == 40, "filter record");

// The settings of the processing dialogs between uses. The dialogs belong to the application, not to
// this library: the component only keeps these values, with the defaults Reset gives them; their
// meaning is the dialogs' (the user filter alone is a convolution filter in the usual sense).
class TIPDialogParams {
 public:
  TIPDialogParams() { Reset(); }
  void Reset();
  int ParamA() const { return A; }
  int ParamB() const { return B; }
  int ParamC() const { return C; }
  int ParamD() const { return D; }
  // Each setter also empties the preview stream, which was made for the previous value.
  void SetParamA(int v);
  void SetParamB(int v);
  void SetParamC(int v);
  void SetParamD(int v);
  TIEMemoryStream& PreviewStream() { return Preview; }

  int Values[11];            // 0
  TIEFilter3x3 UserFilter;   // the identity: centre 1, divisor 0
  TIERGB Colors[4];          // black, white, black, white
  bool FlagA;                // False
  int RectA[4];              // 0, 0, 150, 150
  TIERGB Color;              // white
  int Value;                 // 0
  bool FlagB;                // True
  int RectB[4];              // 0, 0, 150, 150
  double Factor;             // 1.7
  bool FlagC;                // True
  int ValuesC[3];            // 10, 10, 0
  bool FlagD;                // False
  int ValuesD[2];            // 0, 1
  double Factors[2];         // 0.0, 1.0
  int ValuesE[2];            // 1, 4
  bool FlagE;                // True

 private:
  void Store(int& param, int v);  // the value, and the preview stream emptied
  int A, B, C, D;  // -1 after Reset
  TIEMemoryStream Preview;
};

// Options of the processing preview dialog (bits of TPRPreviewsParams).
enum TPRPreviewsParamsItems : uint8_t {
  prppDefaultLockPreview = 1,
  prppShowResetButton = 2,
  prppHardReset = 4,
  prppResetSelectedTab = 8,
};
using TPRPreviewsParams = uint8_t;

// The processing preview dialog's event (sender, dialog); nothing in this library fires it.
using TIEPreviewEvent = std::function<void(void* sender, ui::TForm* dialog)>;

// The processing unit's tables, built by IEProcStaticInit (the library's shared start-up): the
// expansion table (IEExpand1To24Table, iedibroutines.h); the predefined filters start with "None",
// "Blur", "Edges", "Emboss".
extern std::vector<TIEFilter3x3> IEPredefinedFilters;
extern std::vector<std::string> IEPredefinedFilterNames;
extern unsigned IERawClipboardFormat;  // "IMAGERY RAW FORMAT"
void IEProcAddPredefinedFilter(const TIEFilter3x3& filter, const std::string& name);
void IEProcStaticInit();
void IEProcStaticFini();

// Same size, pixel format, alpha presence, pixels (over each row's pixel bytes) and alpha pixels.
bool IEBitmapsEqual(TIEBitmap* a, TIEBitmap* b);

class TImageryProc {
 public:
  explicit TImageryProc(bool withOwner = false);  // AutoUndo follows whether an owner created it
  virtual ~TImageryProc();
  TImageryProc(const TImageryProc&) = delete;
  TImageryProc& operator=(const TImageryProc&) = delete;

  // ---- working bitmap ----
  TIEBitmap* GetWorkingBitmap() const { return WorkingBitmap; }
  // Works on `bitmap` (owned by the caller) from now on; nullptr returns to a new bitmap of its own.
  void SetAttachedIEBitmap(TIEBitmap* bitmap);
  // Frees the working bitmap when owned and takes `bitmap` without owning it (nullptr allowed); the
  // working bitmap itself is kept, owned when it was, and keeps a linked control's pixels as its own
  // (still linked when no memory could hold them).
  void ReplaceWorkingBitmap(TIEBitmap* bitmap);
  // Works on the view's pixel buffer from now on and follows it through the view's bitmap-change
  // handler; nullptr returns to a new empty bitmap of the component's own (a linked image control
  // stays linked). Finished operations update the view.
  void SetAttachedImageryValue(TIEView* view);
  TIEView* GetAttachedImagery() const { return AttachedImagery; }
  // The view's callback: its image object changed (take it again), or the view goes (forget it).
  void ViewBitmapChanged(bool destroying);
  // An attached view or image control is being freed: the component forgets it and falls back to a
  // working bitmap of its own, which is empty after an image control.
  void ForgetRemovedComponent(ui::TComponent* component, ui::TOperation operation);
  bool PrepareImage(TIEPixelFormatSet allowed);
  bool EnsurePixelFormat(TIEPixelFormatSet allowed);
  void ImageChanged();
  virtual void FinishWork();  // OnProgress (100), then OnFinishWork
  // The attached view's Background, else the component's own colour (black at creation).
  TColor GetBackgroundValue() const;
  void SetBackgroundValue(TColor c);

  // ---- attached image control ----
  // The working bitmap (one of the component's own) works on the control's picture bitmap from now
  // on, a view attachment ends; nullptr frees the working bitmap's storage. A control that is freed
  // while attached detaches itself (ForgetRemovedComponent).
  void SetAttachedTImageValue(ui::TImage* image);
  ui::TImage* GetAttachedTImage() const { return TImageLink.GetImage(); }

  // ---- settings kept for the processing dialogs ----
  TPRPreviewsParams GetPreviewsParamsValue() const { return PreviewsParams; }
  void SetPreviewsParamsValue(TPRPreviewsParams value) { PreviewsParams = value; }
  ui::TFont* GetPreviewFont() const { return PreviewFont; }
  void SetPreviewFontValue(ui::TFont* font);  // copies the font (Assign)
  TIPDialogParams& GetDialogParams() { return *DialogParams; }
  TMsgLanguage MsgLanguage = msSystem;
  TIEPreviewEvent OnPreview;

  // ---- operations ----
  void Clear();  // fills with Background
  // w = -1 keeps the proportions from h (and h = -1 from the new width); 0 keeps the present size;
  // another negative value is taken as its magnitude. Both negative: refused.
  // False when the scaled image or its undo snapshot cannot be had: the image is unchanged and no undo
  // entry is stacked (OnFinishWork still ends the work, without the final OnProgress (100)).
  bool Resample(int w, int h, TResampleFilter filter);
  void ResampleToBitmap(TIEBitmap* dest, int w, int h, TResampleFilter filter);
  // Changes the canvas size without scaling; placement 0 left/top, 1 centre, 2 right/bottom; the new
  // area takes Background and, below 255, the fill alpha (an alpha channel is made for it).
  void ImageResize(int w, int h, uint8_t hPlace, uint8_t vPlace, int fillAlpha = 255);
  // Turns the image by `angle` degrees (positive counter-clockwise) into a canvas holding all of it:
  // nearest mapping without antialias; with it, quality 1 bilinear or 2 bicubic (ie24RGB, angles that
  // are not right angles) or the blended shears. Background -1 is Background. Quality above 2 or an
  // angle that is not finite: nothing (no undo entry). False when the turned image or its undo snapshot
  // cannot be had: the image is unchanged, no undo entry is stacked, OnFinishWork ends the work.
  bool Rotate(bool antialias, int quality, TColor background, double angle);
  // Grey of the image or of its selection; the image becomes ie24RGB.
  void ConvertToGray();
  // Fills the image or its selection with `color`.
  void Fill(TIERGB color);
  // Crops to the rectangle of inclusive corners, limited to the image first; nothing when nothing of
  // it lies inside or when it covers the whole image.
  void Crop(int x1, int y1, int x2, int y2);
  // False when nothing changed: refused, or the cropped pixels could not be had (then no undo entry,
  // OnFinishWork ends the work).
  bool CropRect(const TIERect& rect);
  // Crops to the area that is not fully transparent, without an undo entry; a fully transparent image
  // is left as it is.
  void CropToOpaqueArea();
  // Below 3 colours: black and white (threshold at the mean grey, or the ordered dither), the image
  // becoming 1-bit; 3 to 1024: quantized in place (24-bit); above: unchanged (the undo entry is made).
  // False, with no undo entry, when refused or when the reduced image could not be had.
  bool ConvertTo(int numColors, bool threshold);
  // As ConvertTo; `palette` (at least max(numColors, 2) entries) receives black and white below 3
  // colours, else the quantizer's entries. numColors 0 or no palette: nothing.
  bool ConvertToPalette(int numColors, TIERGB* palette, bool threshold);

  // ---- selection-aware operations ----
  // The selection of an attached view: x2 and y2 exclusive, the whole image without one or with an
  // empty mask, else the mask's box (limited to the image); the mask is the view's, also without a
  // selection (nullptr without a view). True when the view has a selection, and then the polygon is
  // its outline (nullptr and 0 otherwise).
  bool GetSelectionInfo(int& x1, int& y1, int& x2, int& y2, TIEMask*& mask, const POINT*& polygon,
                        int& polygonCount);
  // The frame of an operation on the selection: undo snapshot (AutoUndo), then the work bitmap, which
  // the component owns until EndSelectionOp or the end of the operation: a copy of the whole image in
  // the format the gate gives it (rectangle the whole image), or with a selection a copy of the
  // selection's bounding box (rectangle from 0). Every refusal or failure leaves the image as it was.
  bool BeginSelectionOp(TIEPixelFormatSet allowed, const std::string& caption, TIEBitmap*& work, int& x1, int& y1,
                        int& x2, int& y2, TIEMask*& mask);
  // Puts a box copy's pixels back where the mask selects them, the whole result taking the image's
  // place in one step; stacks the undo entry; ImageChanged. False, the image as it was, when the
  // result could not take its place (the operation has then failed).
  bool EndSelectionOp(TIEBitmap* work, TIEMask* mask);

  // ---- undo and redo (positions count from the newest entry, 0 = newest) ----
  virtual void PushUndo(TIEUndoSource kind);
  // PushUndo that says whether an entry was stacked (false: no limit left, or no snapshot could be made).
  bool TryPushUndo(TIEUndoSource kind);
  virtual void PushUndoCaptioned(const std::string& caption, TIEUndoSource kind);
  // The undo entry of an edit that begins later (a drag by the mouse): its snapshot and the stack's
  // room are had now, so that StackHeldUndo need not allocate once the edit changes something. False when
  // an entry is wanted and cannot be had (nothing is held); true with no entry when none is wanted.
  bool HoldUndo(TIEUndoSource kind);
  // Stacks the held entry, then tells OnSaveUndo; nothing without one. It raises only when entries
  // were stacked since the hold took the room: the entry is then still held.
  void StackHeldUndo();
  void DropHeldUndo();
  virtual void PushRedo(TIEUndoSource kind);
  virtual void PushRedoCaptioned(const std::string& caption, TIEUndoSource kind);
  // An undo or redo that cannot be had (its state, or the redo snapshot an undo takes, refused for
  // memory, a temporary file or a platform bitmap) raises EIEUndoRefused, the state and both stacks
  // as they were.
  virtual void Undo(bool saveRedo) { UndoToPosition(0, saveRedo); }
  virtual void UndoToPosition(int position, bool saveRedo);
  virtual void Redo() { RedoToPosition(0); }
  virtual void RedoToPosition(int position);
  virtual bool UndoAvailable() { return !UndoStack.empty(); }
  virtual bool RedoAvailable() { return !RedoStack.empty(); }
  virtual int UndoEntryCount() { return int(UndoStack.size()); }
  virtual int RedoEntryCount() { return int(RedoStack.size()); }
  virtual std::string UndoCaptionOf(int position);
  virtual std::string RedoCaptionOf(int position);
  TIEUndoSource UndoSourceOf(int index);  // counted from the oldest entry
  // The image snapshot at a position (nullptr for another kind or a position out of range).
  TIEBitmap* UndoSnapshotOf(int position);
  TIEBitmap* RedoSnapshotOf(int position);
  // The view's state an entry of another kind restores, as the view wrote it (nullptr for an image
  // entry or a position out of range).
  const TIEMemoryStream* UndoStateOf(int position);
  const TIEMemoryStream* RedoStateOf(int position);
  virtual void DiscardNewestUndo();
  virtual void DiscardNewestRedo();
  void DiscardUndoEntry(int position);
  virtual void DiscardUndoStack() { UndoStack.clear(); }
  virtual void DiscardRedoStack() { RedoStack.clear(); }
  int GetUndoLimit() const { return UndoLimit; }
  void SetUndoLimitValue(int limit) { UndoLimit = limit; }  // entries already stacked stay
  TIELocation UndoStorage = ieTempFile;  // where image snapshots keep their pixels

  bool AutoUndo;
  bool AutoConvertFormat = true;
  TIEProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TIESaveUndoEvent OnSaveUndo;

 private:
  struct UndoEntry {
    std::unique_ptr<TIEBitmap> Image;  // ieuImage snapshots
    std::unique_ptr<TIEMemoryStream> Stream;  // the view's state for the other kinds
    uint8_t Kind = ieuUnknown;
    std::string Caption;
  };
  using Stack = std::vector<UndoEntry>;
  // What became of a snapshot: made; not wanted (an image below 2 x 2, a kind the view keeps nothing
  // of, no view); or refused (memory, a temporary file or the view's state could not be had).
  enum class Snapshot { Made, Unwanted, Refused };
  // A snapshot of `kind` of the present state into `entry` (only when made).
  Snapshot MakeSnapshot(TIEUndoSource kind, UndoEntry& entry);
  // MakeSnapshot with the caption, and with room for one more entry on `stack`, so that stacking it
  // later cannot fail; raises nothing (what is raised on the way is a refusal).
  Snapshot SnapshotWithRoom(Stack& stack, TIEUndoSource kind, const std::string& caption, UndoEntry& entry);
  // The image snapshot of an operation that may fail: taken (AutoUndo) before the operation changes
  // pixels, stacked (and OnSaveUndo told) once the result is whole, just before it takes the image's
  // place, and taken off again when it could not.
  struct PendingUndo {
    bool Requested = false;  // a push that would fire OnSaveUndo
    bool Made = false;
    UndoEntry Entry;
    const void* Stacked = nullptr;  // the entry's snapshot while it is stacked ahead of the result
    bool Displaced = false;         // the oldest entry, set aside for it
    UndoEntry Oldest;
  };
  // The undo entry of `kind` that an edit or operation stacks once it is done, with the room for it,
  // into `pending` (emptied first): none at an undo limit of 0, for an image that is not there or is
  // below 2 x 2, or a kind the view keeps nothing of. False when one was wanted and could not be had.
  bool SnapshotAside(TIEUndoSource kind, const std::string& caption, PendingUndo& pending);
  // SnapshotAside of the image when AutoUndo is on; false refuses the operation.
  bool TakeUndo(const std::string& caption, PendingUndo& pending);
  // A copy of the whole working bitmap (pixels, palette, alpha channel) in `format`, kept where the
  // image keeps its pixels; nullptr when it could not be had whole. Operations that change pixels work
  // on it and hand it to TakeResult: a row view refused half way, at a temporary file, then spoils
  // only the copy.
  std::unique_ptr<TIEBitmap> WorkCopy(TIEPixelFormat format);
  // The copy made whole takes the image's place; false, the image as it was, when it could not.
  bool TakeResult(TIEBitmap& result);
  // Stacks the entry, the oldest kept aside, and tells OnSaveUndo while the image is still the one the
  // entry holds.
  void StackUndo(PendingUndo& pending);
  // The result could not take the image's place: its entry goes and the oldest comes back.
  void UnstackUndo(PendingUndo& pending);
  // Runs `take`, which puts the whole result in the image's place and calls StackUndo just before;
  // its entry stays only when `take` succeeded.
  template <class F>
  bool TakeWithUndo(PendingUndo& pending, F&& take) {
    // a handler that raised during the work stopped the operation: its result is not taken
    if (Current.Held.Holding()) return false;
    bool taken = false;
    try {
      taken = take();
    } catch (...) {
      UnstackUndo(pending);
      throw;
    }
    if (!taken) UnstackUndo(pending);
    pending.Stacked = nullptr;
    pending.Displaced = false;
    pending.Oldest = UndoEntry();
    return taken;
  }
  // The end of an operation that failed once under way: no ImageChanged, no OnProgress (100).
  void FailWork();
  // OnFinishWork, then what a handler raised during the operation goes on to the caller.
  void EndWork();
  // A handler raising in the middle of an operation does not leave it half done: the first exception
  // is kept, OnProgress is not called again, and the exception is raised again once the operation
  // has ended (EndWork), the image whole. The view's handlers told of a result already taken
  // (ImageChanged) go through here too: the operation is then done, and ends as one that was.
  template <class F>
  void Notify(F&& call) {
    Current.Held.Run(std::forward<F>(call));
  }
  // What one operation under way keeps between its steps.
  struct Work {
    bool Ending = false;  // EndWork has begun
    TIEHeldRaise Held;  // the first exception a handler raised
    PendingUndo SelectionUndo;  // taken by BeginSelectionOp, stacked by EndSelectionOp
    std::unique_ptr<TIEBitmap> SelectionBase;  // BeginSelectionOp's copy of the whole image
    std::unique_ptr<TIEBitmap> SelectionBox;   // and of the selection's box
  };
  // Runs the body of an operation (true: it succeeded and ended itself). Memory or a platform object
  // refused by an exception on the way ends it as a failure (FailWork, false): a body changes the image
  // only in steps that cannot fail, so the image is then as it was. What EndWork raises goes on.
  // An operation started inside another (by a handler, or as a step of it) runs with a state of its
  // own: its end neither ends the outer one nor raises what the outer one's handlers raised.
  template <class F>
  bool Guard(F&& body) {
    struct Nest {
      Work& Current;
      Work Outer;
      explicit Nest(Work& current) : Current(current), Outer(std::move(current)) { Current = Work(); }
      ~Nest() { Current = std::move(Outer); }
    } nest(Current);
    try {
      return body();
    } catch (const std::exception&) {
      if (Current.Ending) throw;
      FailWork();
      return false;
    }
  }
  Work Current;
  PendingUndo HeldUndo;       // taken by HoldUndo, stacked by StackHeldUndo
  // Stacks an entry whose room was reserved, the oldest going past the limit.
  void StackEntry(UndoEntry& entry);
  // Room for one more entry on `stack` within the limit as it is now, which a handler may have lowered
  // during the operation: the entries past it go, and so does the oldest when the stack is full, kept
  // in `aside` (Oldest, Displaced) when given. False at a limit of 0: a new entry is not kept either.
  bool MakeRoom(Stack& stack, PendingUndo* aside);
  // Puts `entry` on `stack` (room reserved) within the limit as it is now.
  void PushWithinLimit(Stack& stack, UndoEntry& entry);
  TIEProgressEvent Progress();  // OnProgress through Notify, for the pixel work
  // The format the gate gives the working bitmap for `allowed` (its own when accepted; ieNoFormat
  // when refused).
  TIEPixelFormat GateFormat(TIEPixelFormatSet allowed);
  // ConvertTo (no palette) and ConvertToPalette.
  // The undo caption is "ConvertToPalette" with a palette, else "ConvertTo <numColors>".
  bool ReduceColors(int numColors, TIERGB* palette, bool threshold);
  bool PushEntry(Stack& stack, TIEUndoSource kind, bool fireEvent);
  void PushCaptioned(Stack& stack, const std::string& caption, TIEUndoSource kind, bool fireEvent);
  // Raises EIEUndoRefused, the state as it was, when it could not be restored (memory, a temporary file
  // or a platform bitmap refused); false when there is nothing to restore it into (a view state without
  // the view). An image restored is not yet told to the handlers (ImageChanged): the caller does that
  // once it has stacked what goes with it.
  bool RestoreEntry(const UndoEntry& entry, uint8_t kind);
  int EffectiveLimit() const { return UndoLimit < 0 ? 0 : UndoLimit; }

  void RemoveViewHandler();
  TIEBitmap* WorkingBitmap;
  bool OwnsBitmap = true;
  TIEView* AttachedImagery = nullptr;
  TIEViewHandlerRecord* ViewHandler = nullptr;  // registration with AttachedImagery
  TColor BackgroundColor = 0;  // Background while no view is attached
  TIEImageControlLink TImageLink;  // the attached image control
  std::unique_ptr<TIEFreeNotifier> FreeNotifier;  // watches the attached view and image control
  // The size Resample and ResampleToBitmap scale to; false when there is none (both negative, an
  // empty image, a side past the int range).
  bool ScaledSize(int w, int h, int& nw, int& nh);
  // Resamples into dest without the finish notification (the caller gives it).
  bool ResampleInto(TIEBitmap* dest, int w, int h, TResampleFilter filter);
  TPRPreviewsParams PreviewsParams = prppShowResetButton | prppHardReset;
  ui::TFont* PreviewFont;  // owned
  std::unique_ptr<TIPDialogParams> DialogParams;
  int UndoLimit = 1;
  Stack UndoStack, RedoStack;  // oldest first
};
