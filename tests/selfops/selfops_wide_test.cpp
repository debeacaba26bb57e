// The wide string lists' rows of the table of selfops_test.cpp: a list handed itself or its own 8-bit
// view. (A source of its own: the wide lists' and the animation's headers declare the same names.)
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

}  // namespace
