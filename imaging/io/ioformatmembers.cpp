// The per-format members: thin entries over the common wrappers, one per row of the tables in
// ieformatmembers.h, and the few whose work differs (JPEG 2000 by content, PSD, camera RAW).
#include "iej2000.h"
#include "imageryio.h"

#define IE_DEFINE_LOADERS(F, type)                                                                       \
  void TImageryIO::Load##F##Stream(TIEStream& stream) { Load(std::wstring(), &stream, RouteLoad(type, false)); } \
  void TImageryIO::Load##F##File(const std::wstring& fileName) { Load(fileName, nullptr, RouteLoad(type, false)); }
#define IE_DEFINE_COUNTING_LOADERS(F, type)                                                              \
  int TImageryIO::Load##F##Stream(TIEStream& stream) { return Load(std::wstring(), &stream, RouteLoad(type, false)); } \
  int TImageryIO::Load##F##File(const std::wstring& fileName) { return Load(fileName, nullptr, RouteLoad(type, false)); }
#define IE_DEFINE_SAVERS(F, type)                                                                        \
  void TImageryIO::Save##F##Stream(TIEStream& stream) { Save(std::wstring(), &stream, type); }           \
  void TImageryIO::Save##F##File(const std::wstring& fileName) { Save(fileName, nullptr, type); }
#define IE_DEFINE_READ_WORKER(name, type) \
  void TImageryIO::name(TIEStream& stream) { LoadWork(std::wstring(), &stream, RouteLoad(type, false)); }
#define IE_DEFINE_WRITE_WORKER(name, type) \
  void TImageryIO::name(TIEStream& stream) { SaveWork(std::wstring(), &stream, type); }

IE_FORMAT_LOADERS(IE_DEFINE_LOADERS)
IE_FORMAT_COUNTING_LOADERS(IE_DEFINE_COUNTING_LOADERS)
IE_FORMAT_SAVERS(IE_DEFINE_SAVERS)
IE_FORMAT_READ_WORKERS(IE_DEFINE_READ_WORKER)
IE_FORMAT_WRITE_WORKERS(IE_DEFINE_WRITE_WORKER)

int TImageryIO::ReadTIFF(TIEStream& stream) { return LoadWork(std::wstring(), &stream, RouteLoad(iffTIFF, false)); }

int TImageryIO::ReadGIF(TIEStream& stream) { return LoadWork(std::wstring(), &stream, RouteLoad(iffGIF, false)); }

void TImageryIO::ReadJ2000(TIEStream& stream) {
  // one reader serves both; the file type recorded is what the stream holds
  LoadWork(std::wstring(), &stream, RouteLoad(IEJ2KTest(stream) ? iffJ2K : iffJP2, false));
}

void TImageryIO::ReadPSD(TIEStream& stream) { LoadWork(std::wstring(), &stream, RouteLoad(iffPSD, false)); }

void TImageryIO::ReadCameraRAW(TIEStream& stream) {
  LoadWork(std::wstring(), &stream, RouteLoad(iffRAW, false));
}

void TImageryIO::WriteJ2000(TIEStream& stream, int codeStream) {
  SaveWork(std::wstring(), &stream, codeStream ? iffJ2K : iffJP2);
}

void TImageryIO::WritePSD(TIEStream& stream) { SaveWork(std::wstring(), &stream, iffPSD); }

void TImageryIO::LoadViewStream(TIEStream& stream, TIEFileFormatCode fileType) {
  if (fileType == iffIEV || fileType == iffLYR || fileType == iffALL)
    Load(std::wstring(), &stream, RouteLoad(fileType, false));
}

TIEFileFormatCode TImageryIO::RawHandOverType() const {
  // the built-in camera RAW entry comes first in the registry: "raw" names another type only when an
  // application replaced it
  const TIEFileFormatCode t = IEFileTypeOfExtension("raw");
  return t != iffRAW ? t : 0;
}
