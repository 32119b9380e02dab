// The day draw's name table: every name in which it differs from the
// other draw. The draw records, requests and operations are shared (draw-*).
#pragma once

#include "entities/cache-keys.hpp"
#include "entities/draw-entities.hpp"

namespace entities {

inline constexpr DrawNames kDay{
    .table = "tbl_trx_vexo4d_day",
    .id_col = "idvexo4dday",
    .date_col = "datevexo4dday",
    .prize_cols = {"prize1_vexo4dday", "prize2_vexo4dday", "prize3_vexo4dday"},
    .create_col = "create_vexo4dday",
    .createdate_col = "createdate_vexo4dday",
    .update_col = "update_vexo4dday",
    .updatedate_col = "updatedate_vexo4dday",
    .keys = draw_keys({"vexoday_id", "vexoday_date", "vexoday_prize1", "vexoday_prize2",
                       "vexoday_prize3", "vexoday_create", "vexoday_update"}),
    .backend_key = kKeyListDay,
    .generation_key = kGenListDay,
    .public_key = kKeyPublicDay,
    .log_cache = "VEXODAY CACHE",
    .log_mysql = "VEXODAY MYSQL",
    .log_update_failed = "Update VEXO4D-DAY failed",
    .log_update_success = "Update VEXO4D-DAY Success : ",
    .log_delete_backend = "Redis Delete BACKEND LISTVEXODAY_VEXO4D : ",
    .log_delete_public = "Redis Delete API LISTVEXODAY_VEXO4D : ",
    .rule_key = kDayKey,
};

}  // namespace entities
