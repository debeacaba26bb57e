// PDF object syntax.
#include "iepdfobj.h"

#include <cstring>
#include <memory>

#include "ietextutils.h"

namespace {

void WriteStr(TIEStream& s, const std::string& t) { IEWriteText(s, t); }

// Frees an object handed to a container unless the container took it (Kept) or it is not owned.
class TOwnedUntilKept {
 public:
  explicit TOwnedUntilKept(TIEPDFObject* o) : o_(o) {}
  ~TOwnedUntilKept();
  TOwnedUntilKept(const TOwnedUntilKept&) = delete;
  TOwnedUntilKept& operator=(const TOwnedUntilKept&) = delete;
  // Clears the held pointer, so the destructor's Free gets null and does nothing. Call it only
  // once the container really holds the object.
  void Kept() { o_ = nullptr; }

 private:
  TIEPDFObject* o_;
};

// Objects flagged NotOwned outlive any container that holds them. The state's object list deletes
// its objects directly, not through this.
void Free(TIEPDFObject* o) {
  if (o && !o->NotOwned) delete o;
}

TOwnedUntilKept::~TOwnedUntilKept() { Free(o_); }

// Bytes a name cannot hold as they are: they would end it or start an escape.
bool NameDelimiter(uint8_t c) {
  return c == '#' || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}

}  // namespace

// Each Write sets Position to where its own text begins. For numbered objects, IEPDFWriteObjects
// then replaces it with the start of their "obj" line.
void TIEPDFRefObject::Write(TIEStream& Stream) {
  Position = Stream.GetPosition();
  WriteStr(Stream, IEIntToStr(Number) + " " + IEIntToStr(Generation) + " R");
}

void TIEPDFNumericObject::Write(TIEStream& Stream) {
  Position = Stream.GetPosition();
  WriteStr(Stream, IEFloatToStrDot(Value));
}

void TIEPDFBooleanObject::Write(TIEStream& Stream) {
  Position = Stream.GetPosition();
  WriteStr(Stream, Value ? "true" : "false");
}

void TIEPDFStringObject::Write(TIEStream& Stream) {
  Position = Stream.GetPosition();
  // A backslash goes before parentheses and backslashes, so no byte of the text can end the string
  // early: a(b becomes (a\(b). Bytes not named in the switch go out unchanged.
  std::string out = "(";
  for (char c : Text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  out += ')';
  WriteStr(Stream, out);
}

void TIEPDFNameObject::Write(TIEStream& Stream) {
  Position = Stream.GetPosition();
  std::string out = "/";
  for (char ch : Name) {
    const uint8_t c = uint8_t(ch);
    // Printable bytes from '!' to '~' stay as they are; any other byte, delimiters included,
    // becomes '#' and two hex digits. A space, byte 32, becomes #20.
    if (c >= '!' && c <= '~' && !NameDelimiter(c)) out += ch;
    else out += "#" + IEIntToHex(c, 2);
  }
  WriteStr(Stream, out);
}

TIEPDFArrayObject::~TIEPDFArrayObject() {
  for (TIEPDFObject* o : Items) Free(o);
}

void TIEPDFArrayObject::Add(TIEPDFObject* item) {
  // If push_back throws, hold frees the item; once it returns, the array owns it.
  TOwnedUntilKept hold(item);
  Items.push_back(item);
  hold.Kept();
}

void TIEPDFArrayObject::Write(TIEStream& Stream) {
  Position = Stream.GetPosition();
  WriteStr(Stream, "[");
  // Every item, the last included, is followed by a space before the closing bracket.
  for (TIEPDFObject* o : Items) {
    o->Write(Stream);
    WriteStr(Stream, " ");
  }
  WriteStr(Stream, "]");
}

TIEPDFDictionaryObject::~TIEPDFDictionaryObject() {
  for (TIEPDFObject* o : Values) Free(o);
}

void TIEPDFDictionaryObject::Write(TIEStream& Stream) {
  Position = Stream.GetPosition();
  WriteStr(Stream, "<< ");
  // Keys and Values are parallel lists: entry i pairs Keys[i] with Values[i], and Insert keeps
  // them the same length.
  for (size_t i = 0; i < Keys.size(); ++i) {
    WriteStr(Stream, "/" + Keys[i] + " ");
    Values[i]->Write(Stream);
    WriteStr(Stream, "\n");
  }
  WriteStr(Stream, ">>");
}

void TIEPDFDictionaryObject::Add(std::string_view key, TIEPDFObject* value) { Insert(Count(), key, value); }

void TIEPDFDictionaryObject::Insert(int index, std::string_view key, TIEPDFObject* value) {
  TOwnedUntilKept hold(value);
  // The index is clamped to 0..Count(), so Insert(0, ...) puts a key first and any larger index
  // appends.
  if (index < 0) index = 0;
  if (index > Count()) index = Count();
  // room in both lists first, so that the key never goes in without its value
  Values.reserve(Values.size() + 1);
  // With room already reserved, inserting the pointer into Values cannot need memory. If the key
  // insert throws, Values is unchanged and hold frees the value.
  Keys.insert(Keys.begin() + index, std::string(key));
  Values.insert(Values.begin() + index, value);
  hold.Kept();
}

int TIEPDFDictionaryObject::IndexOf(const std::string& key) const {
  for (size_t i = 0; i < Keys.size(); ++i)
    if (Keys[i] == key) return int(i);
  return -1;
}

TIEPDFObject* TIEPDFDictionaryObject::Get(const std::string& key) const {
  const int i = IndexOf(key);
  return i < 0 ? nullptr : Values[size_t(i)];
}

void TIEPDFDictionaryObject::Put(const std::string& key, TIEPDFObject* value) {
  const int i = IndexOf(key);
  if (i < 0) {
    Add(key, value);
    return;
  }
  // Putting the same pointer twice must not free a value that stays stored.
  if (Values[size_t(i)] != value) Free(Values[size_t(i)]);
  Values[size_t(i)] = value;
}

TIEPDFStreamObject::TIEPDFStreamObject() {
  // The dictionary stays in the unique_ptr until Add succeeds, so a throwing Add frees it.
  auto dictionary = std::make_unique<TIEPDFDictionaryObject>();
  dictionary->Add("Length", new TIEPDFNumericObject(0));
  Dictionary = dictionary.release();
}

TIEPDFStreamObject* TIEPDFStreamObject::CreateWithData(const void* buffer, int32_t length) {
  auto o = std::make_unique<TIEPDFStreamObject>();
  // A null buffer or a length of 0 or less leaves Data empty.
  if (buffer && length > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    o->Data.assign(p, p + length);
  }
  return o.release();
}

TIEPDFStreamObject::~TIEPDFStreamObject() { delete Dictionary; }

void TIEPDFStreamObject::Write(TIEStream& Stream) {
  Position = Stream.GetPosition();
  // the length always follows the data, however they were set
  Dictionary->Put("Length", new TIEPDFNumericObject(double(Data.size())));
  Dictionary->Write(Stream);
  WriteStr(Stream, "\nstream\n");
  // Empty data writes nothing between the stream and endstream lines, and Length is then 0.
  if (!Data.empty()) Stream.WriteBuffer(Data.data(), int32_t(Data.size()));
  WriteStr(Stream, "\nendstream");
}
