/*
 * Serves both draws with one set of handlers, in two styles. The list, date, prize and generate
 * handlers get their draw's name table when they are built. The range, total and withdraw handlers
 * learn the draw from the request body, so they look it up and check the caller's rights through
 * allowed_draw after binding. Handlers that change records pass the model's result to ReplySaved,
 * which clears that draw's list; range and total leave the cache alone.
 */
#include "controllers/draw-controller.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "controllers/cached-list.hpp"
#include "entities/draw-entities.hpp"
#include "helpers/binding.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/draw-model.hpp"
#include "web/body.hpp"

namespace controllers {

web::Handler DrawHome(const entities::DrawNames& n, db::Pool& database,
                      const models::CachedLists& lists, models::Tallies& tallies) {
  return [&n, &database, &lists, &tallies](web::Context& c) {
    // The fetch may capture by reference because ListHome calls it, if at all, before returning.
    ListHome(c, lists, tallies, lists.draw(n),
             [&] { return helpers::Encoded(models::FetchDraws(database, n)); });
  };
}

web::LocalAnswer DrawHomeLocal(const entities::DrawNames& n, const models::CachedLists& lists,
                               const middleware::Access& access) {
  return ListLocal(lists, access, lists.draw(n));
}

web::Handler DrawSave(const entities::DrawNames& n, db::Pool& database,
                      const models::CachedLists& lists, const configs::Keymap& keymap,
                      models::Tallies& tallies) {
  return [&n, &database, &lists, &keymap, &tallies](web::Context& c) {
    entities::DrawSave req;
    // The field table refers to req, so bind fills req through it; req has to outlive both.
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    const std::string admin = middleware::CallerName(c, keymap);
    // The date is saved while these arguments are evaluated. ReplySaved then sees the finished
    // result and clears the list of this draw, not the other's.
    ReplySaved(
        c, lists, lists.draw(n),
        models::SaveDrawDate(database, n, admin, req.Tanggal, req.Sdata, req.Idrecord, &tallies));
  };
}

web::Handler DrawPrizeSave(const entities::DrawNames& n, db::Pool& database,
                           const models::CachedLists& lists, const configs::Keymap& keymap,
                           models::Tallies& tallies) {
  return [&n, &database, &lists, &keymap, &tallies](web::Context& c) {
    entities::DrawPrizeSave req;
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    const std::string admin = middleware::CallerName(c, keymap);
    // The prize type picks the column to write, and the name table supplies that column's name for
    // this draw. It is worked out after bind, once Tipe has been filled.
    const auto column = entities::PrizeColumn(n, req.Tipe);
    ReplySaved(c, lists, lists.draw(n),
               models::SaveDrawPrize(database, n, admin, column, req.Prize, req.Sdata, req.Idrecord,
                                     &tallies));
  };
}

web::Handler DrawGenerate(const entities::DrawNames& n, db::Pool& database,
                          const models::CachedLists& lists, models::DrawRuns& runs,
                          const configs::Keymap& keymap, models::Tallies& tallies) {
  return [&n, &database, &lists, &runs, &keymap, &tallies](web::Context& c) {
    // No body is bound: the run needs only the draw fixed at build time and the caller's name.
    const std::string admin = middleware::CallerName(c, keymap);
    const models::CachedList& list = lists.draw(n);
    // The lists go before the first insert too, and none is stored until the
    // run has ended: a run cut short leaves no list that misses its records.
    ReplySaved(c, lists, list,
               models::GenerateDraws(
                   database, runs, n, admin, [&] { lists.Drop(list); }, &tallies));
  };
}

namespace {

// The name table of the draw a bound body names, when the caller's group
// allows that draw (and `also`); otherwise the refusal is answered and null
// comes back. Validation has passed, so the draw is one of the fixed table's.
const entities::DrawNames* allowed_draw(web::Context& c, const middleware::Access& access,
                                        std::string_view draw, entities::Rights also = {}) {
  const entities::DrawNames& n = *entities::DrawNamed(draw);
  // The draw's own key and the extra rights go into one check. With the default empty extra, the
  // draw's key alone decides.
  if (!access.CallerMay(c, n.rule_key | also)) {
    middleware::forbidden(c);
    return nullptr;
  }
  return &n;
}

}  // namespace

web::Handler DrawRange(db::Pool& database, const middleware::Access& access) {
  return [&database, &access](web::Context& c) {
    entities::DrawRange req;
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    // The rights check has to wait for bind, since the draw is not known until the body has been
    // read.
    const auto* n = allowed_draw(c, access, req.Draw);
    // Null means the refusal has already been written, so replying again here would answer the
    // request twice.
    if (!n) return;
    helpers::reply_record(c, models::FetchDrawRange(database, *n, req.From, req.To));
  };
}

web::Handler DrawTotal(db::Pool& database, const middleware::Access& access) {
  return [&database, &access](web::Context& c) {
    entities::DrawTotal req;
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    const auto* n = allowed_draw(c, access, req.Draw);
    if (!n) return;
    const auto span = models::FetchDrawTotal(database, *n);
    // A failed read is answered before the writer starts, so the span can be read freely below.
    if (!span) return helpers::ReplyFault(c, span.fault());
    base::json::Writer w;
    w.begin_object();
    w.key("dates");
    w.integer(span->dates);
    // The pairs hold pointers to the span's dates, which avoids copying the strings. An empty date
    // is written as null and not as an empty string: 0 dates with both ends empty gives
    // {"dates":0,"first":null,"last":null}.
    for (const auto& [key, date] : {std::pair{"first", &span->first}, {"last", &span->last}}) {
      w.key(key);
      if (date->empty()) {
        w.null();
      } else {
        w.string(*date);
      }
    }
    w.end_object();
    helpers::reply_success(c, std::move(w.out));
  };
}

web::Handler DrawWithdraw(db::Pool& database, const models::CachedLists& lists,
                          const configs::Keymap& keymap, const middleware::Access& access,
                          models::Tallies& tallies) {
  return [&database, &lists, &keymap, &access, &tallies](web::Context& c) {
    entities::DrawWithdraw req;
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    // Asks for the withdraw right on top of the draw's own, unlike the range and total handlers.
    // Both are settled before anything is removed.
    const auto* n = allowed_draw(c, access, req.Draw, entities::kWithdrawKey);
    if (!n) return;
    const std::string admin = middleware::CallerName(c, keymap);
    // The draw comes from the body, so the list to clear is chosen from the same table that names
    // the records removed.
    ReplySaved(c, lists, lists.draw(*n),
               models::WithdrawDrawDate(database, *n, admin, req.Date, &tallies));
  };
}

}  // namespace controllers
