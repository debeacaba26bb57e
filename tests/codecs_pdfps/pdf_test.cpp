// PDF documents checked with qpdf, poppler's pdfimages and pdftoppm.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../codecs_misc/misc_util.h"
#include "../io/iotest_util.h"
#include "failingalloc.h"
#include "faultloop.h"
#include "heldmemory.h"
#include "hostenv.h"
#include "iepdf.h"
#include "iepsfilt.h"
#include "imageryio.h"
#include "pdfps_util.h"
#include "tiflzw.h"

using namespace iotest;
using namespace misctest;
using namespace pdfpstest;

namespace {

class PDFWriter : public DocumentWriterTest {};

// The text between "N 0 obj" and its "endobj".
std::string ObjectText(const std::string& doc, int n) {
  const std::string open = "\n" + std::to_string(n) + " 0 obj\n";
  const size_t a = doc.find(open);
  if (a == std::string::npos) return "";
  const size_t b = doc.find("\nendobj", a);
  return doc.substr(a + open.size(), b - a - open.size());
}

TEST_F(PDFWriter, DefaultSaveOfAColourImage) {
  TIEBitmap b;
  MakePicture(b, 640, 480);
  const std::string doc = Save(b, "default.pdf");
  ASSERT_EQ(doc.compare(0, 9, "%PDF-1.4\n"), 0);
  EXPECT_EQ(doc.substr(9, 5), std::string("\xC8\xD2\xF0\xFE\n"));

  const std::string image = ObjectText(doc, 3);
  EXPECT_EQ(image.find("<< /Type /XObject\n/Subtype /Image\n/Length 921600\n/ColorSpace"), 0u) << image.substr(0, 80);
  EXPECT_NE(image.find("/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n/Width 640\n/Height 480\n>>"), std::string::npos);
  EXPECT_EQ(image.find("/Filter"), std::string::npos);
  EXPECT_NE(ObjectText(doc, 4).find("stream\nq\n595 0 0 446 0 396 cm\n/lm1 Do\nQ\nendstream"), std::string::npos);
  const std::string page = ObjectText(doc, 5);
  EXPECT_NE(page.find("/Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 4 0 R\n/Parent 6 0 R"),
            std::string::npos) << page;
  EXPECT_EQ(ObjectText(doc, 6), "<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>");
  EXPECT_EQ(ObjectText(doc, 1), "<< /Type /Catalog\n/Pages 6 0 R\n>>");
  EXPECT_EQ(ObjectText(doc, 2), "<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm1 3 0 R\n>>\n>>");

  // the cross-reference table: 20-byte entries, each pointing at its "N 0 obj" line
  const size_t xref = doc.rfind("\nxref\n") + 1;
  const size_t startxref = doc.find("startxref\n", xref);
  ASSERT_NE(startxref, std::string::npos);
  EXPECT_EQ(std::atol(doc.c_str() + startxref + 10), long(xref));
  ASSERT_EQ(doc.compare(xref, 29, "xref\n0 8\n0000000000 65535 f \n"), 0);
  for (int n = 1; n <= 7; ++n) {
    const std::string entry = doc.substr(xref + 29 + 20 * size_t(n - 1) + 0, 20);
    ASSERT_EQ(entry.substr(10), " 00000 n \n") << n;
    const size_t at = size_t(std::atol(entry.c_str()));
    EXPECT_EQ(doc.compare(at, std::to_string(n).size() + 6, std::to_string(n) + " 0 obj"), 0) << "object " << n;
  }
  EXPECT_NE(doc.find("trailer\n<< /Size 8\n/Root 1 0 R\n/Info 7 0 R\n>>\nstartxref\n"), std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 6), "%%EOF\n");
  EXPECT_TRUE(std::regex_match(ObjectText(doc, 7), std::regex("<< /CreationDate \\(D:\\d{14}\\)\n>>")))
      << ObjectText(doc, 7);

  if (!DocumentToolsHere()) GTEST_SKIP() << "host tools missing";
  EXPECT_EQ(Run("qpdf --check default.pdf"), 0) << out;
  EXPECT_EQ(Run("pdfimages default.pdf default-img"), 0) << out;
  ASSERT_TRUE(ReadImage("default-img-000.ppm"));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  EXPECT_TRUE(rgb == RGBOf(b));
  // the page is rendered with the image at the top: at 72 dpi a 595 x 842 page whose lower part is white
  ASSERT_EQ(Run("pdftoppm -r 72 -singlefile default.pdf default-page"), 0) << out;
  ASSERT_TRUE(ReadImage("default-page.ppm"));
  EXPECT_EQ(w, 595);
  EXPECT_EQ(h, 842);
  EXPECT_EQ(rgb[3 * (size_t(w) * 800 + 300)], 255);
}

// Every compression, each checked against the host's extractor and renderer. The page is given the
// image's size, so a render at 72 dpi shows the image pixel for pixel.
TEST_F(PDFWriter, CompressionsReadBackInTheHostTools) {
  if (!DocumentToolsHere()) GTEST_SKIP() << "host tools missing";
  struct Case {
    bool bilevel;
    int compression;
    const char* filter;  // in the image dictionary, "" none
    const char* enc;     // pdfimages -list's encoding column
    bool lossy;
  };
  const Case kCases[] = {
      {true, 0, "", "image", false},
      {true, 1, "/Filter [/RunLengthDecode ]", "image", false},
      {true, 2, "/Filter /CCITTFaxDecode\n/DecodeParms << /K -1\n", "ccitt", false},
      {true, 3, "/Filter /CCITTFaxDecode\n/DecodeParms << /K 1\n", "ccitt", false},
      {true, 5, "/Filter /LZWDecode", "image", false},
      {false, 0, "", "image", false},
      {false, 4, "/Filter /DCTDecode", "jpeg", true},
      {false, 5, "/Filter /LZWDecode", "image", false},
  };
  // the documents first, then every host tool over all of them in one host run (a host command costs
  // a process start under wine, more than the tools' work on these small documents)
  std::vector<std::unique_ptr<TIEBitmap>> pictures;
  std::vector<std::string> steps;  // per case: qpdf, pdfimages -list, pdfimages -png, gs, pdftoppm
  std::string images;              // the PNG and PPM files the tools write, for PIL to bring to RGB
  const int kSteps = 5;
  auto nameOf = [](const Case& c) { return std::string("c") + (c.bilevel ? "1" : "24") + "-" + std::to_string(c.compression); };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.bilevel ? "1-bit " : "RGB ") + std::to_string(c.compression));
    pictures.emplace_back(new TIEBitmap);
    TIEBitmap& b = *pictures.back();
    MakeImage(b, c.bilevel, c.bilevel ? 101 : 120, c.bilevel ? 67 : 90);
    const std::string name = nameOf(c);
    const std::string doc = Save(b, name + ".pdf", [&](TIOParamsVals& p) {
      p.PDFCompression = uint8_t(c.compression);
      p.PDFPaperWidth = b.GetImageWidth();
      p.PDFPaperHeight = b.GetImageHeight();
    });
    const std::string image = ObjectText(doc, 3);
    if (*c.filter) EXPECT_NE(image.find(c.filter), std::string::npos) << image.substr(0, 300);
    else EXPECT_EQ(image.find("/Filter"), std::string::npos);
    EXPECT_NE(image.find(c.bilevel ? "/DeviceGray\n/BitsPerComponent 1\n" : "/DeviceRGB\n/BitsPerComponent 8\n"),
              std::string::npos);
    steps.insert(steps.end(), {"qpdf --check " + name + ".pdf", "pdfimages -list " + name + ".pdf",
                               "pdfimages -png " + name + ".pdf " + name, GhostscriptCommand(name + ".pdf", name + "-gs"),
                               "pdftoppm -r 72 -singlefile " + name + ".pdf " + name + "-page"});
    images += " " + name + "-000.png " + name + "-page.ppm";
  }
  steps.push_back(PILToPPMCommand(images));
  const std::vector<HostStep> done = RunHostSteps(steps);
  for (size_t k = 0; k < sizeof kCases / sizeof *kCases; ++k) {
    const Case& c = kCases[k];
    SCOPED_TRACE(std::string(c.bilevel ? "1-bit " : "RGB ") + std::to_string(c.compression));
    TIEBitmap& b = *pictures[k];
    const std::string name = nameOf(c);
    const HostStep* step = &done[k * kSteps];
    out = step[0].out;
    ASSERT_EQ(step[0].rc, 0) << out;
    out = step[1].out;
    ASSERT_EQ(step[1].rc, 0) << out;
    const std::string row = " +1 +0 image +" + std::to_string(b.GetImageWidth()) + " +" +
                            std::to_string(b.GetImageHeight()) + " +" + (c.bilevel ? "gray +1 +1 +" : "rgb +3 +8 +") +
                            c.enc + " ";
    EXPECT_TRUE(std::regex_search(out, std::regex(row))) << out << "\nwanted: " << row;

    out = step[2].out;
    ASSERT_EQ(step[2].rc, 0) << out;
    ASSERT_TRUE(ReadConverted(name + "-000.png"));
    EXPECT_EQ(w, b.GetImageWidth());
    EXPECT_EQ(h, b.GetImageHeight());
    ExpectPixels(b, rgb, c.lossy, "extracted");
    // Ghostscript draws the image pixel for pixel; poppler's renderer smooths image edges, so it is
    // asked for the page's size only
    out = step[3].out;
    ASSERT_TRUE(step[3].rc == 0 && iotest::ReadPPM(tq::WorkFile(name + "-gs.ppm"), w, h, rgb)) << out;
    ExpectPixels(b, rgb, c.lossy, "rendered");
    out = step[4].out;
    ASSERT_EQ(step[4].rc, 0) << out;
    ASSERT_TRUE(ReadConverted(name + "-page.ppm"));
    EXPECT_EQ(w, b.GetImageWidth());
    EXPECT_EQ(h, b.GetImageHeight());
  }
}

TEST_F(PDFWriter, BilevelFaxParametersAndDCTRequest) {
  TIEBitmap b;
  MakeBilevel(b, 40, 30);
  const std::string g4 = Save(b, "fax-default.pdf");
  EXPECT_NE(ObjectText(g4, 3).find("/DecodeParms << /K -1\n/BlackIs1 true\n/Columns 40\n/Rows 30\n/EndOfLine false\n"
                                   "/Uncompressed true\n/EncodedByteAlign false\n/EndOfBlock false\n>>"),
            std::string::npos);
  TImageryIO io(&b);
  io.Params.PDFCompression = 4;  // DCT has no 1-bit form: the two-dimensional fax coding is used
  io.SaveByExtension(W(tq::WorkFile("fax-dct.pdf")));
  EXPECT_NE(ObjectText(FileText(tq::WorkFile("fax-dct.pdf")), 3).find("/K 1\n"), std::string::npos);
  EXPECT_EQ(io.Params.PDFCompression, 4);  // the caller's parameters stay as they were
  EXPECT_EQ(io.Params.BitsPerSample, 8);
  EXPECT_EQ(io.Params.SamplesPerPixel, 3);
}

TEST_F(PDFWriter, InformationHoldsOnlyTheSetStrings) {
  TIEBitmap b;
  MakePicture(b, 16, 16);
  const std::string doc = Save(b, "info.pdf", [](TIOParamsVals& p) { p.PDFTitle = "Slides (draft)"; });
  EXPECT_TRUE(std::regex_match(ObjectText(doc, 7),
                               std::regex("<< /Title \\(Slides \\\\\\(draft\\\\\\)\\)\n/CreationDate \\(D:\\d{14}\\)\n>>")))
      << ObjectText(doc, 7);
  const std::string all = Save(b, "info-all.pdf", [](TIOParamsVals& p) {
    p.PDFTitle = "t"; p.PDFAuthor = "a"; p.PDFSubject = "s"; p.PDFKeywords = "k"; p.PDFCreator = "c"; p.PDFProducer = "p";
  });
  EXPECT_EQ(ObjectText(all, 7).find("<< /Title (t)\n/Author (a)\n/Subject (s)\n/Keywords (k)\n/Creator (c)\n/Producer (p)\n"
                                    "/CreationDate (D:"),
            0u);
  if (!DocumentToolsHere()) GTEST_SKIP() << "host tools missing";
  ASSERT_EQ(Run("pdfinfo info.pdf"), 0) << out;
  EXPECT_NE(out.find("Title:           Slides (draft)"), std::string::npos) << out;
}

// Without an LZW coder in the parameters the process-wide one codes; without either the data go
// unfiltered instead of through a null coder.
TEST_F(PDFWriter, MissingLZWCoderFallsBack) {
  TIEBitmap b;
  MakePicture(b, 50, 40);
  const TIETIFFLZWCompressor saved = IEGlobalTIFFLZWCompressor;
  const std::string viaDefault = Save(b, "lzw-default.pdf", [](TIOParamsVals& p) {
    p.PDFCompression = 5;
    p.TIFFLZWCompress = nullptr;
  });
  IEGlobalTIFFLZWCompressor = nullptr;
  const std::string none = Save(b, "lzw-none.pdf", [](TIOParamsVals& p) {
    p.PDFCompression = 5;
    p.TIFFLZWCompress = nullptr;
  });
  IEGlobalTIFFLZWCompressor = saved;
  EXPECT_NE(ObjectText(viaDefault, 3).find("/Filter /LZWDecode"), std::string::npos);
  EXPECT_EQ(ObjectText(none, 3).find("/Filter"), std::string::npos);
  EXPECT_NE(ObjectText(none, 3).find("/Length 6000\n"), std::string::npos);
  if (!DocumentToolsHere()) GTEST_SKIP() << "host tools missing";
  for (const char* name : {"lzw-default", "lzw-none"}) {
    ASSERT_EQ(Run(std::string("pdfimages -png ") + name + ".pdf " + name), 0) << out;
    ASSERT_TRUE(ReadImage(std::string(name) + "-000.png"));
    EXPECT_TRUE(rgb == RGBOf(b)) << name;
  }
}

// A colour page whose data no document holds (38000 x 38000, 4.3 GB of RGB, kept in a temporary
// file) is refused with the abort flag and nothing written; in 32 bits its buffer size used to wrap
// round to a small one that the rows overran.
TEST_F(PDFWriter, AColourPageBeyondADocumentIsRefused) {
  TIEBitmap b;
  b.SetMemoryThreshold(0);
  ASSERT_TRUE(b.Allocate(38000, 38000, ie24RGB));
  ASSERT_EQ(b.GetLocation(), ieTempFile);
  TImageryIO io(&b);
  TIEMemoryStream s;
  io.SaveStreamAsFileType(s, iffPDF);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(s.GetSize(), 0);
}

// A page whose JPEG data its coder refuses (wider than JPEG allows) is not written as an image of no
// data, also when the caller's progress record has no abort flag for the coder to set: no page, no
// document.
TEST_F(PDFWriter, APageWhoseJPEGDataIsRefusedIsNotWrittenEmpty) {
  TIEBitmap b;
  MakePicture(b, 65501, 2);
  TIOParamsVals params(nullptr);
  params.PDFCompression = 4;
  for (const bool withFlag : {false, true}) {
    SCOPED_TRACE(withFlag ? "the caller's flag" : "no flag");
    std::atomic<bool> aborting{false};
    TIECodecProgress progress;
    if (withFlag) progress.Aborting = &aborting;
    TIEMemoryStream s;
    IEPDFWrite(s, b, params, progress);
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(aborting.load(), withFlag);
    std::unique_ptr<TIEPDFWriterState> state(IEPDFCreateState());
    IEPDFAddImagePage(state.get(), b, params, progress);
    EXPECT_TRUE(state->Images.empty());
    EXPECT_TRUE(state->Pages.empty());
  }
}

// An allocation refused at any point of adding a page leaves nothing behind once the document's state
// is closed: the image object being made goes with the failed page.
TEST_F(PDFWriter, APageThatFailsPartWayLeaksNothing) {
  struct Case {
    const char* what;
    bool bilevel;
    int compression;
  };
  const Case kCases[] = {{"RGB, uncompressed", false, 0}, {"RGB, LZW", false, 5}, {"1-bit, G4", true, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TIEBitmap b;
    MakeImage(b, c.bilevel, 30, 20);
    TIOParamsVals params(nullptr);
    params.PDFCompression = c.compression;
    long passed = 0;  // the points of the last run
    auto addAndClose = [&](long failAt, bool& fired) {
      std::atomic<bool> abort{false};
      TIECodecProgress progress;
      progress.Aborting = &abort;
      TIEPDFWriterState* state = IEPDFCreateState();
      {
        tq::TFaultScope fault(tq::TFaultKind::Allocation, failAt);
        try {
          IEPDFAddImagePage(state, b, params, progress);
        } catch (const std::exception&) {  // no memory, also as the memory stream reports it
        }
        fired = fault.Fired();
        passed = fault.Points();
      }
      TIEMemoryStream m;
      IEPDFClose(state, m, params);
    };
    bool fired = false;
    addAndClose(-1, fired);  // caches filled before the levels are taken, and the points counted
    const tq::TFaultLoop loop(c.what, passed);
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      const tq::THeldLevels before = tq::HeldLevels();
      addAndClose(n, fired);
      const tq::THeldLevels after = tq::HeldLevels();
      if (!fired) break;
      EXPECT_EQ(after, before) << "allocation " << n;
    }
  }
}

// A replaced LZW coder that raises, on a row or in its flushing call, ends the save: the exception
// reaches the caller with the abort flag set, no document is written, and neither the coder's state
// nor the document's is kept.
bool gRaiseOnFlush = false;
bool RaisingLZWCoder(const uint8_t* data, int count, TIEStream& output, TIETIFFLZWEncoderState*& state) {
  if (data && !gRaiseOnFlush) throw std::runtime_error("coder refused a row");
  if (data) return IETIFFLZWCompress(data, count, output, state);
  IETIFFLZWCompress(nullptr, 0, output, state);  // its own state goes before it raises
  throw std::runtime_error("coder refused to flush");
}

TEST_F(PDFWriter, ARaisingLZWCoderEndsTheSaveAndLeavesNothing) {
  struct Case {
    const char* what;
    bool bilevel, onFlush;
  };
  const Case kCases[] = {{"RGB, on a row", false, false}, {"RGB, flushing", false, true}, {"1-bit, on a row", true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TIEBitmap b;
    MakeImage(b, c.bilevel, 30, 20);
    TIOParamsVals params(nullptr);
    params.PDFCompression = 5;
    params.TIFFLZWCompress = RaisingLZWCoder;
    gRaiseOnFlush = c.onFlush;
    const RaisedSave r =
        SaveThatRaises(false, [&](TIEStream& into, TIECodecProgress& progress) { IEPDFWrite(into, b, params, progress); });
    EXPECT_EQ(r.Raised, c.onFlush ? "coder refused to flush" : "coder refused a row");
    EXPECT_TRUE(r.Aborted);
    EXPECT_EQ(r.Written, 0);
  }
}

// A two-page document whose close is refused an allocation at any point frees its state on the way
// out: nothing is left for a caller, who has no other way to free it.
TEST_F(PDFWriter, ADocumentWhoseCloseFailsPartWayLeaksNothing) {
  TIEBitmap colour, bilevel;
  MakeImage(colour, false, 30, 20);
  MakeImage(bilevel, true, 30, 20);
  TIOParamsVals params(nullptr);
  params.PDFTitle = "two pages";
  long passed = 0;  // the points of the last run
  auto close = [&](long failAt, bool& fired, bool& freed) {
    std::atomic<bool> abort{false};
    TIECodecProgress progress;
    progress.Aborting = &abort;
    TIEPDFWriterState* state = IEPDFCreateState();
    IEPDFAddImagePage(state, colour, params, progress);
    IEPDFAddImagePage(state, bilevel, params, progress);
    ASSERT_FALSE(abort);
    TIEMemoryStream m;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, failAt);
      try {
        IEPDFClose(state, m, params);
      } catch (const std::exception&) {  // no memory, also as the memory stream reports it
      }
      fired = fault.Fired();
      passed = fault.Points();
    }
    freed = state == nullptr;
  };
  bool fired = false, freed = false;
  close(-1, fired, freed);  // caches filled before the levels are taken, and the points counted
  const tq::TFaultLoop loop("close", passed);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    const tq::THeldLevels before = tq::HeldLevels();
    close(n, fired, freed);
    const tq::THeldLevels after = tq::HeldLevels();
    if (!fired) break;
    EXPECT_TRUE(freed) << "allocation " << n;
    EXPECT_EQ(after, before) << "allocation " << n;
    if (HasFailure()) break;
  }
}

// A destination that keeps the bytes written to it from a given stream position on, and can move its
// position on without bytes, as if that many had been written before: positions beyond 32 bits
// without gigabytes on disk or in memory.
class TTailSink : public TIEStream {
 public:
  explicit TTailSink(int64_t start) : pos_(start), keptFrom(start) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    kept.append(static_cast<const char*>(buffer), size_t(count));
    pos_ += count;
    return count;
  }
  int64_t Seek(int64_t offset, int origin) override {
    if (origin == soFromBeginning) pos_ = offset;
    else pos_ += offset;  // (from the end: the end is the position)
    return pos_;
  }
  int64_t GetSize() override { return pos_; }
  // Moves on by n unkept bytes; what was kept before goes.
  void Skip(int64_t n) {
    pos_ += n;
    kept.clear();
    keptFrom = pos_;
  }
  int64_t pos_;
  int64_t keptFrom;  // the stream position of kept[0]
  std::string kept;
};

// Every entry of the document's cross-reference table, read from its text: the offsets (from the
// header) of objects 1, 2, ...
std::vector<int64_t> XRefOffsets(const std::string& text) {
  std::vector<int64_t> offsets;
  const size_t xref = text.rfind("xref\n0 ");
  if (xref == std::string::npos) return offsets;
  const int count = std::atoi(text.c_str() + xref + 7);
  const size_t first = text.find('\n', xref + 5) + 1 + 20;  // past the free entry
  for (int n = 1; n < count && first + 20 * size_t(n) <= text.size(); ++n)
    offsets.push_back(std::strtoll(text.c_str() + first + 20 * size_t(n - 1), nullptr, 10));
  return offsets;
}

// A document written where the stream's position lies beyond 2 and 4 GB, or crosses 2 GB part-way,
// has its objects where its cross-reference table says; qpdf checks the kept document.
TEST_F(PDFWriter, ADocumentBeyondTwoGigabytesOfStreamKeepsItsOffsets) {
  const int64_t kStarts[] = {(int64_t(1) << 31) - 1000, (int64_t(1) << 31) + 5, (int64_t(1) << 32) + 5};
  TIEBitmap b;
  MakePicture(b, 30, 20);
  for (int64_t start : kStarts) {
    SCOPED_TRACE(start);
    TTailSink sink(start);
    std::atomic<bool> abort{false};
    TIECodecProgress progress;
    progress.Aborting = &abort;
    TIOParamsVals params(nullptr);
    IEPDFWrite(sink, b, params, progress);
    ASSERT_FALSE(abort);
    const std::string& doc = sink.kept;
    const std::vector<int64_t> offsets = XRefOffsets(doc);
    ASSERT_EQ(offsets.size(), 7u);
    for (size_t n = 1; n <= offsets.size(); ++n)
      EXPECT_EQ(doc.compare(size_t(offsets[n - 1]), std::to_string(n).size() + 6, std::to_string(n) + " 0 obj"), 0)
          << "object " << n << " at " << offsets[n - 1];
    if (!DocumentToolsHere()) continue;
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("far.pdf"), doc.data(), doc.size()));
    EXPECT_EQ(Run("qpdf --check far.pdf"), 0) << out;
  }
}

// Objects more than 2 GB into the document are listed at their offsets; beyond the table's 10 digits
// the table is refused and nothing of it written.
TEST_F(PDFWriter, CrossReferenceOffsetsBeyondThirtyTwoBitsOrTenDigits) {
  struct Case {
    int64_t skipped;  // bytes standing for earlier pages, between the header and the objects
    bool fits;
  };
  const Case kCases[] = {{int64_t(3) << 30, true}, {(int64_t(1) << 32) + 1, true}, {9999999000, true},
                         {10000000000, false}};
  TIEBitmap b;
  MakePicture(b, 8, 8);
  TIOParamsVals params(nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.skipped);
    std::unique_ptr<TIEPDFWriterState> state(IEPDFCreateState());
    std::atomic<bool> abort{false};
    TIECodecProgress progress;
    progress.Aborting = &abort;
    IEPDFAddImagePage(state.get(), b, params, progress);
    ASSERT_FALSE(abort);
    TIEPDFDictionaryObject* tree = IEPDFCreatePagesTree(state->Objects, state->Pages);
    state->Catalog->Add("Pages", new TIEPDFRefObject(tree->ObjectNumber, 0));
    TTailSink sink(0);
    IEPDFWriteHeader(sink);
    sink.Skip(c.skipped);
    IEPDFWriteObjects(sink, state->Objects);
    const size_t objectBytes = sink.kept.size();
    EXPECT_EQ(IEPDFWriteXRefAndTrailer(sink, state->Objects, nullptr, 0), c.fits);
    if (!c.fits) {
      EXPECT_EQ(sink.kept.size(), objectBytes) << "a refused table was written";
      continue;
    }
    const std::vector<int64_t> offsets = XRefOffsets(sink.kept);
    ASSERT_EQ(offsets.size(), state->Objects.size());
    for (size_t n = 1; n <= offsets.size(); ++n) {
      const int64_t at = offsets[n - 1] - sink.keptFrom;
      ASSERT_GE(at, 0) << "object " << n << " listed at " << offsets[n - 1];
      EXPECT_EQ(sink.kept.compare(size_t(at), std::to_string(n).size() + 6, std::to_string(n) + " 0 obj"), 0)
          << "object " << n;
    }
    const size_t startxref = sink.kept.find("startxref\n");
    ASSERT_NE(startxref, std::string::npos);
    EXPECT_EQ(std::strtoll(sink.kept.c_str() + startxref + 10, nullptr, 10) - sink.keptFrom,
              int64_t(sink.kept.rfind("xref\n0 ")));
  }
}

// A paper without width or height has no room for the picture: both writers refuse the page rather
// than draw it at a point on a blank page. A document that lacks a page it was given, or has none,
// fails when it is closed; the PDF writer then writes nothing, as a document of no pages is no PDF.
TEST_F(PDFWriter, NoPaperOrAMissingPageFailsTheDocumentOfEitherWriter) {
  TIEBitmap picture, empty;
  MakePicture(picture, 30, 20);
  const std::pair<int, int> kPapers[] = {{0, 842}, {595, 0}, {0, 0}, {-10, 842}};
  for (const auto& paper : kPapers) {
    SCOPED_TRACE(testing::Message() << paper.first << " x " << paper.second);
    TIOParamsVals params(nullptr);
    params.PDFPaperWidth = params.PSPaperWidth = paper.first;
    params.PDFPaperHeight = params.PSPaperHeight = paper.second;
    std::atomic<bool> abort{false};
    TIECodecProgress progress;
    progress.Aborting = &abort;
    TIEMemoryStream pdf, ps;
    IEPDFWrite(pdf, picture, params, progress);
    EXPECT_TRUE(abort);
    EXPECT_EQ(pdf.GetSize(), 0);
    abort = false;
    IEPSWrite(ps, picture, params, progress);
    EXPECT_TRUE(abort);
    EXPECT_EQ(ps.GetSize(), 0);
  }
  // through the page functions: a page refused alone, or after one that was added
  for (const bool firstAdded : {false, true}) {
    SCOPED_TRACE(firstAdded ? "after a page" : "alone");
    TIOParamsVals params(nullptr);
    TIECodecProgress progress;  // no abort flag: the state alone must tell
    TIEMemoryStream pdf, ps;
    TIEPDFWriterState* pdfState = IEPDFCreateState();
    TIEPSWriterState* psState = IEPSWriteHeader(ps, params);
    if (firstAdded) {
      IEPDFAddImagePage(pdfState, picture, params, progress);
      IEPSAddPage(psState, ps, picture, progress, params);
    }
    IEPDFAddImagePage(pdfState, empty, params, progress);
    IEPSAddPage(psState, ps, empty, progress, params);
    EXPECT_FALSE(IEPDFClose(pdfState, pdf, params));
    EXPECT_EQ(pdfState, nullptr);
    EXPECT_EQ(pdf.GetSize(), 0);
    EXPECT_FALSE(IEPSClose(psState, ps));
  }
}

// A destination that refuses bytes at any point of the document sets the abort flag.
TEST_F(PDFWriter, RefusedWritesAbort) {
  TIEBitmap b;
  MakePicture(b, 30, 20);
  ExpectRefusedWritesAbort(b, iffPDF, 10, 400, 30);
}

TEST_F(PDFWriter, OtherPixelFormatsAreWrittenAsRGB) {
  TIEBitmap grey;
  MakePicture(grey, 24, 18);
  grey.SetPixelFormat(ie8g);
  const std::string doc = Save(grey, "grey.pdf");
  EXPECT_EQ(grey.GetPixelFormat(), ie8g);  // the caller's bitmap is not converted
  EXPECT_NE(ObjectText(doc, 3).find("/DeviceRGB\n/BitsPerComponent 8\n/Width 24\n/Height 18"), std::string::npos);
  TIEBitmap asRGB;
  asRGB.Assign(&grey);
  asRGB.SetPixelFormat(ie24RGB);
  if (!DocumentToolsHere()) GTEST_SKIP() << "host tools missing";
  ASSERT_EQ(Run("pdfimages -png grey.pdf grey"), 0) << out;
  ASSERT_TRUE(ReadImage("grey-000.png"));
  EXPECT_TRUE(rgb == RGBOf(asRGB));
}

}  // namespace

namespace {

// DCT data follow the JPEG colour space: grey data get a grey colour space, and four-component spaces,
// which would not match the page's RGB, are written as YCbCr (the parameter itself is kept).
TEST_F(PDFWriter, DCTColourSpaces) {
  struct Case {
    uint8_t jpegSpace;
    const char* colourSpace;
    bool grey;
  };
  const Case kCases[] = {{1, "/DeviceGray", true}, {3, "/DeviceRGB", false}, {4, "/DeviceRGB", false}};
  for (const Case& c : kCases) {
    TIEBitmap b;
    MakePicture(b, 96, 72);
    const std::string name = "dct-space-" + std::to_string(c.jpegSpace);
    TImageryIO io(&b);
    io.Params.PDFCompression = 4;
    io.Params.JPEGColorSpace = c.jpegSpace;
    io.Params.PDFPaperWidth = 96;
    io.Params.PDFPaperHeight = 72;
    io.SaveByExtension(W(tq::WorkFile(name + ".pdf")));
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params.JPEGColorSpace, c.jpegSpace);
    EXPECT_NE(ObjectText(FileText(tq::WorkFile(name + ".pdf")), 3).find(std::string("/ColorSpace ") + c.colourSpace),
              std::string::npos) << name;
    if (!DocumentToolsHere()) continue;
    ASSERT_TRUE(RenderWithGhostscript(name + ".pdf", name)) << out;
    TIEBitmap expected;
    expected.Assign(&b);
    if (c.grey) MakeLuma(expected);
    ExpectPixels(expected, rgb, true, name.c_str());
  }
}

}  // namespace
