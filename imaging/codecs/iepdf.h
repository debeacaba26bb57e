// PDF 1.4 output, one page per image: the image is an image XObject scaled to fit the page and placed
// at its top-left corner. There is no reader. The document is assembled in memory from the objects
// of iepdfobj.h and written out only when it is closed, so several pages could go into one document;
// IEPDFWrite is the one-call form.
//
// Pixel formats: ie1g is written as 1-bit data, every other format as 8-bit RGB (from a converted
// copy; the caller's bitmap is never changed). Every write goes through the write check: a short
// write sets the abort flag and nothing further reaches the stream.
#pragma once
#include <cstdint>
#include <vector>

#include "iebitmap.h"
#include "iepdfobj.h"
#include "iestreams.h"
#include "ioparams.h"

// The state owns its numbered objects (freed with it), and through them everything they hold.
struct TIEPDFWriterState {
  TIEPDFWriterState() = default;
  ~TIEPDFWriterState();
  TIEPDFWriterState(const TIEPDFWriterState&) = delete;
  TIEPDFWriterState& operator=(const TIEPDFWriterState&) = delete;

  std::vector<TIEPDFObject*> Objects;  // every numbered object; number = index + 1
  std::vector<TIEPDFDictionaryObject*> Pages;
  std::vector<TIEPDFStreamObject*> Images;
  std::vector<TIEPDFStreamObject*> Contents;
  TIEPDFDictionaryObject* Resources = nullptr;  // ProcSet and XObject (image names lm1, lm2, ...)
  TIEPDFDictionaryObject* Catalog = nullptr;
  int RefusedPages = 0;  // pages asked for and not added: the document lacks them
};

// Empty lists, the catalog (object 1) and the shared resources (object 2).
TIEPDFWriterState* IEPDFCreateState();
// Adds the bitmap as an image page. PDFCompression 4 on a 1-bit image is taken as 3 (the parameters
// are left as they are). A page whose image cannot be made (no memory, a coder failing, data beyond
// what a document holds) or that has no paper to go on (a width or height below 1) is not added, the
// abort flag is set and the state counts it.
void IEPDFAddImagePage(TIEPDFWriterState* State, TIEBitmap& Bitmap, const TIOParamsVals& Params,
                       TIECodecProgress& Progress);
// Writes the whole document and frees the state and its objects, also when it raises (nothing for a
// null state). False when a write came up short or an object lies beyond what the cross-reference
// table's 10-digit offsets hold; false, and nothing written, when the document lacks a page it was
// given or has none.
bool IEPDFClose(TIEPDFWriterState*& State, TIEStream& Stream, const TIOParamsVals& Params);
// Create, one page, close. A short write sets the abort flag; an exception (no memory, a raising
// stream, progress handler or LZW coder) sets it too and reaches the caller, with the state freed.
void IEPDFWrite(TIEStream& Stream, TIEBitmap& Bitmap, const TIOParamsVals& Params, TIECodecProgress& Progress);

// ---- document structure ----
// Appends the object to the list and gives it the new count as its number; the list owns it from the
// call on (an object there is no room for is freed).
void IEPDFNumberObject(std::vector<TIEPDFObject*>& Objects, TIEPDFObject* Object);
TIEPDFDictionaryObject* IEPDFCreateCatalog(std::vector<TIEPDFObject*>& Objects);
// A numbered page dictionary (Type, Resources when given, MediaBox, Contents), appended to Pages.
// The page takes the media box, also when the call fails.
TIEPDFDictionaryObject* IEPDFAddPage(std::vector<TIEPDFObject*>& Objects, std::vector<TIEPDFDictionaryObject*>& Pages,
                                     TIEPDFDictionaryObject* Resources, int32_t ContentObject,
                                     TIEPDFArrayObject* MediaBox);
// The numbered page tree (Type, Kids, Count); every page gets its Parent.
TIEPDFDictionaryObject* IEPDFCreatePagesTree(std::vector<TIEPDFObject*>& Objects,
                                             std::vector<TIEPDFDictionaryObject*>& Pages);
void IEPDFWriteHeader(TIEStream& Stream);
// Each object wrapped in "N 0 obj" ... "endobj"; its Position becomes where that line starts.
void IEPDFWriteObjects(TIEStream& Stream, std::vector<TIEPDFObject*>& Objects);
// Offsets are counted from `DocumentStart`, the stream position of the header. False, and nothing
// written, when an object's offset does not fit the table's 10 digits.
bool IEPDFWriteXRefAndTrailer(TIEStream& Stream, std::vector<TIEPDFObject*>& Objects, TIEPDFObject* Info,
                              int64_t DocumentStart);
