// The day draw's records: the shared draw types under the day's names.
#pragma once

#include "entities/draw-entities.hpp"

namespace entities {

using Model_vexoday = DrawRecord;          // read from the database
using Responseredis_vexoday = DrawRecord;  // rebuilt from the cached list
using Controller_vexodaysave = DrawSave;
using Controller_vexodayprize1save = DrawPrizeSave;

}  // namespace entities
