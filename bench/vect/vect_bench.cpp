// The vector editor: a 2,000-character memo of mixed formats laid out and drawn at zoom 1 and 2, the
// objects stream of 10,000 objects saved and loaded, and a 1920 x 1080 view repainting 1,000 and
// 10,000 mixed objects (10 bitmaps, 5 memos, 50 translucent) at 100 % and 25 %, antialiased, and while
// 100 selected objects are dragged (fast drawing); a resampled bitmap object zoomed from 100 % to
// 800 %, its first paint and its repaints. Milliseconds, best of several rounds.
// Targets: the memo under 5 ms, each stream direction under 50 ms; the repaint of 1,000 objects under
// 33 ms (17 ms while dragging), of 10,000 under 100 ms.
#include <windows.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "benchcommon.h"
#include "iegdiplus.h"
#include "iestreams.h"
#include "ietextcontrol.h"
#include "ievect.h"
#include "uibitmap.h"
#include "uiforms.h"
#include "vodevovur.h"

namespace {

// Objects spread over the image: boxes, lines, ellipses and texts, 10 bitmaps, 5 memos, 50 translucent.
void AddMixedObjects(TImageryVect* view, int count, int width, int height) {
  TIEBitmap icon;
  icon.Allocate(64, 64, ie24RGB);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) icon.SetRGB(x, y, TIERGB{uint8_t(x * 4), uint8_t(y * 4), 128});
  TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
  t->Text = "label";
  for (int i = 0; i < count; ++i) {
    static const TIEVKind kinds[4] = {ievkBOX, ievkLINE, ievkELLIPSE, ievkTEXT};
    t->Kind = i < 10 ? ievkBITMAP : i < 15 ? ievkMEMO : kinds[i % 4];
    t->X1 = int((i * 7919LL) % (width - 120));
    t->Y1 = int((i * 104729LL) % (height - 90));
    t->X2 = t->X1 + 40 + i % 80;
    t->Y2 = t->Y1 + 30 + i % 60;
    t->Transparency = i >= 15 && i < 65 ? 128 : 255;
    t->PenColor = ui::TColor(i * 2654435761u & 0xFFFFFF);
    t->BrushStyle = i % 3 == 0 ? ui::bsSolid : ui::bsClear;
    t->BrushColor = ui::TColor(~t->PenColor & 0xFFFFFF);
    const int h = view->AddObject(*t);
    if (t->Kind == ievkBITMAP) view->SetObjBitmap(h, &icon);
  }
  t->Text.clear();
}

double RepaintMs(TImageryVect* view, int rounds) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = BenchNow();
    view->InvalidateRectDirty(nullptr);
    UpdateWindow(view->GetHandle());
    GdiFlush();
    best = std::min(best, BenchNow() - t0);
  }
  return best * 1000;
}

// A 1920 x 1080 view on a shown form, over a white image of the given size.
TImageryVect* ShownView(ui::TForm*& form, int imageWidth, int imageHeight) {
  form = ui::TCustomForm::CreateNew<ui::TForm>(nullptr);
  form->SetBounds(0, 0, 1960, 1120);
  TImageryVect* view = ui::New<TImageryVect>(form);
  view->SetParent(form);
  view->SetBorderStyleValue(ui::bsNone);
  view->SetBounds(0, 0, 1920, 1080);
  view->GetIEBitmap()->Allocate(imageWidth, imageHeight, ie24RGB);
  view->GetIEBitmap()->Fill(double(0xFFFFFF));
  view->UpdateView();
  form->Show();
  return view;
}

void BenchRepaint(int rounds) {
  ui::TForm* form = nullptr;
  TImageryVect* view = ShownView(form, 3840, 2160);
  for (int count : {1000, 10000}) {
    view->RemoveAllObjects();
    AddMixedObjects(view, count, 3840, 2160);
    for (double zoom : {100.0, 25.0}) {
      view->SetZoom(zoom);
      view->SetViewOrigin(0, 0);
      view->UnselectObjects();
      view->FastDrawing = false;
      const double still = RepaintMs(view, rounds);
      for (int i = 0; i < 100; ++i) view->SelectObject(i);
      view->FastDrawing = true;  // as while the button is held
      view->NoResampleWhileDragging = true;
      const double dragging = RepaintMs(view, rounds);
      view->NoResampleWhileDragging = false;
      view->FastDrawing = false;
      std::printf("repaint of %5d objects at %3.0f %%: %7.2f ms antialiased, %7.2f ms while dragging 100 (best of %d)\n",
                  count, zoom, still, dragging, rounds);
    }
  }
  form->Free();
}

// One 400 x 300 bitmap object drawn with the Lanczos filter in a 1920 x 1080 view, zoomed: the first
// paint at a zoom resamples the object's whole box, which grows with the square of the zoom; a repaint
// at the same zoom uses the copy kept from the first. A box too large to keep (1600 %) has only its
// part in the view resampled, at every paint.
void BenchZoomedBitmap(int rounds) {
  ui::TForm* form = nullptr;
  TImageryVect* view = ShownView(form, 1000, 800);
  TIEBitmap picture;
  picture.Allocate(400, 300, ie24RGB);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) picture.SetRGB(x, y, TIERGB{uint8_t(x), uint8_t(y), uint8_t(x ^ y)});
  TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
  t->Kind = ievkBITMAP;
  t->X1 = 100;
  t->Y1 = 100;
  t->X2 = 499;
  t->Y2 = 399;
  view->SetObjBitmap(view->AddObject(*t), &picture);
  view->SetBitmapResampleFilter(rfLanczos3);
  for (double zoom : {100.0, 200.0, 400.0, 800.0, 1600.0}) {
    view->SetZoom(zoom);
    view->SetViewOrigin(int(zoom), int(zoom));  // the object's corner at the view's: it stays in view
    const double first = RepaintMs(view, 1);
    const double again = RepaintMs(view, rounds);
    std::printf("bitmap object 400 x 300, Lanczos, zoom %3.0f %%: first paint %8.2f ms, repaint %7.2f ms (best of %d)\n",
                zoom, first, again, rounds);
  }
  form->Free();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  IELibraryStaticInit();

  TIETextControl* memo = ui::New<TIETextControl>(nullptr);
  for (int i = 0; i < 2000; ++i) memo->Text += i % 61 == 60 ? '\n' : i % 7 == 6 ? ' ' : char('a' + i % 26);
  memo->Init();
  for (int i = 0; i < 2000; i += 40) {  // a new format every 40 characters
    memo->SelStart = i;
    memo->SelStop = i + 20;
    if (i % 80 == 0) memo->ToggleStyle(0);
    else memo->SetBackColorOfSelection(ui::TColor(i * 997));
  }
  memo->SelStart = memo->SelStop = 0;
  ui::TBitmap target;
  target.SetPixelFormat(ui::pf24bit);
  target.SetSize(1200, 1600);
  for (double zoom : {1.0, 2.0}) {
    memo->ZoomFactor = zoom;
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
      memo->ClearCaches(0);  // measure every glyph again, as after an edit at the start
      const double t0 = BenchNow();
      TIECanvas canvas(target.Canvas(), false, false);
      memo->DrawText(&canvas, 0, 0, 560, 780);
      best = std::min(best, BenchNow() - t0);
    }
    std::printf("memo of %zu characters, %zu formats, zoom %.0f: %7.2f ms (best of %d)\n", memo->Text.size(),
                memo->Formats.size(), zoom, best * 1000, rounds);
  }
  memo->Free();

  TImageryVect* view = ui::New<TImageryVect>(nullptr);
  TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
  for (int i = 0; i < 10000; ++i) {
    t->Kind = TIEVKind(1 + i % 4);
    t->X1 = i % 1000;
    t->Y1 = i / 10;
    t->X2 = t->X1 + 40;
    t->Y2 = t->Y1 + 30;
    t->Name = "object " + std::to_string(i);
    view->AddObject(*t);
  }
  TImageryVect* other = ui::New<TImageryVect>(nullptr);
  double save = 1e9, load = 1e9;
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    TIEMemoryStream s;
    double t0 = BenchNow();
    view->SaveObjectsToStream(s);
    save = std::min(save, BenchNow() - t0);
    bytes = size_t(s.GetSize());
    s.SetPosition(0);
    t0 = BenchNow();
    other->LoadObjectsFromStream(s);
    load = std::min(load, BenchNow() - t0);
  }
  std::printf("objects stream of 10,000 objects (%zu bytes): save %7.2f ms, load %7.2f ms (best of %d)\n", bytes,
              save * 1000, load * 1000, rounds);
  other->Free();
  view->Free();
  BenchRepaint(rounds);
  BenchZoomedBitmap(rounds);
  IELibraryStaticFini();
  return 0;
}
