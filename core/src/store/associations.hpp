#pragma once
// The store's operations on the two association tables: supplemental
// attributes attached to components, and parent/child edges between
// components. They touch only the catalog; every write is one write unit, all
// or nothing. The members are declared in store/store.hpp.
#include "store/store.hpp"
#include "store/write_unit.hpp"
