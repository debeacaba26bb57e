// The component's parameter reads: a file's or a stream's parameters without its picture.
#include "imageryio.h"

#include "iestreams.h"
#include "tifdecode.h"

// A type detection that raises counts as no type: the parameters then name no file type, the
// stream is not read and no finishing work runs.
void TImageryIO::ReadStreamParams(TIEStream& stream) {
  RefuseNestedWork();
  TIEFileFormatCode t = 0;
  try {
    t = DetectStreamType(stream);
  } catch (...) {
  }
  if (!t) {
    Params.FileType = 0;
    return;
  }
  ReadStreamParamsAsFileType(stream, t);
}

void TImageryIO::ReadParamsAsFileType(const std::wstring& fileName, TIEFileFormatCode fileType) {
  RefuseNestedWork();
  Params.FileType = fileType;
  Params.ClearImageInfo();
  // Aborting is set before the file opens, so a file that cannot be opened leaves the failure
  // reported; only a stream that opened clears it again.
  Aborting = true;
  bool ok = false;
  try {
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    Aborting = false;
    TIEBufferedReadStream buffered(file, 8192, IETIFFRelativeStreams);
    // The read stands only when the format reader succeeds and nothing set Aborting meanwhile;
    // otherwise the file type is reset to 0 below.
    ok = ReadFormat(fileType, buffered, true) && !Aborting;
  } catch (...) {
    ok = false;
  }
  if (!ok) Params.FileType = 0;
  // The name is recorded whether or not the read succeeded.
  Params.FileName = fileName;
  DoFinishWork();
}

void TImageryIO::ReadParamsByExtension(const std::wstring& fileName) {
  RefuseNestedWork();
  TIEFileFormatCode t = 0;
  try {
    t = DetectFileType(fileName, true);
  } catch (...) {
  }
  if (!t) {
    Params.FileType = 0;
    return;
  }
  ReadParamsAsFileType(fileName, t);
}

void TImageryIO::ReadParamsFromMemoryBlock(const void* block, int64_t size, TIEFileFormatCode fileType) {
  RefuseNestedWork();
  // A null or empty block reads nothing and reports the failure; a file type of 0 asks for
  // detection first.
  if (!block || size <= 0) {
    Aborting = true;
    return;
  }
  TIEMemStream s(block, size);
  if (fileType == 0) ReadStreamParams(s);
  else ReadStreamParamsAsFileType(s, fileType);
}

void TImageryIO::ReadStreamParamsAsFileType(TIEStream& stream, TIEFileFormatCode fileType) {
  RefuseNestedWork();
  Params.FileType = fileType;
  Params.ClearImageInfo();
  // Unlike the file read, the stream is already open, so Aborting is cleared at once.
  Aborting = false;
  bool ok = false;
  try {
    TIEBufferedReadStream buffered(stream, 8192, IETIFFRelativeStreams);
    ok = ReadFormat(fileType, buffered, true) && !Aborting;
  } catch (...) {
    ok = false;
  }
  if (!ok) Params.FileType = 0;
  DoFinishWork();
}
