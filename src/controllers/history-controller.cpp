/*
 * Binds a history query from the request body and passes it whole to the model, whose outcome is
 * written as a record reply without touching the cached lists.
 */
#include "controllers/history-controller.hpp"

#include "entities/history-entities.hpp"
#include "helpers/binding.hpp"
#include "helpers/response.hpp"
#include "models/history-model.hpp"
#include "web/body.hpp"

namespace controllers {

web::Handler History(db::Pool& database) {
  return [&database](web::Context& c) {
    entities::HistoryQuery req;
    if (!helpers::bind(c, entities::fields(req))) return;
    helpers::reply_record(c, models::FetchHistory(database, req));
  };
}

}  // namespace controllers
