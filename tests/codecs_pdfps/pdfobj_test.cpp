// PDF object syntax and ownership.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hostenv.h"
#include "iepdfobj.h"
#include "pdfps_util.h"

namespace {

// Writes the object into a fresh memory stream and returns every byte it produced, so each case
// compares the object's whole text.
std::string Written(TIEPDFObject& o) {
  TIEMemoryStream m;
  o.Write(m);
  return std::string(static_cast<const char*>(m.Memory()), size_t(m.GetSize()));
}

// Each case builds its object on the heap, writes it and deletes it. Names escape the blank, '#',
// delimiters and high bytes as '#' plus two hex digits (the blank is 0x20, hence "/A#20B");
// strings escape parentheses, backslash and control characters with a backslash.
TEST(PDFObjects, SyntaxOfEachKind) {
  struct Case {
    const char* what;
    std::function<TIEPDFObject*()> make;
    const char* text;
  };
  const Case kCases[] = {
      {"name with a blank", [] { return new TIEPDFNameObject("A B"); }, "/A#20B"},
      {"name with # and delimiters", [] { return new TIEPDFNameObject("a#b/c(d)"); }, "/a#23b#2Fc#28d#29"},
      {"name with a high byte", [] { return new TIEPDFNameObject("x\xE9"); }, "/x#E9"},
      {"string with parentheses", [] { return new TIEPDFStringObject("a(b)"); }, "(a\\(b\\))"},
      {"string with controls", [] { return new TIEPDFStringObject("\b\t\n\f\r\\z"); }, "(\\b\\t\\n\\f\\r\\\\z)"},
      {"whole number", [] { return new TIEPDFNumericObject(595); }, "595"},
      {"negative number", [] { return new TIEPDFNumericObject(-1); }, "-1"},
      {"fraction", [] { return new TIEPDFNumericObject(0.25); }, "0.25"},
      {"true", [] { return new TIEPDFBooleanObject(true); }, "true"},
      {"false", [] { return new TIEPDFBooleanObject(false); }, "false"},
      {"reference", [] { return new TIEPDFRefObject(7, 0); }, "7 0 R"},
      {"empty array", [] { return new TIEPDFArrayObject; }, "[]"},
      {"array",
       [] {
         // Each array item is followed by a blank before the closing bracket, so two names give
         // "[/PDF /ImageB ]" while an empty array gives "[]".
         auto* a = new TIEPDFArrayObject;
         a->Add(new TIEPDFNameObject("PDF"));
         a->Add(new TIEPDFNameObject("ImageB"));
         return a;
       },
       "[/PDF /ImageB ]"},
      {"empty dictionary", [] { return new TIEPDFDictionaryObject; }, "<< >>"},
      {"dictionary with an inserted first entry",
       [] {
         auto* d = new TIEPDFDictionaryObject;
         d->Add("Width", new TIEPDFNumericObject(3));
         // Insert at index 0 places Type ahead of the earlier Width, and the dictionary writes
         // entries in that order.
         d->Insert(0, "Type", new TIEPDFNameObject("XObject"));
         return d;
       },
       "<< /Type /XObject\n/Width 3\n>>"},
      {"stream with 5 bytes",
       [] { return TIEPDFStreamObject::CreateWithData("abcde", 5); },
       "<< /Length 5\n>>\nstream\nabcde\nendstream"},
      {"stream whose data changed after creation",
       [] {
         auto* s = TIEPDFStreamObject::CreateWithData("abcde", 5);
         // SetData replaces the bytes, and the written /Length follows the new data (5 becomes 2).
         s->SetData(std::vector<uint8_t>{'x', 'y'});
         return s;
       },
       "<< /Length 2\n>>\nstream\nxy\nendstream"},
      {"empty stream", [] { return new TIEPDFStreamObject; }, "<< /Length 0\n>>\nstream\n\nendstream"},
  };
  for (const Case& c : kCases) {
    TIEPDFObject* o = c.make();
    EXPECT_EQ(Written(*o), c.text) << c.what;
    delete o;
  }
}

// Position is the stream position where an object's own text starts, nested ones included.
TEST(PDFObjects, WritingRecordsThePositionAndNestingWritesInPlace) {
  TIEMemoryStream m;
  IEWriteText(m, "12345");
  TIEPDFDictionaryObject d;
  auto* inner = new TIEPDFArrayObject;
  inner->Add(new TIEPDFNumericObject(1));
  d.Add("A", inner);
  d.Write(m);
  EXPECT_EQ(d.Position, 5);
  // "<< /A " is 6 bytes, so the inner array starts at 5 + 6 = 11.
  EXPECT_EQ(inner->Position, 5 + int(std::string("<< /A ").size()));
  // An object written directly, not as a numbered document object, keeps object number 0.
  EXPECT_EQ(d.ObjectNumber, 0);
}

// Numbers as the number object writes them are numbers to another reader: a document of three objects
// whose page holds small, fractional and whole values passes qpdf's check, which warns of (and fails
// on) a token such as 5e-05 that is no PDF number.
TEST(PDFObjects, NumbersReadAsNumbersInTheHostReader) {
  // Tiny values such as 0.00005 must come out in plain decimal form, as the later search for
  // "/UserUnit 0.00005" requires.
  const double kValues[] = {0.00005, -0.00001, 0.25, 1.0 / 3, 595, -1, 123456789012345.0};
  auto* values = new TIEPDFArrayObject;
  for (double v : kValues) values->Add(new TIEPDFNumericObject(v));
  TIEPDFDictionaryObject catalog, pages, page;
  catalog.Add("Type", new TIEPDFNameObject("Catalog"));
  catalog.Add("Pages", new TIEPDFRefObject(2, 0));
  pages.Add("Type", new TIEPDFNameObject("Pages"));
  auto* kids = new TIEPDFArrayObject;
  kids->Add(new TIEPDFRefObject(3, 0));
  pages.Add("Kids", kids);
  pages.Add("Count", new TIEPDFNumericObject(1));
  page.Add("Type", new TIEPDFNameObject("Page"));
  page.Add("Parent", new TIEPDFRefObject(2, 0));
  auto* box = new TIEPDFArrayObject;
  for (double v : {0.0, 0.0, 612.5, 792.0}) box->Add(new TIEPDFNumericObject(v));
  page.Add("MediaBox", box);
  page.Add("UserUnit", new TIEPDFNumericObject(0.00005));
  page.Add("Values", values);

  TIEMemoryStream m;
  IEWriteText(m, "%PDF-1.4\n");
  std::vector<int64_t> at;
  int n = 0;
  // Each object is framed by "N 0 obj" and "endobj", and its offset is taken before the frame so
  // the cross-reference entry points at the "N 0 obj" line.
  for (TIEPDFObject* o : {static_cast<TIEPDFObject*>(&catalog), static_cast<TIEPDFObject*>(&pages),
                          static_cast<TIEPDFObject*>(&page)}) {
    at.push_back(m.GetPosition());
    IEWriteText(m, std::to_string(++n) + " 0 obj\n");
    o->Write(m);
    IEWriteText(m, "\nendobj\n");
  }
  const int64_t xref = m.GetPosition();
  IEWriteText(m, "xref\n0 4\n0000000000 65535 f \n");
  for (int64_t a : at) {
    char entry[24];
    // A 10-digit zero-padded offset, " 00000 n " and the newline make the 20-byte entry; the
    // 24-byte buffer holds it and the terminator.
    std::snprintf(entry, sizeof entry, "%010lld 00000 n \n", static_cast<long long>(a));
    IEWriteText(m, entry);
  }
  // startxref gives the offset of the "xref" keyword recorded above.
  IEWriteText(m, "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
  const std::string doc(static_cast<const char*>(m.Memory()), size_t(m.GetSize()));
  EXPECT_NE(doc.find("/UserUnit 0.00005\n"), std::string::npos) << doc;

  if (!pdfpstest::DocumentToolsHere()) GTEST_SKIP() << "host tools missing";
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("numbers.pdf"), doc.data(), doc.size()));
  std::string out;
  EXPECT_EQ(pdfpstest::HostRun("qpdf --check numbers.pdf", &out), 0) << out;
  // and qpdf reads each as the value written
  ASSERT_EQ(pdfpstest::HostRun("qpdf --json=1 --json-key=objects numbers.pdf", &out), 0) << out;
  // The JSON dump shows the values as qpdf parsed them, so finding 0.00005 checks that the reader
  // got the written value and not just that parsing succeeded.
  EXPECT_NE(out.find("\"/UserUnit\": 0.00005"), std::string::npos) << out;
  EXPECT_NE(out.find("0.00005,"), std::string::npos) << out;
  EXPECT_NE(out.find("-0.00001,"), std::string::npos) << out;
}

// An object that counts its destruction.
class Counted : public TIEPDFObject {
 public:
  explicit Counted(int& n) : n_(n) {}
  ~Counted() override { ++n_; }
  void Write(TIEStream& s) override { IEWriteText(s, "c"); }

 private:
  // A reference, so the counter must outlive every Counted made from it.
  int& n_;
};

TEST(PDFObjects, ContainersFreeWhatTheyOwnOnly) {
  int freed = 0;
  Counted kept(freed);
  // NotOwned marks an object the containers must not delete; this one lives on the stack.
  kept.NotOwned = 1;
  {
    TIEPDFArrayObject a;
    a.Add(new Counted(freed));
    a.Add(&kept);
    TIEPDFDictionaryObject d;
    d.Add("x", new Counted(freed));
    d.Add("y", &kept);
    // Put replaces the value under "x" and frees the one it held, so the count is 1 before either
    // container is destroyed.
    d.Put("x", new Counted(freed));  // the replaced value goes at once
    EXPECT_EQ(freed, 1);
  }
  // Destruction frees the array's own item and the dictionary's replacement value, adding 2 to the
  // earlier 1.
  EXPECT_EQ(freed, 3);  // the array's and the dictionary's own items, never the not-owned one
}

}  // namespace
