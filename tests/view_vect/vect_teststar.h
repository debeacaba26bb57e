// An extended object class of the application: a star with a number of points, registered under the
// name "TestStar" so that the objects stream can re-create it.
#pragma once
#include <cstdint>
#include <typeinfo>

#include "iestreams.h"
#include "ievect.h"
#include "ievectglobals.h"

class TestStar : public TIEVExtendedObject {
 public:
  int32_t Points = 5;
  void SaveToStream(TIEStream& s) override { s.WriteBuffer(&Points, 4); }
  void LoadFromStream(TIEStream& s) override { s.ReadBuffer(&Points, 4); }
  TIEVExtendedObject* Clone() const override {
    auto* c = new TestStar;
    c->Points = Points;
    return c;
  }
  void Draw(ui::TBitmap*, int, int, int, int, double, double, bool) override {}
};

inline const bool g_testStarRegistered = [] {
  IERegisterExtendedClass("TestStar", typeid(TestStar), [] { return new TestStar; });
  return true;
}();
