// The wide string lists' rows of the table of selfops_test.cpp: a list handed itself or its own 8-bit
// view; and the wide file stream's copies. (A source of its own: the wide lists' and the animation's
// headers declare the same names.)
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelClasses.h"
#include "selfops_rows.h"

using namespace selfops;

namespace {

// ---- wide string lists ----------------------------------------------------------------------------------

TEST(SelfOperations, WideStringLists) {
  using L = TVelStringList;
  static ui::TStringList kObjects[2];  // objects the items carry
  const auto make = [] {
    auto l = std::make_shared<L>();
    l->AddWithObject(L"\x263A one", &kObjects[0]);
    l->AddWithObject(L"two", &kObjects[1]);
    return l;
  };
  const auto state = [](L& l) {
    std::string s;
    for (int i = 0; i < l.Count(); ++i)
      s += Hex(l[i].data(), l[i].size() * sizeof(wchar_t)) + (l.GetObjectAt(i) == &kObjects[0] ? "@0 " : "@1 ");
    return s;
  };
  const std::vector<TRow<L>> rows = {
      {"TWideStrings::Assign(itself)", TRole::Target, [](L& t, L& o) { t.Assign(&o); return std::string(); }},
      {"TWideStrings::AddAllFrom(itself)", TRole::Target, [](L& t, L& o) { t.AddAllFrom(&o); return std::string(); }},
      {"TWideStrings::Assign(its 8-bit view)", TRole::Target,
       [](L& t, L& o) { t.Assign(o.AnsiStrings()); return std::string(); }},
      {"TWideStrings::AddAllFrom(its 8-bit view)", TRole::Target,
       [](L& t, L& o) { t.AddAllFrom(o.AnsiStrings()); return std::string(); }},
      {"TVelStrings::SetAnsiStrings(its 8-bit view)", TRole::Target,
       [](L& t, L& o) { t.SetAnsiStrings(o.AnsiStrings()); return std::string(); }},
      {"8-bit view's Assign(its list)", TRole::Target,
       [](L& t, L& o) { t.AnsiStrings()->Assign(&o); return std::string(); }},
      {"8-bit view's AddStrings(itself)", TRole::Target,
       [](L& t, L& o) { t.AnsiStrings()->AddStrings(o.AnsiStrings()); return std::string(); }},
  };
  CheckRows<L>(make, state, rows);
}

// ---- the file stream opened by wide name ------------------------------------------------------------------

TEST(SelfOperations, WideFileStream) {
  using F = TFileOf<TVelFileStream>;
  const std::vector<TRow<F>> rows = {
      {"ui::TStream::CopyFrom(itself)", TRole::Target,
       [](F& t, F& o) { return std::to_string(t.stream->CopyFrom(o.stream.get(), 0)); }},
      {"ui::TStream::CopyFrom(a stream over its handle)", TRole::Target, [](F& t, F& o) {
         ui::THandleStream handle(o.stream->Handle());
         return std::to_string(t.stream->CopyFrom(&handle, 0));
       }},
      {"ui::TStream::CopyFrom(its file opened again)", TRole::Target, [](F& t, F& o) {
         TVelFileStream again(o.name, kOpenReadShared);
         return std::to_string(t.stream->CopyFrom(&again, 0));
       }},
      {"ui::TStream::CopyFrom(its file opened again), appended at its end", TRole::Target, [](F& t, F& o) {
         // nothing read is written over: the copy goes in transfers, holding less than the file
         TVelFileStream again(o.name, kOpenReadShared);
         t.stream->SetPosition(t.stream->GetSize());
         return CopiedWithHeldBelow(kBelowStreamBytes, [&] { return t.stream->CopyFrom(&again, 0); });
       }},
  };
  CheckRows<F>([] { return MakeFileOf<TVelFileStream>("velstream"); }, [](F& f) { return StreamState(*f.stream); },
               rows);
}

}  // namespace
