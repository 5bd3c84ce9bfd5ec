// Clang 16 cannot compile qpdf 11's JSON.hh in C++23 mode: a class nested in JSON holds a
// std::vector<JSON>, whose constexpr destructor Clang instantiates while JSON is still incomplete.
// Sources that use qpdf but not its JSON see the class by name only, with what JSON.hh brings in.
#pragma once
#define JSON_HH
#include <qpdf/DLL.h>
#include <qpdf/PointerHolder.hh>
#include <qpdf/Types.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class JSON;
