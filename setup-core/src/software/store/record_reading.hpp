// The names every reader of a software store record is written with, for
// the record files only: each reader then reads as its record's layout, one
// member a line.
#pragma once

#include "setup_core/json/cursor.hpp"

namespace vss::software {

using json::assign;
using json::Cursor;
using json::Field;
using json::read_nullable;
using json::ReadResult;
using json::ReadStatus;

}  // namespace vss::software
