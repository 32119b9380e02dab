// The night draw's name table: every name in which it differs from the
// other draw. The draw records, requests and operations are shared (draw-*).
#pragma once

#include "entities/cache-keys.hpp"
#include "entities/draw-entities.hpp"

namespace entities {

inline constexpr DrawNames kNight{
    .table = "tbl_trx_vexo4d_night",
    .id_col = "id_vexo4dnight",
    .date_col = "date_vexo4dnight",
    .prize_cols = {"prize1_vexo4dnight", "prize2_vexo4dnight", "prize3_vexo4dnight"},
    .create_col = "create_vexo4dnight",
    .createdate_col = "createdate_vexo4dnight",
    .update_col = "update_vexo4dnight",
    .updatedate_col = "updatedate_vexo4dnight",
    .keys = draw_keys({"vexonight_id", "vexonight_date", "vexonight_prize1", "vexonight_prize2",
                       "vexonight_prize3", "vexonight_create", "vexonight_update"}),
    .backend_key = kKeyListNight,
    .generation_key = kGenListNight,
    .public_key = kKeyPublicNight,
    .log_cache = "VEXONIGHT CACHE",
    .log_mysql = "VEXONIGHT MYSQL",
    .log_update_failed = "Update VEXO4D-NIGHT failed",
    .log_update_success = "Update VEXO4D-NIGHT Success : ",
    .log_delete_backend = "Redis Delete BACKEND LISTVEXONIGHT_VEXO4D : ",
    .log_delete_public = "Redis Delete API LISTVEXONIGHT_VEXO4D : ",
    .rule_key = kNightKey,
};

}  // namespace entities
