// The night draw's records: the shared draw types under the night's names.
#pragma once

#include "entities/draw-entities.hpp"

namespace entities {

using Model_vexonight = DrawRecord;          // read from the database
using Responseredis_vexonight = DrawRecord;  // rebuilt from the cached list
using Controller_vexonightsave = DrawSave;
using Controller_vexonightprizesave = DrawPrizeSave;

}  // namespace entities
